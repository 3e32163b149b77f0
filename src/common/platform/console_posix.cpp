// Only POSIX code: whole lines on standard error.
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
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so `rest` is unchanged and the same bytes
      // are tried again.
      if (errno == EINTR) continue;
      return;
    }
    // write() may take only part: after 5 of 12 bytes, the next round sends the last 7.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void use_utf8_standard_streams() {}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace qel::platform
