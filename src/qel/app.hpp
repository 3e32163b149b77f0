#pragma once
// The command line of `qel`: parsing, the global options, running the chosen
// subcommand and turning its outcome into an exit status.

#include <string>
#include <vector>

namespace qel::cli {

// run_qel runs `qel` with `args` (UTF-8, args[0] the program name) and gives
// the exit status: 0 success, 1 a failed operation, 2 bad usage.
[[nodiscard]] int run_qel(const std::vector<std::string>& args);

}  // namespace qel::cli
