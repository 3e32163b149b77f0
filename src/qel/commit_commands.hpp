#pragma once
// `qel commit` and `qel worktree`: an agent's worktree and its payload
// commits, from the shell.

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_commit_commands(CLI::App& app, Action& action);

}  // namespace qel::cli
