#pragma once
// `qel status`: the home, the store, the sync accounting and every agent
// worktree, without creating the store and without reaching the remote.

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_status_command(CLI::App& app, Action& action);

}  // namespace qel::cli
