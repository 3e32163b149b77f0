#pragma once
// One git worktree per agent: <tracked>/agents/<id> on branch a-<id>.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/error.hpp"

namespace qel {

// is_valid_id: 1 to kMaxAgentIdLength (200) ASCII letters, digits, '_' and
// '-', so that every name built from it fits a file name; on Windows not a
// device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9) in any case.
[[nodiscard]] bool is_valid_id(std::string_view id);

// check_id_case refuses, where file names ignore case (Windows), an id that
// differs only in case from an existing agent's worktree directory or branch:
// IdClash, as the two would share one directory.  Elsewhere ids are
// case-sensitive and every id passes.  Call it with a valid id only.
[[nodiscard]] std::expected<void, TrackedError> check_id_case(std::string_view id);

// ensure_worktree gives the agent's worktree, creating it on first use
// (re-attaching a surviving branch), clearing a stale empty index lock and
// wiring the sync remote.  An index.lock older than a minute goes when it
// is empty, or when it holds data and no git of ours can hold it (the
// agent's lock is free, or this thread holds it).  IdClash as check_id_case says.
//   auto dir = ensure_worktree("quill");  // <tracked>/agents/quill
[[nodiscard]] std::expected<std::filesystem::path, TrackedError> ensure_worktree(std::string_view id);

}  // namespace qel
