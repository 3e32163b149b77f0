#pragma once
// Import of the older flat layout (<tracked>/<id>.log, .md, -memformat.xml)
// into agent worktrees, one commit per agent.

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "common/tracked/error.hpp"

namespace qel {

// migrate_legacy_layout gives the number of agents committed.  A nested call
// on the same thread returns 0 at once.  An agent whose import commit failed
// is committed again by the next call, before anything else touches it.
[[nodiscard]] std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery);

// How far an import has come: `done` of `total` agents handled, the last one
// being `agent` (empty before the first).
struct MigrationProgress {
  std::size_t done = 0;
  std::size_t total = 0;
  std::string_view agent;
};
using MigrationObserver = std::function<void(const MigrationProgress&)>;

// set_migration_observer installs the function told about every import that
// has agents to handle: once before the first agent and once after each, on
// the importing thread.  An empty function removes it.  Gives the one it
// replaces.  The observer must not call into the library.
//   set_migration_observer([](const MigrationProgress& p) { show(p.done, p.total); });
MigrationObserver set_migration_observer(MigrationObserver observer);

}  // namespace qel
