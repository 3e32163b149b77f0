#include "common/tracked/migration.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/git/runner.hpp"
#include "common/owlery/directories.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/seeding.hpp"
#include "common/tracked/worktree.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kCommitLimit = 2000ms;

struct FlatFile {
  std::string_view suffix;  // after the id
  std::string_view target;  // name in the worktree
};
// Processing order, and the order in which suffixes are tried on a name.
constexpr std::array<FlatFile, 3> kFlatFiles{{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};
constexpr std::array<std::string_view, 3> kSuffixOrder{"-memformat.xml", ".log", ".md"};
constexpr std::array<std::string_view, 3> kReservedStems{"seed", "agents", "projects"};
constexpr std::string_view kInfoName = "info.json";

// Stops the migration from running again inside itself: ensuring a worktree
// and committing both open the store, which calls the migration.
thread_local bool migration_running = false;

class RunningFlag {
 public:
  RunningFlag() { migration_running = true; }
  ~RunningFlag() { migration_running = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
};

std::mutex observer_mutex;
MigrationObserver observer;

MigrationObserver current_observer() {
  std::lock_guard lock(observer_mutex);
  return observer;
}

void warn(std::string_view line) { platform::write_diagnostic_line(line); }

void remove_stray_repository(const fs::path& tracked) {
  const fs::path stray = tracked / ".git";
  if (!platform::exists_following_links(stray)) return;
  std::error_code error;
  fs::remove_all(stray, error);
  if (error) {
    warn(fmt::format("WARNING: failed to remove ghost tracked/.git/ at {}: {} (continuing)", git_path_text(stray),
                     error.message()));
  } else {
    warn(fmt::format("tracked: removed Phase 23-era ghost .git/ at {}", git_path_text(stray)));
  }
}

// An agent whose import commit has not been made yet has a marker here,
// written before its files move and removed once they are committed.
fs::path pending_dir() { return tracked_dir().parent_path() / "import-pending"; }

void mark_pending(const std::string& id) {
  std::error_code ignored;
  fs::create_directories(pending_dir(), ignored);
  // Best effort: without the marker only a failed commit is not retried.
  (void)platform::write_file(pending_dir() / platform::path_from_text(id), "");
}

void clear_pending(const std::string& id) {
  std::error_code ignored;
  fs::remove(pending_dir() / platform::path_from_text(id), ignored);
}

std::set<std::string> pending_ids() {
  std::set<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(pending_dir(), error); !error && it != fs::directory_iterator(); it.increment(error)) {
    auto name = platform::unicode_path_text(it->path().filename());
    if (name && is_valid_id(*name)) ids.insert(std::move(*name));
  }
  return ids;
}

std::optional<std::string> candidate_id(const fs::directory_entry& entry) {
  std::error_code error;
  const auto status = entry.symlink_status(error);
  if (error) return std::nullopt;
  if (status.type() != fs::file_type::regular && status.type() != fs::file_type::symlink) return std::nullopt;
  const auto unicode_name = platform::unicode_path_text(entry.path().filename());
  if (!unicode_name) return std::nullopt;
  const std::string& name = *unicode_name;
  for (std::string_view suffix : kSuffixOrder) {
    if (!name.ends_with(suffix)) continue;
    std::string stem = name.substr(0, name.size() - suffix.size());
    if (std::ranges::find(kReservedStems, stem) != kReservedStems.end() || !is_valid_id(stem)) return std::nullopt;
    return stem;
  }
  return std::nullopt;
}

std::expected<std::set<std::string>, std::error_code> candidate_ids(const fs::path& tracked) {
  std::error_code error;
  fs::directory_iterator it(tracked, error);
  if (error) return std::unexpected(error);
  std::set<std::string> ids;  // byte order
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (auto id = candidate_id(*it)) ids.insert(std::move(*id));
  }
  return ids;
}

std::vector<std::pair<fs::path, std::string_view>> files_to_move(const fs::path& tracked, const std::string& id) {
  std::vector<std::pair<fs::path, std::string_view>> moves;
  for (const FlatFile& flat : kFlatFiles) {
    const fs::path source = tracked / platform::path_from_text(id + std::string(flat.suffix));
    if (!platform::exists_following_links(source)) continue;  // absent, or a dangling link
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    const std::string shown = platform::path_text(source);
    if (error) {
      warn(fmt::format("WARNING: cannot stat legacy file {}: {}", shown, error.message()));
    } else if (status.type() == fs::file_type::symlink) {
      warn(fmt::format("WARNING: skipping symlinked legacy file {}", shown));
    } else if (status.type() == fs::file_type::regular) {
      moves.emplace_back(source, flat.target);
    } else {
      warn(fmt::format("WARNING: skipping non-regular legacy file {}", shown));
    }
  }
  return moves;
}

enum class Import {
  Moved,     // the file is in the worktree now
  Same,      // the worktree already had these very bytes
  Refused,   // the worktree has other bytes: the agent's file wins
  Failed,    // neither rename nor copy worked
};

