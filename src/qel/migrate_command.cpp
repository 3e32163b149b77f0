#include "qel_cli/migrate_command.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
#include "qel/home.hpp"
#include "qel/migration.hpp"
#include "qel/store.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/progress_line.hpp"

namespace qel::cli {
namespace {

// Installs an observer for as long as it lives, then puts back the previous one.
class ObserverScope {
 public:
  explicit ObserverScope(MigrationObserver observer) : previous_(set_migration_observer(std::move(observer))) {}
  // The observer given back is this scope's own: nothing to keep.
  ~ObserverScope() { (void)set_migration_observer(std::move(previous_)); }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  MigrationObserver previous_;
};

Outcome run_migrate() {
  // The import opening the store would run, called directly for its count:
  // a store that exists already makes it an orphan recovery, as there.
  const bool present = tracked_store_present();
  ProgressLine line(platform::stderr_is_terminal());
  std::expected<LegacyImport, TrackedError> imported = LegacyImport{};
  {
    ObserverScope scope([&line](const MigrationProgress& progress) { line.show(progress); });
    imported = import_legacy_layout(/*orphan_recovery=*/present);
  }
  line.finish();
  if (!imported) return fail("cannot import the legacy layout: " + imported.error().message());
  const std::size_t migrated = imported->committed;

  // Opening creates the store when no agent needed it, and finds nothing
  // left to import.  A store the import made or found is not opened again:
  // that would try a failed import commit a second time in one command.
  const auto store = tracked_store_present() ? std::expected<std::filesystem::path, TrackedError>(seed_dir())
                                             : init_tracked_store();
  if (!store) return fail("cannot open the store: " + store.error().message());
  print_line(fmt::format("imported {} agent{} from the legacy layout; store {}", migrated, migrated == 1 ? "" : "s",
                         platform::path_text(*store)));

  // Files moved into a worktree whose import commit could not be made are
  // not safe yet, nor are files left in the flat layout: the command fails
  // until every agent is imported.
  const auto waiting = pending_legacy_imports();
  std::string left_flat;
  for (const std::string& id : imported->failed) {
    if (std::ranges::any_of(waiting, [&id](const PendingImport& pending) { return pending.agent == id; })) continue;
    left_flat += (left_flat.empty() ? "" : ", ") + id;
  }
  std::string uncommitted;
  for (const auto& pending : waiting) {
    std::string files;
    for (const auto& file : pending.files) files += (files.empty() ? "" : ", ") + file;
    uncommitted += fmt::format("{}{} ({})", uncommitted.empty() ? "" : "; ", pending.agent, files);
  }
  std::string why;
  if (!left_flat.empty()) why = "cannot import the legacy files of " + left_flat;
  if (!uncommitted.empty()) {
    why += fmt::format("{}cannot commit the imported legacy files of {}: they wait uncommitted in the agents' worktrees",
                       why.empty() ? "" : "; ", uncommitted);
  }
  if (why.empty()) return {};
  return fail(why + "; see the warnings above, then run `qel migrate` again");
}

}  // namespace

void add_migrate_command(CLI::App& app, Action& action) {
  CLI::App* migrate = app.add_subcommand(
      "migrate", "Open the store, importing agent files left in the older flat layout (progress on a terminal)");
  migrate->callback([&action] { action = [] { return run_migrate(); }; });
}

}  // namespace qel::cli
