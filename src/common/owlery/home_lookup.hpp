#pragma once
// Where the home and its tracked directory are, found without creating
// either: for readers (a status, a listing) that must leave a home they do
// not find exactly as it was.  home_dir(), tracked_dir() and seed_dir()
// give the same paths and create the directories.

#include <filesystem>
#include <optional>

#include "qel/home.hpp"

namespace qel::detail {

// explicit_home_dir gives $QEL_HOME when it is set, valid Unicode and not
// empty; nullopt otherwise.
[[nodiscard]] std::optional<std::filesystem::path> explicit_home_dir();

// anchored_home gives a relative home as an absolute path, taken from the
// current directory the first time that home is met in this process and the
// same ever after; an absolute one as it is.  git runs with -C in other
// directories, and a home that begins with '-' would be an option to it.
// Throws FatalError when the current directory cannot be read.
[[nodiscard]] std::filesystem::path anchored_home(std::filesystem::path home);

// anchored_default_home: the default home, anchored, with a warning once
// for each QEL_HOME that is set but not Unicode.  Creates nothing.
[[nodiscard]] std::filesystem::path anchored_default_home();

// resolved_home_dir, tracked_dir_in and seed_dir_in are public: see
// qel/home.hpp.

}  // namespace qel::detail
