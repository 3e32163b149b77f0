#pragma once
// Whether an agent's worktree is still the store's.  git takes whatever
// repository a worktree's .git file names: were the file rewritten to name
// another repository, every commit, stash, rebase and remote of ours would
// land there.  So before the first git run in a worktree, its .git file must
// name a record under <store>/worktrees whose gitdir file names that .git
// file back, as `git worktree add` left them.

#include <expected>
#include <string_view>

#include "common/tracked/error.hpp"

namespace qel::detail {

// check_worktree_link reads both files (no git runs) and compares the
// directories they name, not their texts, so that case and separators
// (Windows) and symbolic links do not matter.  Stopped, naming the .git file
// and what it leads to, when the worktree of `id` is not the store's.  Call
// it with a valid id whose worktree has a .git entry.
//   if (auto linked = check_worktree_link("quill"); !linked) return std::unexpected(linked.error());
[[nodiscard]] std::expected<void, TrackedError> check_worktree_link(std::string_view id);

}  // namespace qel::detail
