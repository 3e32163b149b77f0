#pragma once
// Lines on standard error.  console_posix.cpp and console_windows.cpp write
// them; console.cpp routes the library's diagnostic lines to the sink a host
// set (qel/diagnostics.hpp) or to standard error.

#include <string_view>

#include "qel/diagnostics.hpp"

namespace qel::platform {

// write_diagnostic_line hands one of the library's diagnostic lines to the
// host's sink, or, with none set, writes it as write_stderr_line does.
void write_diagnostic_line(std::string_view line);

// write_stderr_line writes `line` and a line feed to standard error in one
// write, so that lines from several threads never interleave.
void write_stderr_line(std::string_view line);

}  // namespace qel::platform
