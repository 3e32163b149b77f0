#pragma once
// The tracked store: the bare repository <tracked>/seed with branch main.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/platform/file_lock.hpp"
#include "common/tracked/error.hpp"
#include "qel/store.hpp"

namespace qel::detail {

enum class Prune {
  // Only when a record may have lost its worktree (worktree_records.hpp):
  // a prune walks every record, and most requests find nothing to drop.
  IfRecordsMayBeStale,
  Always,
};

// prune_worktrees drops the store's records of worktrees whose directories
// are gone (500 ms limit), under the store lock; the outcome is ignored.
void prune_worktrees(const std::filesystem::path& store, Prune when);

// lock_store takes the lock that keeps the store's creation, its worktree
// prunes and its worktree adds apart, across threads and processes (alone).
[[nodiscard]] std::expected<platform::FileLock, TrackedError> lock_store();

// lock_store_shared takes it for a worktree add, which other adds may run
// beside (git gives each worktree its own record and its own branch).
[[nodiscard]] std::expected<platform::FileLock, TrackedError> lock_store_shared();

// check_home_fits_git refuses (Stopped) a home under which git could not
// work in the store or, given an id, in that agent's worktree, where git
// limits the length of its directories (Windows, owlery/home_fit.hpp).
// It creates nothing: callers run it before the store or the worktree is
// made.  A store or worktree that is already there is taken as it is.
[[nodiscard]] std::expected<void, TrackedError> check_home_fits_git(std::optional<std::string_view> id);

}  // namespace qel::detail
