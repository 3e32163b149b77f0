#pragma once
// The import of agents left in the older flat layout (files such as
// <tracked>/<id>.log and <id>.md beside the store) into agent worktrees, one
// commit per agent.  Every opening of the store runs it; a host can show its
// progress with an observer.  docs/legacy-layout.md describes that layout.

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "qel/errors.hpp"

namespace qel {

// migrate_legacy_layout imports what is there and gives the number of
// agents committed.  A nested call on the same thread returns 0 at once.  An
// agent whose import commit failed is committed again by the next call,
// before anything else touches it.
//   auto imported = qel::migrate_legacy_layout(/*orphan_recovery=*/false);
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
//   qel::set_migration_observer([](const qel::MigrationProgress& p) { show(p.done, p.total); });
MigrationObserver set_migration_observer(MigrationObserver observer);

}  // namespace qel
