/*
 * Captures a worktree's index as raw bytes and later tells whether the file still matches them.
 * The git directory is found without running git, and the snapshot keeps the index path so that
 * the later steps read the same file. Only listing the entries runs git, on a temporary copy,
 * which leaves the live index as it is.
 */
#include "common/tracked/index_snapshot.hpp"

#include <system_error>

#include "common/platform/directory.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/text.hpp"

namespace qel::detail {
namespace {

namespace fs = std::filesystem;

// The git directory of a worktree: its .git directory, or the one its .git
// file names ("gitdir: <dir>", relative to the worktree or absolute).
std::optional<fs::path> git_dir_of(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  std::error_code error;
  if (fs::is_directory(platform::long_path(dot_git), error)) return dot_git;
  const auto link = platform::read_file(dot_git);
  if (!link) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  const std::string_view line = text::trim(text::first_line(*link));
  if (!line.starts_with(kPrefix)) return std::nullopt;
  fs::path git_dir = platform::path_from_text(text::trim(line.substr(kPrefix.size())));
  // A relative link counts from the worktree, not from the process's current directory: "gitdir:
  // ../main/.git" in /w/a becomes /w/a/../main/.git.
  if (git_dir.is_relative()) git_dir = worktree / git_dir;
  return git_dir;
}

}  // namespace

std::optional<IndexSnapshot> take_index_snapshot(const fs::path& worktree) {
  const auto git_dir = git_dir_of(worktree);
  if (!git_dir) return std::nullopt;
  IndexSnapshot snapshot{.index = *git_dir / "index", .bytes = std::nullopt};
  // A missing index is a valid snapshot without bytes. Any other read error gives no snapshot, so
  // that an unreadable index is not taken for an absent one.
  auto bytes = platform::read_file(snapshot.index);
  if (bytes) {
    snapshot.bytes = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  return snapshot;
}

bool snapshot_unchanged(const IndexSnapshot& snapshot) {
  const auto now = platform::read_file(snapshot.index);
  // Absent before and absent now is unchanged; an index that exists but cannot be read counts as
  // changed.
  if (!now) return !snapshot.bytes && now.error() == std::errc::no_such_file_or_directory;
  return snapshot.bytes == *now;
}

std::expected<std::string, GitRunError> listed_snapshot(const WorktreeGit& git, const IndexSnapshot& snapshot,
                                                        std::chrono::milliseconds limit) {
  // No index: nothing was staged.
  if (!snapshot.bytes) return std::string();
  fs::path copy = snapshot.index;
  copy += ".qel-before";
  if (auto written = platform::write_file(copy, *snapshot.bytes); !written) {
    return std::unexpected(GitRunError::io(written.error()));
  }
  // The result is held until the copy is removed, so the removal also happens when git fails.
  auto listed = git.run({"ls-files", "--stage", "-z"}, limit, std::nullopt,
                        {{"GIT_INDEX_FILE", platform::path_text(copy)}});
  (void)platform::remove_tree(copy);
  return listed;
}

}  // namespace qel::detail
