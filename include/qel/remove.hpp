#pragma once
// Removing an agent: its worktree and its branch, and on request its branch
// on the remote.  What is not saved elsewhere stops the removal unless the
// caller forces it.

#include <cstddef>
#include <expected>
#include <string_view>

#include "qel/errors.hpp"

namespace qel {

struct RemoveOptions {
  bool force = false;   // remove even what is not saved elsewhere
  bool remote = false;  // also delete the branch on the remote (origin)
};

// What would be lost with the agent.  Read under its lock, before anything
// changes.
struct RemovalCheck {
  // The agent's own commits (not on the store's main) that origin's copy of
  // its branch, as last fetched, does not hold: every one when it never
  // synced.
  std::size_t unpushed_commits = 0;
  // Changed, staged or untracked (not ignored) files in the worktree.
  bool uncommitted = false;
  // Entries of the store's shared stash made on the agent's branch.
  std::size_t stash_entries = 0;

  [[nodiscard]] bool blocks() const { return unpushed_commits > 0 || uncommitted || stash_entries > 0; }
};

struct Removal {
  bool removed = false;  // false: refused, nothing local changed
  RemovalCheck check;    // what was found, forced or not
  bool remote_branch_deleted = false;
  // Refused after a second look, right before anything local is deleted,
  // found work that came after the check (a file written, a commit or a
  // stash entry made meanwhile); `check` is that second look.  With
  // options.remote the remote branch may be gone already: the agent's next
  // sync pushes it again.
  bool changed_while_removing = false;
};

// remove_agent removes the agent's worktree and its branch a-<id>, holding
// its lock.  When check.blocks() and not options.force it refuses and
// changes nothing (removed == false).  Unforced it deletes only what a
// second look finds clean, and each file only as that look saw it: work
// that came meanwhile refuses it (changed_while_removing).  The remote is
// touched only with options.remote: the branch is deleted there first, and
// a failure stops the removal before anything local changes.  Stash entries
// stay in the store's stash.  Errors: InvalidId, IdClash (as agent_log),
// NoSuchAgent (no worktree), Busy, GitUnavailable, GitFailed, Io;
// Stopped when the worktree is not the store's (worktree.hpp), or when a
// file or the directory cannot be deleted: the agent is kept, unforced with
// every committed file, for a later removal to finish.
//   auto done = qel::remove_agent("quill", {});
//   if (done && !done->removed) show(done->check.unpushed_commits, "commits not on the remote");
[[nodiscard]] std::expected<Removal, TrackedError> remove_agent(std::string_view id, RemoveOptions options);

}  // namespace qel
