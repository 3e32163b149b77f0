#pragma once
// `qel log`, `qel show` and `qel diff`: an agent's commits, one commit, and
// what its worktree holds uncommitted.  They read through the library and
// change nothing.

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_history_commands(CLI::App& app, Action& action);

}  // namespace qel::cli
