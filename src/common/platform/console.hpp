#pragma once
// Lines on standard error.  console_posix.cpp and console_windows.cpp
// implement it.

#include <string_view>

namespace qel::platform {

// write_stderr_line writes `line` and a line feed to standard error in one
// write, so that lines from several threads never interleave.
void write_stderr_line(std::string_view line);

}  // namespace qel::platform
