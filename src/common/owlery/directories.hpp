#pragma once
// Creating the directories of the home layout.

#include <filesystem>
#include <string_view>

namespace qel::detail {

// ensure_directory creates `path` with its parents unless it exists (as
// anything) and gives it back.  Throws FatalError(`fatal_message`,
// "<path>: <cause> (<what to do>)") when creation fails, naming the part of
// the path that is a file when one is in the way.
std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view fatal_message);

}  // namespace qel::detail
