#pragma once
// git's own lock files in the store, and the one rule for those a git of
// ours may leave behind when it is killed (by its limit, or with the
// process that ran it).
//
//   lock                                  guard                      stale after
//   <store>/config.lock                   store lock, alone          10 s
//   <store>/packed-refs.lock              store lock, alone          60 s
//   <store>/refs/heads/a-<id>.lock        agent lock and store lock  60 s
//   <store>/worktrees/<id>/index.lock     agent lock                 60 s
//   <store>/worktrees/<id>/HEAD.lock      agent lock                 60 s
//
// Every git of ours that may write one of these files runs under its guard
// (the store lock at least shared), so holding the guard tells that none of
// them is in flight.  A lock is stale when it is older than twice the
// largest fixed limit of the runs that may make it (git/limits.hpp) and the
// guard can be taken at once: it is removed with a "tracked:" line.  A run
// whose limit grows with its payload holds the guard while it lasts.  A
// younger lock, or one whose guard is held, belongs to a git that may still
// run: a git that fails on it is reported with when to retry.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::git_locks {

enum class Kind { Config, PackedRefs, Branch, Index, WorktreeHead };

// lock_path gives the lock file of `kind` in `store`; `id` names the agent
// for Branch, Index and WorktreeHead.
//   lock_path(store, Kind::Branch, "quill") == store / "refs/heads/a-quill.lock"
[[nodiscard]] std::filesystem::path lock_path(const std::filesystem::path& store, Kind kind, std::string_view id = {});

// stale_after gives how old a lock of `kind` must be to be stale.
[[nodiscard]] std::chrono::seconds stale_after(Kind kind);

// clear_if_stale applies the rule to the lock of `kind`: a stale one is
// removed and said on a "tracked:" line (a failed removal on a "WARNING:"
// line); a missing, young or guarded one is left.  Never fails.
void clear_if_stale(const std::filesystem::path& store, Kind kind, std::string_view id = {});

// clear_left_by_killed_run removes the lock of `kind` when it was made
// since `run_started`, by a run of ours that its limit ended: git and what
// it started are gone then.  The caller holds the guard.  Said on a
// "tracked:" line.
void clear_left_by_killed_run(const std::filesystem::path& store, Kind kind, std::string_view id,
                              std::filesystem::file_time_type run_started);

// busy_lock_message reads a failed git's standard error: when git could not
// create one of the lock files above in `store` because it exists, the
// message says which, how old it is and when to retry; nullopt otherwise.
//   "cannot lock <store>/config.lock: it was made 3 s ago by a git that may
//    still be running; retry in 8 s ..."
[[nodiscard]] std::optional<std::string> busy_lock_message(const std::filesystem::path& store,
                                                           std::string_view git_stderr);

}  // namespace qel::git_locks
