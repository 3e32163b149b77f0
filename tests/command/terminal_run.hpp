#pragma once
// The qel command with its standard error on a pseudo-terminal, as a user
// at a terminal sees it (POSIX only).

#include <string>
#include <vector>

namespace qel::testing {

struct TerminalRun {
  int exit_code = -1;
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the terminal (line feeds shown as "\r\n")
};

// run_qel_on_terminal runs qel with `args`, standard input from the null
// device, standard output a pipe and standard error a pseudo-terminal of
// its own; a failure to set that up fails the current test.
TerminalRun run_qel_on_terminal(const std::vector<std::string>& args);

}  // namespace qel::testing
