#pragma once
// Putting back what a sync on request stashed for its rebase, as `rebase
// --autostash` does, but only when it goes back cleanly.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qel/sync_report.hpp"

namespace qel::detail {

// put_back_sync_stash applies the entry the run stashed (report.stash_commit,
// its files report.stashed) to agent `id`'s `worktree` and drops it, when
// none of its files was changed by the rebase and none of its untracked
// ones is committed now; else, or when git fails (what it wrote is taken
// back), the entry stays in the stash and the text says why.  The caller
// holds the agent's lock.
[[nodiscard]] std::expected<void, std::string> put_back_sync_stash(std::string_view id,
                                                                   const std::filesystem::path& worktree,
                                                                   const SyncReport& report);

}  // namespace qel::detail
