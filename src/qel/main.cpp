// qel: the command-line face of the library.  Windows hands the arguments
// over as UTF-16 (wmain); everything past this file works in UTF-8.
#include <string>
#include <vector>

#include "common/platform/console.hpp"
#include "qel_cli/app.hpp"

#ifdef _WIN32
#include "common/platform/command_line.hpp"

int wmain(int argc, wchar_t** argv) {
  qel::platform::use_utf8_standard_streams();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(qel::process::from_utf16_lossy(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return qel::cli::run_qel(args);
}
#else
int main(int argc, char** argv) {
  qel::platform::use_utf8_standard_streams();
  return qel::cli::run_qel(std::vector<std::string>(argv, argv + argc));
}
#endif
