#pragma once
// Import of the older flat layout (<tracked>/<id>.log, .md, -memformat.xml)
// into agent worktrees, one commit per agent.

#include <cstddef>
#include <expected>

#include "common/tracked/error.hpp"

namespace qel {

// migrate_legacy_layout gives the number of agents committed.  A nested call
// on the same thread returns 0 at once.
[[nodiscard]] std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery);

}  // namespace qel
