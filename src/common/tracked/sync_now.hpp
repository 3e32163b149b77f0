#pragma once
// Syncing one agent on request, outside a commit.

#include <expected>
#include <string_view>

#include "common/tracked/error.hpp"

namespace qel {

enum class SyncStart {
  Ran,         // the sync ran; its outcome is in the settings
  NotEnabled,  // the settings' state is not Enabled: nothing ran
  BackingOff,  // a back-off was pending and not stepped over: nothing ran
};

// sync_agent_now runs the post-commit sync for agent `id` at once, under the
// agent's lock, stepping over a pending back-off when `ignore_backoff` is
// set.  The worktree's origin is wired first, as a commit would.  Errors:
// InvalidId, WorktreeFailed when the agent has no worktree, Busy when its
// lock stays taken, IdClash as check_id_case says.
//   auto started = sync_agent_now("quill", /*ignore_backoff=*/false);
[[nodiscard]] std::expected<SyncStart, TrackedError> sync_agent_now(std::string_view id, bool ignore_backoff);

}  // namespace qel
