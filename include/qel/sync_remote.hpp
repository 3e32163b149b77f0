#pragma once
// Steering the sync's remote as an explicit act of the user: checking that a
// URL answers, and moving every agent's origin to a new one.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"
#include "qel/sync_report.hpp"

namespace qel {

// check_sync_remote runs `git ls-remote` on `url` under the sync's remote
// step limit.  Errors: GitUnavailable, GitFailed with git's own text (a URL
// that does not answer, times out or names no repository).
//   if (auto checked = qel::check_sync_remote(url); !checked) warn(checked.error().message());
[[nodiscard]] std::expected<void, TrackedError> check_sync_remote(std::string_view url);

// set_sync_remote_url stores `url` as the sync's remote and points the
// store's origin (hence every agent worktree's) at it, adding origin when
// the store has none.  The sync state and its accounting are left alone.
// Errors: GitFailed when the store's origin cannot be changed, Io when the
// settings cannot be saved.
//   auto moved = qel::set_sync_remote_url("https://example.com/agents.git");
[[nodiscard]] std::expected<void, TrackedError> set_sync_remote_url(std::string_view url);

// One agent's outcome of sync_all_agents_now.
struct AgentSyncOutcome {
  std::string agent;
  std::expected<SyncReport, TrackedError> report;
};

// sync_all_agents_now runs sync_agent_now_report for every agent with a
// worktree, in byte order of their ids.
//   for (const auto& one : qel::sync_all_agents_now(false)) show(one.agent, one.report);
[[nodiscard]] std::vector<AgentSyncOutcome> sync_all_agents_now(bool ignore_backoff);

}  // namespace qel
