#pragma once
// One git worktree per agent: <home>/psyches/tracked/agents/<id> on branch
// a-<id>.  An agent writes its files there and commits them (commit.hpp).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "qel/errors.hpp"

namespace qel {

// kMaxIdLength: the longest agent id, in characters.
inline constexpr std::size_t kMaxIdLength = 200;

// is_valid_id: the agent id rule, checked by every call before it builds a
// path or a git argument from an id: 1 to kMaxIdLength ASCII letters,
// digits, '_' and '-', so that every name built from it fits a file name;
// on Windows not a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9) in
// any case.
//   qel::is_valid_id("quill") == true;  qel::is_valid_id("../x") == false
[[nodiscard]] bool is_valid_id(std::string_view id);

// ensure_worktree gives the agent's worktree, creating it (and the store) on
// first use.  A new worktree's branch a-<id> starts from main; with the
// sync enabled it first asks the remote for a-<id> (one fetch into the
// store, 30 s at most, not during a back-off) and, when the remote holds
// it, continues that branch where another machine left it.  A "tracked:"
// diagnostic line says so, or why it started from main when the remote
// could not be asked; neither is counted as a sync failure.  An index.lock older than a minute that no git of ours can hold
// (the agent's lock is free, or this thread holds it) is removed.  Errors: InvalidId, IdClash where file names ignore case and
// another agent's id differs only in case, GitUnavailable, GitFailed,
// WorktreeFailed, and Stopped when the worktree's .git file does not lead to
// the store's record of it (it names another repository, say): then no git
// runs in it.  Every call that runs git in a worktree refuses it so.
//   auto dir = qel::ensure_worktree("quill");  // <tracked>/agents/quill
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> ensure_worktree(std::string_view id);

}  // namespace qel
