#pragma once
// One git worktree per agent: <tracked>/agents/<id> on branch a-<id>.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/error.hpp"
#include "qel/worktree.hpp"

namespace qel::detail {

// check_id_case refuses, where file names ignore case (Windows), an id that
// differs only in case from an existing agent's worktree directory or branch:
// IdClash, as the two would share one directory.  Elsewhere ids are
// case-sensitive and every id passes.  Call it with a valid id only.
[[nodiscard]] std::expected<void, TrackedError> check_id_case(std::string_view id);

}  // namespace qel::detail
