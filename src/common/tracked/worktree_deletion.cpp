#include "common/tracked/worktree_deletion.hpp"

#include <fmt/format.h>

#include "common/platform/directory.hpp"
#include "common/platform/files.hpp"
#include "qel/home.hpp"

namespace qel::detail {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

std::expected<SeenEntry, std::string> seen(const platform::DirectoryEntry& entry) {
  SeenEntry found{.kind = entry.kind, .stamp = {}};
  if (entry.kind != EntryKind::regular) return found;
  const auto stamp = platform::file_stamp(entry.path);
  if (!stamp) {
    return std::unexpected(fmt::format("cannot read {}: {}", git_path_text(entry.path), stamp.error().message()));
  }
  found.stamp = *stamp;
  return found;
}

// The entries of `dir`, the worktree's own .git left out.
std::expected<std::vector<platform::DirectoryEntry>, std::string> entries_of(const fs::path& dir, bool top) {
  auto entries = platform::list_directory(dir);
  if (!entries) {
    return std::unexpected(fmt::format("cannot list {}: {}", git_path_text(dir), entries.error().message()));
  }
  if (top) {
    std::erase_if(*entries, [](const platform::DirectoryEntry& entry) { return entry.path.filename() == ".git"; });
  }
  return std::move(*entries);
}

std::expected<void, std::string> snapshot_below(const fs::path& dir, bool top, WorktreeSnapshot& snapshot) {
  const auto entries = entries_of(dir, top);
  if (!entries) return std::unexpected(entries.error());
  for (const platform::DirectoryEntry& entry : *entries) {
    const auto found = seen(entry);
    if (!found) return std::unexpected(found.error());
    snapshot.emplace(entry.path, *found);
    if (found->kind == EntryKind::directory) {
      if (auto below = snapshot_below(entry.path, false, snapshot); !below) return below;
    }
  }
  return {};
}

// Whether `entry` is as the snapshot saw it; always without one (forced).
std::expected<bool, std::string> as_seen(const platform::DirectoryEntry& entry, const WorktreeSnapshot* snapshot) {
  if (snapshot == nullptr) return true;
  const auto known = snapshot->find(entry.path);
  if (known == snapshot->end()) return false;
  const auto now = seen(entry);
  if (!now) return std::unexpected(now.error());
  return *now == known->second;
}

std::expected<Deleted, std::string> delete_below(const fs::path& dir, bool top, const WorktreeSnapshot* snapshot) {
  const auto entries = entries_of(dir, top);
  if (!entries) return std::unexpected(entries.error());
  for (const platform::DirectoryEntry& entry : *entries) {
    const auto unchanged = as_seen(entry, snapshot);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (!*unchanged) return Deleted::Changed;
    if (entry.kind == EntryKind::directory) {
      const auto below = delete_below(entry.path, false, snapshot);
      if (!below || *below == Deleted::Changed) return below;
    }
    if (auto gone = platform::remove_entry(entry.path, entry.kind); !gone) {
      // A directory that is not empty any more holds something new.
      if (entry.kind == EntryKind::directory && snapshot != nullptr) {
        if (const auto left = platform::list_directory(entry.path); left && !left->empty()) return Deleted::Changed;
      }
      return std::unexpected(fmt::format("cannot delete {}: {}", git_path_text(entry.path), gone.error().message()));
    }
  }
  return Deleted::Done;
}

// The .git file, then the directory: one written meanwhile keeps the
// directory, which then gets its .git back.
std::expected<Deleted, std::string> delete_dot_git_and_directory(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  const auto pointer = platform::read_file(dot_git);
  if (!pointer) {
    return std::unexpected(fmt::format("cannot read {}: {}", git_path_text(dot_git), pointer.error().message()));
  }
  if (auto gone = platform::remove_entry(dot_git, EntryKind::regular); !gone) {
    return std::unexpected(fmt::format("cannot delete {}: {}", git_path_text(dot_git), gone.error().message()));
  }
  const auto gone = platform::remove_entry(worktree, EntryKind::directory);
  if (gone) return Deleted::Done;
  const auto left = platform::list_directory(worktree);
  const bool changed = left && !left->empty();
  if (auto back = platform::write_file(dot_git, *pointer); !back) {
    return std::unexpected(fmt::format("cannot delete {} ({}), nor put its .git back: {}", git_path_text(worktree),
                                       changed ? "written meanwhile" : gone.error().message(), back.error().message()));
  }
  if (changed) return Deleted::Changed;
  return std::unexpected(fmt::format("cannot delete {}: {}", git_path_text(worktree), gone.error().message()));
}

}  // namespace

std::expected<WorktreeSnapshot, std::string> snapshot_worktree(const fs::path& worktree) {
  WorktreeSnapshot snapshot;
  if (auto read = snapshot_below(worktree, true, snapshot); !read) return std::unexpected(read.error());
  return snapshot;
}

std::expected<Deleted, std::string> delete_worktree_directory(const fs::path& worktree,
                                                              const WorktreeSnapshot* snapshot) {
  const auto files = delete_below(worktree, true, snapshot);
  if (!files || *files == Deleted::Changed) return files;
  return delete_dot_git_and_directory(worktree);
}

}  // namespace qel::detail
