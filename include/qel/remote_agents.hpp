#pragma once
// The agents the sync's remote holds, as another machine (or this one)
// pushed them: for a second machine that is to go on with an agent, and for
// a host that shows what the remote has.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/agent_status.hpp"
#include "qel/errors.hpp"
#include "qel/history.hpp"

namespace qel {

// RemoteAgent: one agent branch a-<id> on the remote.
struct RemoteAgent {
  std::string id;
  HeadCommit head;   // the branch's last commit (time: committer time, UTC)
  CommitStamp stamp;  // the machine and project that commit came from
  // This home's worktree of the agent; nullopt when it has none yet
  // (ensure_worktree then continues the remote's branch).
  std::optional<std::filesystem::path> worktree;
};

struct RemoteAgents {
  std::string remote;               // the URL fetched from (the store's origin, else the settings' remote_url)
  std::vector<RemoteAgent> agents;  // ordered by id
};

// read_remote_agents fetches every agent branch of the sync's remote into
// the store (one fetch, under the sync's remote step limit of 30 s), then
// lists them.  The fetch updates the store's copies of origin's a-* branches
// (those `qel status` counts ahead and behind against), dropping copies of
// branches the remote no longer has; no agent's branch or worktree is
// touched.  It opens the store first, creating it when the home has none
// yet (as init_tracked_store).  Errors: Stopped when the sync is not enabled
// or has no remote URL, or when the fetch fails or times out (the sentence
// names git's reason and what to do); GitUnavailable; what
// init_tracked_store gives.
//   for (const auto& agent : qel::read_remote_agents()->agents) show(agent.id, agent.stamp.machine);
[[nodiscard]] std::expected<RemoteAgents, TrackedError> read_remote_agents();

}  // namespace qel
