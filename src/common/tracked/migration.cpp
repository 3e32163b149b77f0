#include "common/tracked/migration.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/platform/text.hpp"

#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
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

void warn(std::string_view line) { platform::write_stderr_line(line); }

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

// Moves one file into the worktree; true when it ended up there.
bool move_into(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::rename(source, target, error);
  if (!error) return true;
  // Another file system, say: copy, then remove the original.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", platform::path_text(source),
                     error.message()));
    return false;
  }
  if (fs::remove(source, error); error) {
    warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", platform::path_text(source),
                     platform::path_text(target), error.message()));
  }
  return true;
}

// Migrates one agent; true when its commit was made.
bool migrate_agent(const fs::path& tracked, const std::string& id, bool orphan_recovery) {
  const auto moves = files_to_move(tracked, id);
  if (moves.empty()) return false;

  const auto worktree = ensure_worktree(id);
  if (!worktree) {
    warn(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
                     text::single_line(worktree.error().message())));
    return false;
  }
  std::vector<std::string> committed;
  for (const auto& [source, name] : moves) {
    if (move_into(source, *worktree / name)) committed.emplace_back(name);
  }
  if (committed.empty()) return false;

  if (seed_agent_info_from_legacy(id) || platform::exists_following_links(agent_info_path(id))) {
    committed.emplace_back("info.json");
  }
  const std::string message = fmt::format("migrate: {} \u2014 import legacy flat layout{}", id,
                                          orphan_recovery ? " (orphan recovery)" : "");
  if (auto done = commit_in_agent_worktree(id, committed, message, kCommitLimit); !done) {
    warn(fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
                     text::single_line(done.error().message())));
    return false;
  }
  return true;
}

}  // namespace

std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery) {
  if (migration_running) return 0;
  RunningFlag running;  // cleared on every way out, exceptions included

  const fs::path tracked = tracked_dir();
  if (!platform::exists_following_links(tracked)) return 0;
  remove_stray_repository(tracked);

  const auto ids = candidate_ids(tracked);
  if (!ids) return std::unexpected(TrackedError::io(ids.error()));

  std::size_t migrated = 0;
  for (const std::string& id : *ids) {
    if (migrate_agent(tracked, id, orphan_recovery)) ++migrated;
  }
  if (migrated > 0) warn(fmt::format("migrated {} agents to forked layout", migrated));
  return migrated;
}

}  // namespace qel
