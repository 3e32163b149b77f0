#pragma once
// The sync's rebase: replay the local commits onto the fetched branch, the
// local side winning every conflict, and never leave a stopped rebase behind.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/git/run_error.hpp"

namespace qel::detail {

// rebase_preferring_local runs `rebase -X theirs <upstream>` in `worktree`.
// When the rebase stops on a conflict that -X theirs cannot settle
// (modify/delete, rename/delete, file/directory), every unmerged path is
// settled in favour of the commit being replayed (its version where it has
// one, else the path goes) and the rebase continues, stop after stop, each
// git run under the sync's 30 s limit.  If that fails the rebase is aborted
// in the same call.  Gives the first failing run's error.
[[nodiscard]] std::expected<std::string, GitRunError> rebase_preferring_local(const std::filesystem::path& worktree,
                                                                             std::string_view upstream);

}  // namespace qel::detail
