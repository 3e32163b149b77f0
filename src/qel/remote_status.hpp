#pragma once
// `qel status --remote`: the agents the sync's remote holds, with the
// machine and project of each one's last commit, and whether this home has
// a worktree for it.  One fetch into the store.

#include "qel_cli/outcome.hpp"

namespace qel::cli {

// run_remote_status lists the remote's agents as a table, or as one JSON
// document with `json`.
[[nodiscard]] Outcome run_remote_status(bool json);

}  // namespace qel::cli
