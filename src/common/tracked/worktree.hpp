#pragma once
// One git worktree per agent: <tracked>/agents/<id> on branch a-<id>.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/error.hpp"

namespace qel {

// is_valid_id: non-empty, only ASCII letters, digits, '_' and '-'.
[[nodiscard]] bool is_valid_id(std::string_view id);

// check_id_case refuses, where file names ignore case (Windows), an id that
// differs only in case from an existing agent's worktree directory or branch:
// IdClash, as the two would share one directory.  Elsewhere ids are
// case-sensitive and every id passes.  Call it with a valid id only.
[[nodiscard]] std::expected<void, TrackedError> check_id_case(std::string_view id);

// ensure_worktree gives the agent's worktree, creating it on first use
// (re-attaching a surviving branch), clearing a stale empty index lock and
// wiring the sync remote.  IdClash as check_id_case says.
//   auto dir = ensure_worktree("quill");  // <tracked>/agents/quill
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> ensure_worktree(std::string_view id);

}  // namespace qel
