#include "common/tracked/migration.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/git/runner.hpp"
#include "common/git/stamp.hpp"
#include "common/owlery/directories.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/console.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/sync_run.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/seeding.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked/worktree_records.hpp"
#include "common/git/limits.hpp"

namespace qel {

using detail::RecordsCheckedHere;
using detail::StampReuse;
using detail::abort_stuck_rebase;
using detail::agent_lock_path;
using detail::agents_dir_time;
using detail::commit_with_stamp;
using detail::note_worktree_records_checked;
using detail::run_git;
using detail::store_lock_path;
using detail::worktree_records_may_be_stale;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kCommitLimit = limits::kTreeStep;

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

void warn(std::string_view line) { platform::write_diagnostic_line(DiagnosticKind::Warning, line); }
void note_repair(std::string_view line) { platform::write_diagnostic_line(DiagnosticKind::Repair, line); }

void remove_stray_repository(const fs::path& tracked) {
  const fs::path stray = tracked / ".git";
  if (!platform::exists_following_links(stray)) return;
  if (const auto removed = platform::remove_tree(stray); !removed) {
    warn(fmt::format("WARNING: failed to remove ghost tracked/.git/ at {}: {} (continuing)", git_path_text(stray),
                     removed.error().message()));
  } else {
    note_repair(fmt::format("tracked: removed Phase 23-era ghost .git/ at {}", git_path_text(stray)));
  }
}

// An agent whose import commit has not been made yet has a marker here,
// written before its files move and removed once they are committed.
fs::path pending_dir() { return tracked_dir().parent_path() / "import-pending"; }

void mark_pending(const std::string& id) {
  std::error_code ignored;
  fs::create_directories(platform::long_path(pending_dir()), ignored);
  // Best effort: without the marker only a failed commit is not retried.
  (void)platform::write_file(pending_dir() / platform::path_from_text(id), "");
}

void clear_pending(const std::string& id) {
  std::error_code ignored;
  fs::remove(platform::long_path(pending_dir() / platform::path_from_text(id)), ignored);
}

std::set<std::string> pending_ids() {
  std::set<std::string> ids;
  const auto entries = platform::list_directory(pending_dir());
  if (!entries) return ids;
  for (const platform::DirectoryEntry& entry : *entries) {
    auto name = platform::unicode_path_text(entry.path.filename());
    if (name && is_valid_id(*name)) ids.insert(std::move(*name));
  }
  return ids;
}

// Held by the one import that runs at a time, across threads and processes.
// Only ever tried, never waited for: an opening that finds it taken leaves
// the agents to the import that runs.
fs::path import_lock_path() { return store_lock_path().parent_path() / "import.lock"; }

// The agents whose lock this thread holds: an opening made under one (a
// commit, or a caller holding the lock around its payload) is about to work
// on that agent.
std::set<std::string> agents_locked_here() {
  const fs::path locks = agent_lock_path("x").parent_path().lexically_normal();
  constexpr std::string_view kPrefix = "agent-";
  constexpr std::string_view kSuffix = ".lock";
  std::set<std::string> ids;
  for (const fs::path& held : platform::FileLock::held_by_this_thread()) {
    if (held.parent_path() != locks) continue;
    const auto name = platform::unicode_path_text(held.filename());
    if (!name || !name->starts_with(kPrefix) || !name->ends_with(kSuffix)) continue;
    std::string id = name->substr(kPrefix.size(), name->size() - kPrefix.size() - kSuffix.size());
    if (is_valid_id(id)) ids.insert(std::move(id));
  }
  return ids;
}

bool plain_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(platform::long_path(path), error).type() == fs::file_type::regular;
}

// The imported files waiting in a worktree for their commit.
std::vector<std::string> waiting_files(const fs::path& worktree) {
  std::vector<std::string> names;
  for (const FlatFile& flat : kFlatFiles) {
    if (plain_file(worktree / flat.target)) names.emplace_back(flat.target);
  }
  return names;
}