// A worktree file with other bytes than the legacy one is the agent's newer
// work (say, an earlier import copied the legacy file but could not delete
// it): it is never overwritten.
Import compare_with_worktree(const fs::path& source, const fs::path& target) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(target, error))) return Import::Moved;
  if (!fs::is_regular_file(fs::symlink_status(target, error))) return Import::Moved;  // rename and copy tell
  const auto theirs = platform::read_file(target);
  const auto ours = platform::read_file(source);
  if (theirs && ours && *theirs == *ours) return Import::Same;
  warn(fmt::format("WARNING: legacy file {} differs from {}; kept both, the worktree file is not replaced",
                   platform::path_text(source), platform::path_text(target)));
  return Import::Refused;
}

void remove_legacy(const fs::path& source, const fs::path& target) {
  std::error_code error;
  if (fs::remove(source, error); error) {
    warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", platform::path_text(source),
                     platform::path_text(target), error.message()));
  }
}

// Moves one file into the worktree.
Import move_into(const fs::path& source, const fs::path& target) {
  if (const Import found = compare_with_worktree(source, target); found != Import::Moved) {
    if (found == Import::Same) remove_legacy(source, target);
    return found;
  }
  std::error_code error;
  fs::rename(source, target, error);
  if (!error) return Import::Moved;
  // Another file system, say: copy, then remove the original.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", platform::path_text(source),
                     error.message()));
    return Import::Failed;
  }
  remove_legacy(source, target);
  return Import::Moved;
}

// True when nothing is staged in the worktree: a commit that failed for lack
// of changes leaves nothing behind to retry.
bool nothing_staged(const fs::path& worktree) {
  return run_git({"-C", platform::path_text(worktree), "diff", "--cached", "--quiet"}, std::nullopt, kCommitLimit)
      .has_value();
}

// Migrates one agent; true when its commit was made.
bool migrate_agent(const fs::path& tracked, const std::string& id, bool orphan_recovery, bool pending) {
  // An agent another thread or process is committing for is left for now:
  // that holder's own opening of the store imports it first.
  const auto lock = lock_agent(id, 0ms);
  if (!lock) return false;
  const auto moves = files_to_move(tracked, id);
  if (moves.empty() && !pending) return false;

  const auto worktree = ensure_worktree(id);
  if (!worktree) {
    warn(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
                     text::single_line(worktree.error().message())));
    return false;
  }
  std::vector<std::string> committed;
  bool changed = pending;
  if (pending) {
    // A commit that failed before: whatever of its files the worktree holds.
    for (const FlatFile& flat : kFlatFiles) {
      if (platform::exists_following_links(*worktree / flat.target)) committed.emplace_back(flat.target);
    }
  }
  if (!moves.empty()) mark_pending(id);
  for (const auto& [source, name] : moves) {
    const Import outcome = move_into(source, *worktree / name);
    if (outcome == Import::Moved || outcome == Import::Same) {
      if (std::ranges::find(committed, name) == committed.end()) committed.emplace_back(name);
    }
    changed = changed || outcome == Import::Moved;
  }
  // Files already there with the same bytes were committed before.
  if (committed.empty() || !changed) {
    clear_pending(id);
    return false;
  }

  if (seed_agent_info_from_legacy(id) || platform::exists_following_links(agent_info_path(id))) {
    committed.emplace_back(kInfoName);
  }
  const std::string message = fmt::format("migrate: {} \u2014 import legacy flat layout{}", id,
                                          orphan_recovery ? " (orphan recovery)" : "");
  if (auto done = commit_in_agent_worktree(id, committed, message, kCommitLimit); !done) {
    if (pending && moves.empty() && nothing_staged(*worktree)) {
      clear_pending(id);  // a payload commit took the files meanwhile
      return false;
    }
    warn(fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
                     text::single_line(done.error().message())));
    return false;
  }
  clear_pending(id);
  return true;
}

}  // namespace

MigrationObserver set_migration_observer(MigrationObserver replacement) {
  std::lock_guard lock(observer_mutex);
  return std::exchange(observer, std::move(replacement));
}

std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery) {
  if (migration_running) return 0;
  RunningFlag running;  // cleared on every way out, exceptions included

  const fs::path tracked = tracked_dir();
  if (!platform::exists_following_links(tracked)) return 0;
  remove_stray_repository(tracked);

  auto ids = candidate_ids(tracked);
  if (!ids) return std::unexpected(TrackedError::io(ids.error()));
  const std::set<std::string> pending = pending_ids();
  ids->insert(pending.begin(), pending.end());
  if (ids->empty()) return 0;

  const MigrationObserver report = current_observer();
  MigrationProgress progress{.done = 0, .total = ids->size(), .agent = {}};
  if (report) report(progress);
  std::size_t migrated = 0;
  for (const std::string& id : *ids) {
    if (migrate_agent(tracked, id, orphan_recovery, pending.contains(id))) ++migrated;
    ++progress.done;
    progress.agent = id;
    if (report) report(progress);
  }
  if (migrated > 0) warn(fmt::format("migrated {} agents to forked layout", migrated));
  return migrated;
}

}  // namespace qel
