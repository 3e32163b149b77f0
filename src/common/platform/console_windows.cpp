// Only Windows code: whole lines on standard error.
#include "common/platform/console.hpp"

#include "common/platform/win32.hpp"

namespace qel::platform {

void write_stderr_line(std::string_view line) {
  const HANDLE standard_error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (standard_error == nullptr || standard_error == INVALID_HANDLE_VALUE) return;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  win32::write_all(standard_error, whole);
}

}  // namespace qel::platform