// True when the branch's head holds every one of `names` with the bytes the
// worktree has: the import commit (or a later one taking the same files) is
// on the branch.  What is staged tells nothing: a git stopped by its limit
// may have staged nothing or everything.  False when git cannot tell.
bool on_branch(const fs::path& worktree, const std::vector<std::string>& names) {
  const std::string dir = platform::path_text(worktree);
  std::vector<std::string> listing{"-C", dir, "ls-tree", "--name-only", "HEAD", "--"};
  listing.insert(listing.end(), names.begin(), names.end());
  const auto listed = run_git(listing, std::nullopt, kCommitLimit);
  if (!listed) return false;
  std::set<std::string> found;
  for (std::string_view rest = *listed; !rest.empty();) {
    const auto end = rest.find('\n');
    if (auto name = text::trim(rest.substr(0, end)); !name.empty()) found.emplace(name);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (!std::ranges::all_of(names, [&](const std::string& name) { return found.contains(name); })) return false;
  std::vector<std::string> compare{"-C", dir, "diff", "--quiet", "HEAD", "--"};
  compare.insert(compare.end(), names.begin(), names.end());
  return run_git(compare, std::nullopt, kCommitLimit).has_value();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::optional<std::string> candidate_id(const platform::DirectoryEntry& entry) {
  if (entry.kind != platform::EntryKind::regular && entry.kind != platform::EntryKind::link) return std::nullopt;
  const auto unicode_name = platform::unicode_path_text(entry.path.filename());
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
  const auto entries = platform::list_directory(tracked);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> ids;  // byte order
  for (const platform::DirectoryEntry& entry : *entries) {
    if (auto id = candidate_id(entry)) ids.insert(std::move(*id));
  }
  return ids;
}

std::vector<std::pair<fs::path, std::string_view>> files_to_move(const fs::path& tracked, const std::string& id) {
  std::vector<std::pair<fs::path, std::string_view>> moves;
  for (const FlatFile& flat : kFlatFiles) {
    const fs::path source = tracked / platform::path_from_text(id + std::string(flat.suffix));
    if (!platform::exists_following_links(source)) continue;  // absent, or a dangling link
    std::error_code error;
    const auto status = fs::symlink_status(platform::long_path(source), error);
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
  if (fs::remove(platform::long_path(source), error); error) {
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
  fs::rename(platform::long_path(source), platform::long_path(target), error);
  if (!error) return Import::Moved;
  // Another file system, say: copy, then remove the original.
  fs::copy_file(platform::long_path(source), platform::long_path(target), fs::copy_options::overwrite_existing, error);
  if (error) {
    warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", platform::path_text(source),
                     error.message()));
    return Import::Failed;
  }
  remove_legacy(source, target);
  return Import::Moved;
}

// What the import of one agent came to: its commit made, and whether some
// of it failed (a file left flat, the worktree or the commit not made).
struct AgentOutcome {
  bool committed = false;
  bool failed = false;
};

// Migrates one agent.
AgentOutcome migrate_agent(const fs::path& tracked, const std::string& id, bool orphan_recovery, bool pending) {
  // An agent another thread or process is committing for is left for now:
  // that holder's own opening of the store imports it first.
  const auto lock = lock_agent(id, 0ms);
  if (!lock) return {};
  const auto moves = files_to_move(tracked, id);
  if (moves.empty() && !pending) return {};

  const auto worktree = ensure_worktree(id);
  if (!worktree) {
    warn(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
                     text::single_line(worktree.error().message())));
    return {.failed = true};
  }
  std::vector<std::string> committed;
  bool changed = pending;
  // A commit that failed before: whatever of its files the worktree holds.
  if (pending) committed = waiting_files(*worktree);
  if (!moves.empty()) mark_pending(id);
  bool left_flat = false;
  for (const auto& [source, name] : moves) {
    const Import outcome = move_into(source, *worktree / name);
    left_flat = left_flat || outcome == Import::Failed;
    if (outcome == Import::Moved || outcome == Import::Same) {
      if (std::ranges::find(committed, name) == committed.end()) committed.emplace_back(name);
    }
    changed = changed || outcome == Import::Moved;
  }
  // Files already there with the same bytes were committed before.
  if (committed.empty() || !changed) {
    clear_pending(id);
    return {.failed = left_flat};
  }

  // A link there is not the record (the seeding refuses it) and is not staged.
  if (seed_agent_info_from_legacy(id) || plain_file(agent_info_path(id))) {
    committed.emplace_back(kInfoName);
  }
  const std::string message = fmt::format("migrate: {} \u2014 import legacy flat layout{}", id,
                                          orphan_recovery ? " (orphan recovery)" : "");
  // What commit_in_agent_worktree does once it has the worktree: this one was
  // ensured above, under the agent's lock that is still held, and ensuring
  // it again would only repeat the remote wiring's git run.
  (void)abort_stuck_rebase(*worktree);  // whether there was one; counted inside
  if (auto done = commit_with_stamp(*worktree, committed, message, kCommitLimit); !done) {
    // Nothing to commit, say, as a payload commit took the files meanwhile.
    if (on_branch(*worktree, committed)) {
      clear_pending(id);
      return {.failed = left_flat};
    }
    const std::string reason = text::single_line(done.error().message());
    if (moves.empty()) {
      warn(fmt::format("WARNING: cannot commit the imported legacy files of {} ({}): {}; they stay in {} "
                       "uncommitted, and the next opening of the store tries again",
                       id, joined(committed), reason, platform::path_text(*worktree)));
    } else {
      warn(fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
                       reason));
    }
    return {.failed = true};
  }
  clear_pending(id);
  return {.committed = true, .failed = left_flat};
}

