#pragma once
// The worktree of an agent that exists, for every call that reads or changes
// it, its branch or its remote branch (existing_agent_worktree is public:
// qel/history.hpp).  Where file names ignore case (Windows), a lookup of
// "Quill" finds the worktree of "quill", and a ref file of a-Quill that of
// a-quill: such an id is refused here, once for all those calls.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/error.hpp"

namespace qel::detail {

// check_agent_id: InvalidId, or IdClash naming the agent whose id differs
// from `id` only in case (where file names ignore case and a store exists).
// Creates nothing.
[[nodiscard]] std::expected<void, TrackedError> check_agent_id(std::string_view id);

// agent_worktree_or_error: the existing worktree of `id`, checked by
// check_agent_id; else NoSuchAgent(id), or
// Stopped when the worktree is not the store's (check_worktree_link).
// Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> agent_worktree_or_error(std::string_view id);

}  // namespace qel::detail
