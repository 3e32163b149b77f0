#pragma once
// What a child process sees of its arguments on Windows: one command line,
// split again by the C runtime of the child (the MSVCRT/UCRT argv parser,
// CommandLineToArgvW).  The functions here are pure and portable, so that
// their tables are tested on every platform; process_windows.cpp uses them.
//
// Text is UTF-8 everywhere in the library and UTF-16 only at the Windows API;
// the conversions between the two live here as well.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::process {

// build_command_line joins argv (argv[0] is the program name) into one command
// line that the C runtime's parser splits back into exactly these strings.
//   - argv[0] is parsed without escapes: it is quoted when it is empty or holds
//     a blank, and refused when it holds a double quote.
//   - other arguments stay bare unless empty or holding a blank, tab, line
//     feed, vertical tab or double quote; then they are quoted, each quote is
//     escaped as \" and the backslashes before a quote or before the closing
//     quote are doubled.
//   - an empty argv, or any string holding a NUL, is refused with
//     std::errc::invalid_argument.
//   build_command_line({"git", "-C", "my dir", R"(a"b)"})
//       == R"(git -C "my dir" "a\"b")"
[[nodiscard]] std::expected<std::string, std::error_code> build_command_line(const std::vector<std::string>& argv);

// to_utf16 converts UTF-8 to UTF-16; malformed UTF-8 gives
// std::errc::illegal_byte_sequence.
[[nodiscard]] std::expected<std::u16string, std::error_code> to_utf16(std::string_view utf8);

// from_utf16 converts UTF-16 to UTF-8; an unpaired surrogate gives
// std::errc::illegal_byte_sequence.
[[nodiscard]] std::expected<std::string, std::error_code> from_utf16(std::u16string_view utf16);

// from_utf16_lossy converts UTF-16 to UTF-8, each unpaired surrogate becoming
// U+FFFD.  from_utf16_lossy(u"a\xD800b") == "a\uFFFDb".
[[nodiscard]] std::string from_utf16_lossy(std::u16string_view utf16);

}  // namespace qel::process
