#pragma once
// Steering the sync's remote as an explicit act of the user: checking that a
// URL answers, and moving every agent's origin to a new one.

#include <cstddef>
#include <expected>
#include <functional>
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

// How far sync_all_agents_now is: `done` of `total` agents, `agent` the one
// just handled.
struct SyncAllProgress {
  std::size_t done = 0;
  std::size_t total = 0;
  std::string_view agent;
};
using SyncAllObserver = std::function<void(const SyncAllProgress&)>;

// sync_all_agents_now syncs every agent with a worktree, in byte order of
// their ids, as sync_agent_now_report would, in one conversation with the
// remote: one fetch of all their branches into the store; per agent only
// the steps its state needs (a branch the remote has moved is rebased, the
// files put aside for it and back, under the agent's lock; one that is the
// same as the remote's is left alone); then one push of every branch with
// something to push, each branch's outcome read from git's per-ref status.
// The settings record the run once; a branch that lost a race to another
// machine's push is synced again on its own.  `progress`, when set, is told
// after each agent on the calling thread, and must not call into the
// library.
//   for (const auto& one : qel::sync_all_agents_now(false)) show(one.agent, one.report);
[[nodiscard]] std::vector<AgentSyncOutcome> sync_all_agents_now(bool ignore_backoff,
                                                                const SyncAllObserver& progress = {});

}  // namespace qel
