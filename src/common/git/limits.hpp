#pragma once
// Every time limit of the library, in one table.  A git run's limit bounds
// the whole run: when it runs out git and everything it started are ended.
// A lock's wait bounds how long a caller waits for another holder.

#include <chrono>

#include "qel/agent_lock.hpp"
#include "qel/sync_settings.hpp"

namespace qel::limits {

using std::chrono::milliseconds;

// Quick local steps: worktree prunes, staging a payload, the payload commit,
// reading a head, the stamp's probes.
inline constexpr milliseconds kLocalStep{500};
// Steps that write a whole tree: creating the store, adding a worktree, the
// import's commits.
inline constexpr milliseconds kTreeStep{2'000};
// Remote configuration and rescue: listing and adding remotes, aborting a
// rebase, reading a head again after a time-out (the machine is slow then),
// putting back the index entries of a failed commit.
inline constexpr milliseconds kRemoteSetup{5'000};
// Steps that may cross the network or rewrite history: stash, fetch,
// rebase and its settling, push.
inline constexpr milliseconds kRemoteStep{30'000};

// The command's read-only queries (status, stash list): a slow disk should
// show, not fail.
inline constexpr milliseconds kQuery{10'000};

// Lock waits.  The agent's lock waits out one slow remote step; the store's
// lock, one worktree add behind a prune; the settings lock, one save.
inline constexpr milliseconds kAgentLockWait = qel::kAgentLockWait;
inline constexpr milliseconds kStoreLockWait{30'000};
inline constexpr milliseconds kSettingsLockWait = qel::kSettingsLockWait;

}  // namespace qel::limits
