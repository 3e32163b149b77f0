#pragma once
// The facts a sync report gives beyond the steps' outcomes, read from git
// only when there is something to tell: what a stash put aside, which remote
// changes a rebase replaced, which commits a push is about to send.

#include <string>
#include <string_view>
#include <vector>

#include "common/sync/worktree_git.hpp"
#include "qel/sync_report.hpp"

namespace qel::detail {

// stash_saved: the stash's standard output says it saved an entry.
[[nodiscard]] bool stash_saved(std::string_view stash_stdout);

// saved_stash_message: the message of the entry the stash's standard output
// says it saved ("WIP on a-quill: 1a2b3c4 notes"); empty when none.
[[nodiscard]] std::string saved_stash_message(std::string_view stash_stdout);

// read_stash_entry fills the report's stash commit and paths from the
// newest entry of the stash list whose message is `message` (its tracked
// changes against its first parent, and the files of its third parent, the
// untracked ones).  Entries other worktrees put on top are passed over.
// Nothing on failure.
void read_stash_entry(const WorktreeGit& git, std::string_view message, SyncReport& report);

// rebase_moved: the rebase's standard output does not say the branch was
// already up to date, i.e. the fetch brought commits this branch lacked.
[[nodiscard]] bool rebase_moved(std::string_view rebase_stdout);

// add_replaced_paths adds the paths that both ORIG_HEAD (the branch before
// the rebase) and `upstream` changed since their merge base and whose
// upstream version HEAD no longer holds.  A path already listed takes the
// newer upstream commit.
void add_replaced_paths(const WorktreeGit& git, std::string_view upstream, SyncReport& report);

// commits_to_push: HEAD's commits that `tracking` (a remote-tracking ref)
// lacks, oldest first; every commit of HEAD when `tracking` is empty.
[[nodiscard]] std::vector<std::string> commits_to_push(const WorktreeGit& git, std::string_view tracking);

}  // namespace qel::detail
