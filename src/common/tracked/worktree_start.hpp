#pragma once
// Where a new agent worktree's branch starts.  With the sync on and the
// remote holding a-<id> (another machine made the agent and synced it), the
// branch starts from the remote's, so that the agent goes on where that
// machine left it.  Otherwise, and whenever the remote cannot be asked, from
// the store's main.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::detail {

struct WorktreeStart {
  // What follows `worktree add <path>` for a new branch.
  std::vector<std::string> add_args;
  bool from_remote = false;
  // A "tracked:" line for when the add has made the worktree: the remote
  // could not be asked, so the branch starts from main (nullopt: nothing to
  // say, as for an agent that the remote does not hold).
  std::optional<std::string> from_main_note;
};

// choose_worktree_start asks the remote for a-<id> (one fetch into the
// store, under its limit) when the sync is enabled and not backing off.
// After a fetch that failed other than for a missing branch, calls in this
// process for the same store and remote start from main without asking
// again for a minute: a remote that does not answer costs the limit once,
// not once per agent (an import of many agents, say).
//   const WorktreeStart start = choose_worktree_start(store, "wren");
[[nodiscard]] WorktreeStart choose_worktree_start(const std::filesystem::path& store, std::string_view id);

// worktree_started_note gives the line to write once the add made the
// worktree with `start`; `added` is the add's standard output, whose "HEAD
// is now at <commit> <subject>" names where the worktree stands.
[[nodiscard]] std::optional<std::string> worktree_started_note(const WorktreeStart& start, std::string_view id,
                                                             std::string_view added);

}  // namespace qel::detail
