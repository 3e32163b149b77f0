#pragma once
// Putting one entry the sync set aside back into its agent's worktree.

#include <cstddef>
#include <string>

#include "qel/outcome.hpp"
#include "qel/stash_entries.hpp"

namespace qel::cli {

// restore_stash_entry applies entry `index` of agent `id` (0 = newest) to the
// agent's worktree and drops it from the stash list, all under the agent's
// lock.  It refuses, changing nothing, when a file of the entry has changes
// not committed in the worktree, or was changed by a commit since the entry
// was made (git would have to merge).  Other agents' entries are untouched.
//   auto restored = restore_stash_entry("quill", 0);
[[nodiscard]] std::expected<StashEntry, Failure> restore_stash_entry(const std::string& id, std::size_t index);

}  // namespace qel::cli
