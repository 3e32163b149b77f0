#pragma once
// The entries the sync put aside.  Before a sync rebases an agent's branch it
// moves the files the agent left uncommitted into the store's stash list,
// which every worktree shares; these calls list them by agent and put one
// back.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"

namespace qel {

struct StashFile {
  std::string path;  // relative to the worktree
  bool untracked = false;
};

struct StashEntry {
  std::string agent;
  std::size_t index = 0;     // among this agent's entries, 0 = newest
  std::size_t position = 0;  // k of stash@{k} when the list was read
  std::string commit;        // the stash commit: what a restore works with
  std::string base;          // the commit the worktree was on
  std::string time;          // when it was put aside, RFC 3339 in UTC
  std::string message;
  std::vector<StashFile> files;
};

// stash_message_agent gives the agent whose branch a stash message names:
// git writes "WIP on a-<id>: <commit> <subject>", or "On a-<id>: <text>".
//   qel::stash_message_agent("WIP on a-quill: 1a2b3c4 notes") == "quill"
[[nodiscard]] std::optional<std::string> stash_message_agent(std::string_view message);

// list_stash_entries lists the store's entries that belong to an agent (only
// `agent`'s when given), newest first, with their files.  Call it once the
// store exists (tracked_store_present).  Errors: InvalidId and IdClash (as
// agent_log) for `agent`; Stopped when git cannot read the list.
//   for (const auto& entry : *qel::list_stash_entries("quill")) show(entry.commit);
[[nodiscard]] std::expected<std::vector<StashEntry>, TrackedError> list_stash_entries(
    std::optional<std::string_view> agent);

// restore_stash_entry applies entry `index` of agent `id` (0 = newest) to the
// agent's worktree and drops it from the stash list, all under the agent's
// lock.  It refuses, changing nothing, when a file of the entry has changes
// not committed in the worktree, or was changed by a commit since the entry
// was made (git would have to merge), or a folder stands where the entry
// has a file.  It puts back all of the entry or none of it: when git fails
// part-way, what it wrote is taken back and the entry stays in the stash.
// Other agents' entries are untouched.
// Errors: InvalidId, IdClash (as agent_log); Stopped, whose sentence starts "cannot restore stash
// entry <index> of <id>: " (no worktree, one not the store's (worktree.hpp),
// no such entry, the lock stayed taken, a refusal with the git command to
// apply it by hand, git failing: then what was taken back, or what could
// not be),
// or "restored stash entry <index> of <id> but cannot drop it: ".
//   auto restored = qel::restore_stash_entry("quill", 0);
[[nodiscard]] std::expected<StashEntry, TrackedError> restore_stash_entry(std::string_view id, std::size_t index);

// drop_stash_entry drops entry `index` of agent `id` (0 = newest) from the
// stash list by its commit, under the agent's lock when it has a worktree;
// an agent removed since keeps its entries, and they can be dropped too.
// Other agents' entries are untouched, however many syncs run meanwhile
// (git's own `stash drop` takes a position in the list all worktrees share).
// Gives the entry dropped: `git stash store -m <message> <commit>` brings it
// back while git still has the commit.
// Errors: InvalidId, IdClash (as agent_log); Stopped, whose sentence starts
// "cannot drop stash entry <index> of <id>: " (no such entry, the lock
// stayed taken, git failing).
//   auto dropped = qel::drop_stash_entry("quill", 0);
[[nodiscard]] std::expected<StashEntry, TrackedError> drop_stash_entry(std::string_view id, std::size_t index);

}  // namespace qel
