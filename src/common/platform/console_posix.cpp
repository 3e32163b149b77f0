// Only POSIX code: whole lines on standard error, standard input read whole.
#include "common/platform/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qel::platform {

void write_stderr_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::string_view rest = whole;
  // One call may take only part of the bytes, so the loop sends what is left; an interrupted call
  // is repeated with the same bytes.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line, and the caller is not told.
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void use_utf8_standard_streams() {}

std::expected<std::string, std::error_code> read_standard_input() {
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero means end of input, so empty input gives an empty string, not an error.
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the failure are discarded.
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace qel::platform
