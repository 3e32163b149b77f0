#pragma once
// `qel stash list [AGENT]` and `qel stash restore AGENT [N]`.

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_stash_commands(CLI::App& app, Action& action);

}  // namespace qel::cli
