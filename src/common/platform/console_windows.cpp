// Only Windows code: whole lines on standard error, and standard streams
// that carry UTF-8.
#include "common/platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform/win32.hpp"

namespace qel::platform {
namespace {

UINT code_page_before = 0;  // the console's output code page to give back; 0: none

void give_back_code_page() { ::SetConsoleOutputCP(code_page_before); }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

void write_stderr_line(std::string_view line) {
  const HANDLE standard_error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (standard_error == nullptr || standard_error == INVALID_HANDLE_VALUE) return;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  if (is_console(standard_error)) {
    // A console takes the bytes of WriteFile in its own code page; as UTF-16
    // the line shows as written whatever that code page is (malformed UTF-8
    // goes as bytes, below).
    const auto wide = win32::to_wide(whole);
    DWORD written = 0;
    if (wide && ::WriteConsoleW(standard_error, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr)) {
      return;
    }
  }
  win32::write_all(standard_error, whole);
}

void use_utf8_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
  const bool console = is_console(::GetStdHandle(STD_OUTPUT_HANDLE)) || is_console(::GetStdHandle(STD_ERROR_HANDLE));
  const UINT before = ::GetConsoleOutputCP();
  if (!console || before == CP_UTF8 || before == 0 || code_page_before != 0) return;
  // The code page belongs to the console, which outlives this process: it is
  // set back at exit, so the shell it was started from keeps its own.
  if (::SetConsoleOutputCP(CP_UTF8)) {
    code_page_before = before;
    std::atexit(give_back_code_page);
  }
}

std::expected<std::string, std::error_code> read_standard_input() {
  (void)::_setmode(::_fileno(stdin), _O_BINARY);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    bytes.append(buffer, n);
    if (n == sizeof buffer) continue;
    if (std::ferror(stdin)) return std::unexpected(std::make_error_code(std::errc::io_error));
    return bytes;
  }
}

bool stderr_is_terminal() { return ::_isatty(::_fileno(stderr)) != 0; }

}  // namespace qel::platform
