#pragma once
// `qel remove`: an agent's worktree and branch, refused while something of
// it is saved nowhere else.

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_remove_command(CLI::App& app, Action& action);

}  // namespace qel::cli
