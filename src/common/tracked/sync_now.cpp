#include "common/tracked/sync_now.hpp"

#include <string>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/sync_run.hpp"
#include "common/sync/timestamp.hpp"
#include "common/sync/wiring.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/worktree.hpp"

namespace qel {

std::expected<SyncStart, TrackedError> sync_agent_now(std::string_view id, bool ignore_backoff) {
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return std::unexpected(lock.error());
  // Where names ignore case, "A" would find the worktree of "a".
  if (auto checked = check_id_case(id); !checked) return std::unexpected(checked.error());
  const auto worktree = agent_worktree_dir(id);
  if (!platform::exists_following_links(worktree / ".git")) {
    return std::unexpected(TrackedError::worktree_failed(fmt::format("agent {} has no worktree", text::debug_quote(id))));
  }

  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled) return SyncStart::NotEnabled;
  // A worktree made while sync was off has no origin yet: a commit would
  // wire it on the way, and so does this.
  wire_origin(worktree);
  if (!ignore_backoff && settings.retry_pending(now_rfc3339())) return SyncStart::BackingOff;
  sync_branch(agent_branch(id), worktree);
  return SyncStart::Ran;
}

}  // namespace qel
