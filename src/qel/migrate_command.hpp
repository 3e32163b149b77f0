#pragma once
// `qel migrate`: open the store, importing agent files left in the older flat
// layout, with a progress line on a terminal.

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_migrate_command(CLI::App& app, Action& action);

}  // namespace qel::cli
