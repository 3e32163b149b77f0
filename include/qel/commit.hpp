#pragma once
// Committing what an agent wrote into its worktree.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"

namespace qel {

// commit_agent_payload commits `files` (paths relative to the agent's
// worktree, each taken as a file name, staged even when a .gitignore ignores
// it; a directory is staged whole) with `message` followed by a blank line
// and a stamp naming this machine and the project checkout of the current
// directory.  The commit holds the files and whatever the worktree's index
// held before the call (agent_commit_paths in history.hpp lists it).  The
// names reach git in one run, on its standard input: there may be any
// number of them.  When sync is enabled the agent's branch is then synced with the
// remote; the sync's outcome never changes the result (see sync.hpp for how
// to see it).  The agent's lock (agent_lock.hpp) is held throughout.
// Errors: InvalidId, Busy, GitUnavailable, GitFailed (git's reason, e.g.
// nothing to commit), WorktreeFailed, Io, IdClash, Stopped when the worktree
// is not the store's (worktree.hpp).
//   std::ofstream(*qel::ensure_worktree("quill") / "notes.md") << "...";
//   auto done = qel::commit_agent_payload("quill", {"notes.md"}, "notes");
[[nodiscard]] std::expected<void, TrackedError> commit_agent_payload(std::string_view id,
                                                                     const std::vector<std::string>& files,
                                                                     std::string_view message);

}  // namespace qel
