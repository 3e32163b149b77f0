#pragma once
// One lock per agent, held from the start of staging a payload to the end of
// its sync, across threads and processes.

#include <chrono>
#include <expected>
#include <string_view>

#include "common/platform/file_lock.hpp"
#include "common/tracked/error.hpp"

namespace qel {

// How long a commit or a sync waits for another holder of the agent's lock:
// one slow remote step.
inline constexpr std::chrono::milliseconds kAgentLockWait{30'000};

// lock_agent takes the agent's lock, waiting at most `wait`.  InvalidId for
// an id that is not one, Busy(id) when the lock stayed taken, Io when the
// lock file cannot be used.  A thread that holds it already gets it again at
// once, so a caller may hold it around its own work and the library's calls.
//
// Several processes working on one agent: the sync moves stray files of the
// worktree into the stash, so a payload written by one process while another
// syncs could be put aside before it is committed.  Hold the lock from
// writing the payload to committing it:
//   auto lock = lock_agent("quill", kAgentLockWait);
//   write_payload(...);
//   commit_agent_payload("quill", {"notes.md"}, "notes");
[[nodiscard]] std::expected<platform::FileLock, TrackedError> lock_agent(std::string_view id,
                                                                        std::chrono::milliseconds wait);

}  // namespace qel