// Threads that import agents side by side: each agent's import is its own
// (its lock, its worktree, its branch), and most of it is waiting for git,
// which the machine's cores run side by side.  Two at the least, eight at
// the most.  Only an import that holds the import lock and nothing else
// uses them: a lock of the caller's is this thread's alone, and a worker
// would wait for it.
constexpr unsigned kMostImportThreads = 8;

std::size_t import_threads(std::size_t agents, bool import_locked) {
  if (!import_locked || platform::FileLock::held_by_this_thread().size() != 1) return 1;
  return std::min<std::size_t>(agents, std::clamp(std::thread::hardware_concurrency(), 2U, kMostImportThreads));
}

// Runs import(id) for every id of `order` on `threads` threads, taking the
// ids in order.  next_done gives the outcomes in that order too, each as soon
// as it and every one before it are in (so that "done" always means every
// agent up to the one named), and nullopt once all are given.  The threads
// are joined when it goes.
class SideBySide {
 public:
  template <class Import>
  SideBySide(const std::vector<std::string>& order, std::size_t threads, StampReuse::Answers stamp, Import import)
      : outcomes_(order.size()) {
    for (std::size_t t = 0; t < threads; ++t) {
      workers_.emplace_back([this, &order, stamp, import] {
        // A worker's own openings of the store must not start an import,
        // nor prune: this import's opening checked the records.
        const RunningFlag running;
        const RecordsCheckedHere checked;
        const StampReuse same_stamp(stamp);
        for (std::size_t k = next_++; k < order.size(); k = next_++) {
          const AgentOutcome outcome = import(order[k]);
          {
            const std::scoped_lock lock(mutex_);
            outcomes_[k] = outcome;
          }
          ready_.notify_one();
        }
      });
    }
  }

  // What came of the next agent in order.
  std::optional<AgentOutcome> next_done() {
    if (given_ == outcomes_.size()) return std::nullopt;
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return outcomes_[given_].has_value(); });
    return *outcomes_[given_++];
  }

 private:
  std::vector<std::optional<AgentOutcome>> outcomes_;
  std::size_t given_ = 0;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

