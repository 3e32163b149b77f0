#pragma once
// `qel sync log`, `qel sync set-url`, `qel sync now --all`, and the check of
// a URL that `qel sync enable` makes: the user steering and watching the
// sync without git.

#include <string>

#include <CLI/CLI.hpp>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

// add_sync_steer_commands adds "log" and "set-url" under `sync`.
void add_sync_steer_commands(CLI::App& sync, Action& action);

// run_sync_all syncs every agent, one line each; fails when one failed.
[[nodiscard]] Outcome run_sync_all(bool force);

// warn_when_unreachable checks `url` with git ls-remote and, when it does
// not answer, says so on standard error (the caller goes on).
void warn_when_unreachable(const std::string& url);

}  // namespace qel::cli
