#pragma once
// A worktree record another `worktree add` is still writing.

#include "common/git/run_error.hpp"

namespace qel::detail {

// met_half_made_worktree_record tells a git run that died on a worktree
// record another add had begun but not yet written.  git reads every
// worktree's record while it adds a worktree or fetches, and an add writes
// the record's commondir file after making it, so a run in between dies:
//   "fatal: failed to read worktrees/quill/commondir: Success"
// The add soon ends, and the same run then succeeds.
[[nodiscard]] bool met_half_made_worktree_record(const GitRunError& error);

}  // namespace qel::detail
