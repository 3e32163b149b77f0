#pragma once
// What a worktree's index held before a payload commit, for putting back the
// entries a failed commit staged.  The index file's bytes are read, not
// listed by git: most commits succeed, and a git run is only needed to list
// the entries after a failure that changed the index.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/git/run_error.hpp"
#include "common/sync/worktree_git.hpp"

namespace qel::detail {

struct IndexSnapshot {
  std::filesystem::path index;         // the worktree's index file
  std::optional<std::string> bytes;    // nullopt: there was none
};

// take_index_snapshot reads the index file of `worktree` (a .git directory,
// or the directory a .git file names); nullopt when the index cannot be
// found or read, and the caller lists it with git instead.
[[nodiscard]] std::optional<IndexSnapshot> take_index_snapshot(const std::filesystem::path& worktree);

// snapshot_unchanged: the index file holds the snapshot's bytes still.
[[nodiscard]] bool snapshot_unchanged(const IndexSnapshot& snapshot);

// listed_snapshot gives the snapshot's entries as `ls-files --stage -z`
// lists them, git reading a copy of it beside the index (GIT_INDEX_FILE);
// the copy is removed again.
[[nodiscard]] std::expected<std::string, GitRunError> listed_snapshot(const WorktreeGit& git,
                                                                      const IndexSnapshot& snapshot,
                                                                      std::chrono::milliseconds limit);

}  // namespace qel::detail
