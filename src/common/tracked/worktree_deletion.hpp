#pragma once
// Deleting a worktree's directory for its removal: what goes is what a
// snapshot taken before the last check saw, nothing that came after it, and
// its .git goes last, so that a stop leaves a worktree git still knows.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/platform/directory.hpp"

namespace qel::detail {

// What one entry was when the snapshot was taken: a link or directory by its
// kind only, a file also by its stamp (size and last change time).
struct SeenEntry {
  platform::EntryKind kind = platform::EntryKind::regular;
  platform::FileStamp stamp;
  friend bool operator==(const SeenEntry&, const SeenEntry&) = default;
};

// Every entry of a worktree but its .git, by path.
using WorktreeSnapshot = std::map<std::filesystem::path, SeenEntry>;

// snapshot_worktree reads what the worktree holds; an error text when a
// part of it cannot be read.
[[nodiscard]] std::expected<WorktreeSnapshot, std::string> snapshot_worktree(const std::filesystem::path& worktree);

enum class Deleted { Done, Changed };

// delete_worktree_directory deletes everything in the worktree, deepest
// entries first, then its .git and the directory itself.  With a snapshot,
// an entry it does not hold as it is now (written, changed or added since)
// stops it, Changed.  The first entry that cannot be deleted stops it with
// an error text naming it.  What was deleted before a stop stays deleted,
// but the .git is put back: the worktree stays one, its record untouched
// (git's worktree remove takes the record away after the directory).
[[nodiscard]] std::expected<Deleted, std::string> delete_worktree_directory(const std::filesystem::path& worktree,
                                                                            const WorktreeSnapshot* snapshot);

}  // namespace qel::detail
