#pragma once
// `qel sync enable|disable|retry|now`: the outside changes the sync settings
// wait for, and one agent's sync on request.

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_sync_commands(CLI::App& app, Action& action);

}  // namespace qel::cli
