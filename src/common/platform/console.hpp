#pragma once
// Lines on standard error, and a program's standard streams made ready for
// UTF-8.  console_posix.cpp and console_windows.cpp write them; console.cpp
// routes the library's diagnostic lines to the sink a host set
// (qel/diagnostics.hpp) or to standard error.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/diagnostics.hpp"

namespace qel::platform {

// write_diagnostic_line hands one of the library's diagnostic lines, with
// its kind, to the host's sink, or, with none set, writes the line as
// write_stderr_line does.
void write_diagnostic_line(DiagnosticKind kind, std::string_view line);

// write_stderr_line writes `line` and a line feed to standard error in one
// write, so that lines from several threads never interleave.
void write_stderr_line(std::string_view line);

// use_utf8_standard_streams makes a program's standard output and error carry
// exactly the bytes it writes, UTF-8 with line feeds.  POSIX: nothing to do.
// Windows: both in binary mode (no line feed becomes CR LF), and a console's
// output code page set to UTF-8 until the program exits, so that what reaches
// the console through the C runtime shows as written.  Called once, first
// thing, by a program (the qel command); a library host keeps its own.
void use_utf8_standard_streams();

// read_standard_input reads the process's standard input to its end, the
// bytes as they come (Windows: no CR LF becomes a line feed, no ^Z ends it).
[[nodiscard]] std::expected<std::string, std::error_code> read_standard_input();

// stderr_is_terminal: a person may be watching standard error (a terminal;
// on Windows a console), so a line that rewrites itself makes sense there.
[[nodiscard]] bool stderr_is_terminal();

}  // namespace qel::platform
