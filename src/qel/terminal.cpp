/*
 * Reduces the platform's isatty answer for standard error to a bool, failure counting as false.
 */
#include "qel/terminal.hpp"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qel::cli {

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return ::isatty(::fileno(stderr)) != 0;
#endif
}

}  // namespace qel::cli
