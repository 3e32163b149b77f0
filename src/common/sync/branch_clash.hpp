#pragma once
// Branch names that clash as a file and a folder: git keeps refs/heads/a-vic
// and refs/heads/a-vic/x as a file and a directory of one name, so one
// repository holds one or the other.  A branch another clone pushed under an
// agent's branch name refuses every push of that agent's branch; a stale
// local copy of such a branch refuses the fetch's update of origin/a-<id>.

#include <optional>
#include <string>
#include <string_view>

#include "common/git/run_error.hpp"
#include "common/sync/worktree_git.hpp"

namespace qel::detail {

// A ref git would not create because another stands under its name.
struct RefClash {
  std::string existing;  // "refs/heads/a-vic/x"
  std::string wanted;    // "refs/heads/a-vic"
};

// ref_clash reads git's "'<existing>' exists; cannot create '<wanted>'"
// where <existing> lies under "<wanted>/"; nullopt when the text has none.
//   ref_clash("... 'refs/heads/a-vic/x' exists; cannot create 'refs/heads/a-vic'")->existing
//       == "refs/heads/a-vic/x"
[[nodiscard]] std::optional<RefClash> ref_clash(std::string_view git_text);

// remote_branch_in_the_way: for a push the remote refused because a branch
// stands under the pushed branch's name there, that branch ("a-vic/x").
// The refusal is that one agent's to settle, not the remote's failing.
[[nodiscard]] std::optional<std::string> remote_branch_in_the_way(const GitRunError& error);

// fetch_missed_tracking_ref: whether a fetch's `git_text` says it could not
// update refs/remotes/origin/<branch>: git 2.39 names the ref in the way
// ("'refs/remotes/origin/a-vic/x' exists; cannot create
// 'refs/remotes/origin/a-vic'"), later gits only mark the branch's line
// ("! [new branch]  a-vic -> origin/a-vic  (unable to update local ref)").
[[nodiscard]] bool fetch_missed_tracking_ref(std::string_view git_text, std::string_view branch);

// drop_stale_tracking_refs: when `fetch_error` says that a local copy
// refs/remotes/origin/<branch>/... stopped the fetch from updating
// refs/remotes/origin/<branch>, deletes every such copy and gives true (the
// fetch is then run again).  They are stale: the remote, which has <branch>,
// cannot have any branch under its name.
bool drop_stale_tracking_refs(const WorktreeGit& git, std::string_view branch, const GitRunError& fetch_error);

}  // namespace qel::detail
