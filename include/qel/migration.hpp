#pragma once
// The import of agents left in the older flat layout (files such as
// <tracked>/<id>.log and <id>.md beside the store) into agent worktrees, one
// commit per agent.  Every opening of the store runs it; a host can show its
// progress with an observer.  docs/legacy-layout.md describes that layout.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"

namespace qel {

// migrate_legacy_layout imports what is there and gives the number of
// agents committed.  A nested call on the same thread returns 0 at once.  An
// agent whose import commit failed is committed again by the next call,
// before anything else touches it.  One import runs at a time: a call while
// another runs (in any thread or process) returns 0.  A call from a thread
// holding agents' locks imports those agents only.  Each agent's lock is
// taken without waiting and held while that agent alone is imported.  A call
// holding no lock imports several agents side by side on threads of its own
// (at most eight), which it joins before it returns.
//   auto imported = qel::migrate_legacy_layout(/*orphan_recovery=*/false);
[[nodiscard]] std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery);

// What one import came to: the agents committed, and those it could not
// import (their worktree could not be made, a file could neither be moved
// nor copied, or the import commit failed; each warned of), in byte order.
struct LegacyImport {
  std::size_t committed = 0;
  std::vector<std::string> failed;
};

// import_legacy_layout is migrate_legacy_layout, giving the agents it could
// not import as well.
//   auto imported = qel::import_legacy_layout(/*orphan_recovery=*/false);
//   for (const auto& id : imported->failed) report(id);
[[nodiscard]] std::expected<LegacyImport, TrackedError> import_legacy_layout(bool orphan_recovery);

// An agent whose import commit has not been made yet, and the imported files
// waiting uncommitted in its worktree.
struct PendingImport {
  std::string agent;
  std::vector<std::string> files;
};

// pending_legacy_imports lists those agents in byte order.  Each opening of
// the store tries their commits again, warning once per agent while one
// cannot be made.
//   for (const auto& p : qel::pending_legacy_imports()) report(p.agent, p.files);
[[nodiscard]] std::vector<PendingImport> pending_legacy_imports();

// legacy_agents_in gives the agents whose files wait in the older flat
// layout under `tracked` (tracked_dir_in of a home), in byte order, as the
// next import finds them.  Reads only: creates nothing.
//   if (!qel::legacy_agents_in(qel::tracked_dir_in(home)).empty()) show("run qel migrate");
[[nodiscard]] std::vector<std::string> legacy_agents_in(const std::filesystem::path& tracked);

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
