#pragma once
// `qel log`, `qel show` and `qel diff`: an agent's commits, one commit, and
// what its worktree holds uncommitted.  They read through the library and
// change nothing.

#include <CLI/CLI.hpp>

#include "qel/history.hpp"
#include "qel_cli/outcome.hpp"
#include "qel_cli/output.hpp"

namespace qel::cli {

void add_history_commands(CLI::App& app, Action& action);

// stamp_json gives a commit's stamp as `log --json` shows it: machine,
// project, branch, head, head_subject, each null when missing.
[[nodiscard]] Json stamp_json(const CommitStamp& stamp);

}  // namespace qel::cli
