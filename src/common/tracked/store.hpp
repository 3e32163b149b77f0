#pragma once
// The tracked store: the bare repository <tracked>/seed with branch main.

#include <expected>
#include <filesystem>

#include "common/tracked/error.hpp"

namespace qel {

// init_tracked_store creates the store on first use (init --bare, three
// settings, an empty-tree seed commit on main) or re-opens it with a prune;
// either way it then imports the older flat layout.  Gives the store path.
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> init_tracked_store();

// tracked_store_present tells whether the store exists, creating nothing of
// it: its HEAD marks it, since git writes HEAD first at init, so a creation
// that stopped half-way counts as present and is never repeated.
//   if (!tracked_store_present()) show("no store");
[[nodiscard]] bool tracked_store_present();

}  // namespace qel

namespace qel {

// prune_worktrees drops the store's records of worktrees whose directories
// are gone (500 ms limit); the outcome is ignored.
void prune_worktrees(const std::filesystem::path& store);

}  // namespace qel
