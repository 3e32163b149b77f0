#pragma once
// Where the home and its tracked directory are, found without creating
// either: for readers (a status, a listing) that must leave a home they do
// not find exactly as it was.  home_dir(), tracked_dir() and seed_dir()
// give the same paths and create the directories.

#include <filesystem>
#include <optional>

#include "qel/home.hpp"

namespace qel {

// explicit_home_dir gives $QEL_HOME when it is set, valid Unicode and not
// empty; nullopt otherwise.
[[nodiscard]] std::optional<std::filesystem::path> explicit_home_dir();

// resolved_home_dir, tracked_dir_in and seed_dir_in are public: see
// qel/home.hpp.

}  // namespace qel
