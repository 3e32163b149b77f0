#pragma once
// Where the library keeps everything: the home directory.

#include <filesystem>

namespace qel {

// home_dir gives $QEL_HOME when it is set, valid Unicode and not empty, else
// default_home_dir(); the directory is created (with parents) when missing.
// Resolved afresh at every call.  Throws FatalError when it cannot be created.
[[nodiscard]] std::filesystem::path home_dir();

// default_home_dir gives the platform's default location without creating
// it.  Throws FatalError when the variables it needs are missing.
[[nodiscard]] std::filesystem::path default_home_dir();

}  // namespace qel
