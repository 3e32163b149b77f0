#pragma once
// Syncing an agent's branch with the remote outside a commit.  A commit syncs
// by itself when sync is enabled (commit.hpp); this is for a host that wants
// an agent brought up to date on request, e.g. after an outage.

#include <expected>
#include <string_view>

#include "qel/errors.hpp"

namespace qel {

enum class SyncStart {
  Ran,         // the sync ran; its outcome is in the sync settings
  NotEnabled,  // sync is not enabled: nothing ran
  BackingOff,  // a back-off after failures was pending and not stepped over: nothing ran
};

// sync_agent_now syncs agent `id` at once, under the agent's lock, stepping
// over a pending back-off when `ignore_backoff` is set.  Unlike the sync
// after a commit it leaves the agent's files where they are: it fetches
// first, pushes a branch that needs no rebase without a stash, and puts what
// a rebase needed out of the way back after it (the report's put_back says
// when they could not go back cleanly and stay stashed).  Errors: InvalidId,
// NoSuchAgent when the agent has no worktree, Busy when its lock stays
// taken, IdClash, Stopped when the worktree is not the store's (worktree.hpp).
//   auto started = qel::sync_agent_now("quill", /*ignore_backoff=*/false);
[[nodiscard]] std::expected<SyncStart, TrackedError> sync_agent_now(std::string_view id, bool ignore_backoff);

}  // namespace qel
