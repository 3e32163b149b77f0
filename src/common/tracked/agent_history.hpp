#pragma once
// The read-only queries of an agent's worktree (qel/history.hpp), and what
// they share.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/error.hpp"
#include "qel/history.hpp"

namespace qel {

// agent_worktree_or_error: the existing worktree of a valid id; InvalidId,
// WorktreeFailed("agent \"x\" has no worktree"), or Stopped when the
// worktree is not the store's (check_worktree_link).  Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> agent_worktree_or_error(std::string_view id);

}  // namespace qel
