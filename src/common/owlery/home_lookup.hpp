#pragma once
// Where the home and its tracked directory are, found without creating
// either: for readers (a status, a listing) that must leave a home they do
// not find exactly as it was.  home_dir(), tracked_dir() and seed_dir()
// give the same paths and create the directories.

#include <filesystem>
#include <optional>

namespace qel {

// explicit_home_dir gives $QEL_HOME when it is set, valid Unicode and not
// empty; nullopt otherwise.
[[nodiscard]] std::optional<std::filesystem::path> explicit_home_dir();

// resolved_home_dir gives the directory home_dir() gives, without creating
// it.  Throws FatalError, as default_home_dir() does, when no variable names
// a home.
[[nodiscard]] std::filesystem::path resolved_home_dir();

// tracked_dir_in gives <home>/psyches/tracked: a join, nothing created.
[[nodiscard]] std::filesystem::path tracked_dir_in(const std::filesystem::path& home);

// seed_dir_in gives <tracked>/seed, the bare store: a join, nothing created.
[[nodiscard]] std::filesystem::path seed_dir_in(const std::filesystem::path& tracked);

}  // namespace qel
