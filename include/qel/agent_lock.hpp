#pragma once
// One lock per agent, across threads and processes, held by every commit and
// sync of that agent from staging to the end of its sync.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "qel/errors.hpp"

namespace qel {

// How long a commit or a sync waits for another holder of the agent's lock:
// one slow remote step.
inline constexpr std::chrono::milliseconds kAgentLockWait{30'000};

// AgentLock holds an agent's lock until it is destroyed.  Move-only.
class AgentLock {
 public:
  struct Held;
  explicit AgentLock(std::shared_ptr<Held> held);
  AgentLock(AgentLock&&) noexcept;
  AgentLock& operator=(AgentLock&&) noexcept;
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;
  ~AgentLock();

 private:
  std::shared_ptr<Held> held_;
};

// lock_agent takes the agent's lock, waiting at most `wait`.  InvalidId for
// an id that is not one, Busy(id) when the lock stayed taken, Io when the
// lock file cannot be used.  A thread that holds it already gets it again at
// once, so a caller may hold it around its own work and the library's calls.
//
// Several processes working on one agent: the sync moves stray files of the
// worktree into the stash, so a payload written by one process while another
// syncs could be put aside before it is committed.  Hold the lock from
// writing the payload to committing it:
//   auto lock = qel::lock_agent("quill", qel::kAgentLockWait);
//   write_payload(...);
//   qel::commit_agent_payload("quill", {"notes.md"}, "notes");
[[nodiscard]] std::expected<AgentLock, TrackedError> lock_agent(std::string_view id, std::chrono::milliseconds wait);

}  // namespace qel
