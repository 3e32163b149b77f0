#pragma once
// The tracked store: the bare repository <tracked>/seed with branch main.

#include <expected>
#include <filesystem>

#include "common/platform/file_lock.hpp"
#include "common/tracked/error.hpp"

namespace qel {

// init_tracked_store creates the store on first use (init --bare, three
// settings, an empty-tree seed commit on main) or re-opens it with a prune;
// either way it then imports the older flat layout.  Gives the store path.
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> init_tracked_store();

// tracked_store_present tells whether the store exists, creating nothing of
// it: its HEAD marks it (a store is made beside its place and renamed there
// whole), unless it is what an earlier version left half-made: a HEAD with
// no branch and no worktree, which the next opening rebuilds.
//   if (!tracked_store_present()) show("no store");
[[nodiscard]] bool tracked_store_present();

}  // namespace qel

namespace qel {

// prune_worktrees drops the store's records of worktrees whose directories
// are gone (500 ms limit), under the store lock; the outcome is ignored.
void prune_worktrees(const std::filesystem::path& store);

// lock_store takes the lock that keeps the store's creation, its worktree
// prunes and its worktree adds apart, across threads and processes.
[[nodiscard]] std::expected<platform::FileLock, TrackedError> lock_store();

}  // namespace qel
