#pragma once
// Every time limit of the library, in one table.  A git run's limit bounds
// the whole run: when it runs out git and everything it started are ended.
// A lock's wait bounds how long a caller waits for another holder.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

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

// The git run limits above in increasing order.  A step whose time-out
// would leave an agent unusable (a prune that leaves the record of a
// worktree whose directory is gone, so that adding it again fails) is run
// once more under the next larger limit before its caller gives up.
inline constexpr std::array kStepLimits{kLocalStep, kTreeStep, kRemoteSetup, kRemoteStep};

// next_larger gives the first limit of kStepLimits above `limit`, nullopt
// above the last.
//   next_larger(kLocalStep) == kTreeStep
[[nodiscard]] constexpr std::optional<milliseconds> next_larger(milliseconds limit) {
  for (const milliseconds step : kStepLimits) {
    if (step > limit) return step;
  }
  return std::nullopt;
}

// Staging a payload and committing it read, hash and compress every byte of
// it, so their limits grow with its size: the step's own limit covers a
// payload under one MiB, and each whole MiB adds kPerStagedMebibyte, which
// assumes that git stages at least 1 MiB a second.  Measured on a 2-core
// x86-64 machine (git 2.39, zlib's default level), `git add` of
// incompressible bytes, the slowest kind, costs 27 to 37 ms of CPU per MiB
// (log text 15 to 20, zeros 6).  The slowest rates seen there: 470 ms per
// MiB with one busy process per core beside other builds (load average 14),
// and 340 to 600 ms per MiB for git.exe under Wine at that load.  A second
// per MiB is 1.7 times the slowest of them and 27 times the CPU cost.  A
// 16 MiB file (16.5 s) passed the 500 ms limit before; 200 MiB get 200.5 s.
inline constexpr milliseconds kPerStagedMebibyte{1'000};
// No payload limit exceeds a day, so that a deadline never overflows the
// clock.
inline constexpr milliseconds kPayloadLimitCeiling{std::chrono::hours(24)};

// for_carrying gives the limit of a step whose own limit is `step` when it
// carries `bytes`: each whole MiB adds `per_mebibyte`, up to the ceiling.
//   for_carrying(kRemoteStep, 3 << 20, 2s) == kRemoteStep + 6s
[[nodiscard]] constexpr milliseconds for_carrying(milliseconds step, std::uintmax_t bytes, milliseconds per_mebibyte) {
  if (step >= kPayloadLimitCeiling || per_mebibyte <= milliseconds::zero()) return step;
  const std::uintmax_t mebibytes = bytes >> 20;
  const auto room = static_cast<std::uintmax_t>((kPayloadLimitCeiling - step) / per_mebibyte);
  if (mebibytes > room) return kPayloadLimitCeiling;
  return step + per_mebibyte * static_cast<milliseconds::rep>(mebibytes);
}

// for_payload gives the limit of a staging or commit step whose own limit
// is `step`, for a payload of `bytes`.
//   for_payload(kLocalStep, 16 << 20) == kLocalStep + 16 * kPerStagedMebibyte
[[nodiscard]] constexpr milliseconds for_payload(milliseconds step, std::uintmax_t bytes) {
  return for_carrying(step, bytes, kPerStagedMebibyte);
}

// The sync's stash and push carry bytes too: the stash hashes and
// compresses every changed and untracked file (a file past
// core.bigFileThreshold straight into a pack), the push packs the objects
// the remote lacks, inflating and compressing them again, and sends them.
// Measured on a 15-core x86-64 machine (git 2.39, load average 5.5), 300
// MiB of incompressible bytes: `stash --include-untracked` 5.7 s (19 ms
// per MiB), `push` of the commit holding them to a bare remote on the same
// disk 12.3 s (41 ms per MiB, twice the stash's work).  Staging costs
// 470 ms per MiB at the worst load seen (above), so the stash gets what
// staging gets, and the push twice that, which also assumes a remote that
// takes at least half a MiB a second.  A 2.5 GB stray file gives its stash
// 30 s + 40 min; 2 GB pushed get 30 s + 64 min.
inline constexpr milliseconds kPerStashedMebibyte = kPerStagedMebibyte;
inline constexpr milliseconds kPerPushedMebibyte = 2 * kPerStagedMebibyte;

// for_stash gives the stash's limit when the changed and untracked files
// come to `bytes`; for_push, the push's when the objects to send do.
//   for_stash(0) == kRemoteStep
[[nodiscard]] constexpr milliseconds for_stash(std::uintmax_t bytes) {
  return for_carrying(kRemoteStep, bytes, kPerStashedMebibyte);
}
[[nodiscard]] constexpr milliseconds for_push(std::uintmax_t bytes) {
  return for_carrying(kRemoteStep, bytes, kPerPushedMebibyte);
}

// Each path staged or committed costs as well, however small its file: git
// reads its metadata, hashes it and writes its index entry and tree line.
// Measured on the 2-core machine above: `git add` of 5,000 small files in
// one run takes 0.35 s (70 us a path), and git.exe under Wine 0.885 s for
// 1,203 (0.7 ms a path).  Two milliseconds a path are three times that, so
// that 1,203 files get 2.9 s and 5,000 get 10.5 s.
inline constexpr milliseconds kPerStagedPath{2};

// for_paths gives the limit of a step whose limit for its bytes is `limit`,
// for `paths` paths besides.
//   for_paths(kLocalStep, 1'000) == kLocalStep + 1'000 * kPerStagedPath
[[nodiscard]] constexpr milliseconds for_paths(milliseconds limit, std::uintmax_t paths) {
  if (limit >= kPayloadLimitCeiling) return limit;
  const auto room = static_cast<std::uintmax_t>((kPayloadLimitCeiling - limit) / kPerStagedPath);
  if (paths > room) return kPayloadLimitCeiling;
  return limit + kPerStagedPath * static_cast<milliseconds::rep>(paths);
}

// The command's read-only queries (status, stash list): a slow disk should
// show, not fail.
inline constexpr milliseconds kQuery{10'000};

// Lock waits.  The agent's lock waits out one slow remote step; the store's
// lock, one worktree add behind a prune; the settings lock, one save.
inline constexpr milliseconds kAgentLockWait = qel::kAgentLockWait;
inline constexpr milliseconds kStoreLockWait{30'000};
inline constexpr milliseconds kSettingsLockWait = qel::kSettingsLockWait;

}  // namespace qel::limits
