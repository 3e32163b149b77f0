#pragma once
// The store: one bare repository <home>/psyches/tracked/seed with branch
// main, from which every agent's worktree branches.

#include <expected>
#include <filesystem>

#include "qel/errors.hpp"

namespace qel {

// init_tracked_store creates the store on first use, or re-opens it; either
// way it then imports agents left in the older flat layout (see
// migration.hpp).  Gives the store's path.  Every call that needs the store
// opens it itself: a host need not call this first.
//   auto store = qel::init_tracked_store();
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> init_tracked_store();

// tracked_store_present tells whether the store exists, creating nothing:
// for a command that only looks.
//   if (!qel::tracked_store_present()) show("no store yet");
[[nodiscard]] bool tracked_store_present();

}  // namespace qel