std::vector<PendingImport> pending_legacy_imports() {
  std::vector<PendingImport> waiting;
  for (const std::string& id : pending_ids()) {
    waiting.push_back({id, waiting_files(agent_worktree_dir(id))});
  }
  return waiting;
}

std::vector<std::string> legacy_agents_in(const fs::path& tracked) {
  const auto ids = candidate_ids(tracked);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

MigrationObserver set_migration_observer(MigrationObserver replacement) {
  std::lock_guard lock(observer_mutex);
  return std::exchange(observer, std::move(replacement));
}

std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery) {
  auto imported = import_legacy_layout(orphan_recovery);
  if (!imported) return std::unexpected(imported.error());
  return imported->committed;
}

std::expected<LegacyImport, TrackedError> import_legacy_layout(bool orphan_recovery) {
  if (migration_running) return LegacyImport{};
  RunningFlag running;  // cleared on every way out, exceptions included

  const fs::path tracked = tracked_dir();
  if (!platform::exists_following_links(tracked)) return LegacyImport{};
  remove_stray_repository(tracked);

  auto ids = candidate_ids(tracked);
  if (!ids) return std::unexpected(TrackedError::io(ids.error()));
  const std::set<std::string> pending = pending_ids();
  ids->insert(pending.begin(), pending.end());
  if (ids->empty()) return LegacyImport{};

  // No lock is held across the import: each agent's lock only while that
  // agent is imported, and the import lock, which nobody waits for.  An
  // opening under an agent's lock imports that agent alone, before the
  // caller's work on it; the rest is left to an opening that holds none, so
  // that the caller's lock is not held for the whole import.
  std::optional<platform::FileLock> import_lock;
  if (const std::set<std::string> held = agents_locked_here(); !held.empty()) {
    std::erase_if(*ids, [&](const std::string& id) { return !held.contains(id); });
  } else if (auto lock = platform::FileLock::acquire(import_lock_path(), std::chrono::milliseconds(0)); lock) {
    import_lock = std::move(*lock);
  } else if (lock.error() == std::errc::timed_out) {
    return LegacyImport{};  // another import runs and handles every agent nobody holds
  }
  if (ids->empty()) return LegacyImport{};

  // Every commit of one import has the same stamp: it is asked for once.
  const StampReuse same_stamp;
  const MigrationObserver report = current_observer();
  const std::vector<std::string> order(ids->begin(), ids->end());
  MigrationProgress progress{.done = 0, .total = order.size(), .agent = {}};
  if (report) report(progress);
  LegacyImport result;
  const auto count = [&result](const std::string& id, const AgentOutcome& outcome) {
    if (outcome.committed) ++result.committed;
    if (outcome.failed) result.failed.push_back(id);
  };
  const std::size_t threads = import_threads(order.size(), import_lock.has_value());
  if (threads <= 1) {
    for (const std::string& id : order) {
      count(id, migrate_agent(tracked, id, orphan_recovery, pending.contains(id)));
      ++progress.done;
      progress.agent = id;
      if (report) report(progress);
    }
  } else {
    const fs::path store = seed_dir();
    const bool records_clean = !worktree_records_may_be_stale(store);
    {
      SideBySide imports(order, threads, StampReuse::answers(/*ask=*/true), [&](const std::string& id) {
        return migrate_agent(tracked, id, orphan_recovery, pending.contains(id));
      });
      // The observer is told on this thread, agent by agent in byte order.
      while (const auto outcome = imports.next_done()) {
        count(order[progress.done], *outcome);
        progress.agent = order[progress.done++];
        if (report) report(progress);
      }
    }
    // The workers' notes of the agents directory may have crossed: the
    // last add's time is noted once they are all done.
    if (const auto seen = agents_dir_time(store); records_clean && seen) note_worktree_records_checked(store, *seen);
  }
  if (result.committed > 0) {
    platform::write_diagnostic_line(DiagnosticKind::Summary,
                                    fmt::format("migrated {} agents to forked layout", result.committed));
  }
  return result;
}

}  // namespace qel
