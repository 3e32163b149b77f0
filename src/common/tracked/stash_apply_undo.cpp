/*
 * Finds what would block a stash entry's files, notes the state of their paths, and puts that
 * state back after a failed apply. The note has to be taken before the apply runs, since the undo
 * works only from its lists: paths to reset, files to check out from HEAD, files to remove and
 * folders to remove. Git handles the index and HEAD's files, while plain file removal handles the
 * rest.
 */
#include "common/tracked/stash_apply_undo.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/git_query.hpp"

namespace qel::detail {
namespace {

namespace fs = std::filesystem;

// Looks at the path itself, not at what a link leads to, so a link to a directory is not taken for
// a directory.
fs::file_type type_of(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(platform::long_path(path), error).type();  // not_found when it cannot be read
}

bool present(const fs::path& path) {
  const fs::file_type type = type_of(path);
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

// "a/b/c.md" gives "a", "a/b".
std::vector<std::string> folders_of(const std::string& path) {
  std::vector<std::string> folders;
  // Only text before a slash is added, so the file name itself is left out and a top-level file
  // gives no folders.
  for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    folders.push_back(path.substr(0, at));
  }
  return folders;
}

// The -- keeps a path that starts with a dash from being read as an option.
std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

}  // namespace

std::vector<std::string> entry_paths(const StashEntry& entry) {
  std::vector<std::string> paths;
  for (const StashFile& file : entry.files) paths.push_back(file.path);
  return paths;
}

// Reports the first obstacle only, trying outer folders first: with a file at a, the entry path
// a/b/c.md gives "a is in the way". A plain file at the entry's own path is not reported.
std::optional<std::string> path_in_the_way(const fs::path& worktree, const StashEntry& entry) {
  for (const StashFile& file : entry.files) {
    for (const std::string& folder : folders_of(file.path)) {
      const fs::file_type type = type_of(worktree / platform::path_from_text(folder));
      if (type != fs::file_type::not_found && type != fs::file_type::none && type != fs::file_type::directory) {
        return fmt::format("{} is in the way of {}: the entry needs a folder there", folder, file.path);
      }
    }
    if (type_of(worktree / platform::path_from_text(file.path)) == fs::file_type::directory) {
      return fmt::format("{} is a folder in the worktree, where the entry has a file", file.path);
    }
  }
  return std::nullopt;
}

std::expected<BeforeApply, std::string> note_before_apply(const fs::path& worktree, const StashEntry& entry) {
  BeforeApply before;
  std::set<std::string> made_dirs;
  before.paths = entry_paths(entry);
  for (const StashFile& file : entry.files) {
    if (!present(worktree / platform::path_from_text(file.path))) before.absent.push_back(file.path);
    for (const std::string& folder : folders_of(file.path)) {
      if (!present(worktree / platform::path_from_text(folder))) made_dirs.insert(folder);
    }
  }
  // Longer first: a folder goes before the folder that holds it.
  before.made_dirs.assign(made_dirs.begin(), made_dirs.end());
  // A parent's path is always shorter than its child's, so a/b (3 characters) comes before a (1).
  std::ranges::sort(before.made_dirs, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  // Without paths, ls-tree would list all of HEAD.
  if (before.paths.empty()) return before;
  const auto listed = git_in(worktree, with_paths({"--literal-pathspecs", "ls-tree", "-r", "-z", "--name-only", "HEAD"},
                                                  before.paths));
  if (!listed) return std::unexpected("cannot read HEAD's files: " + listed.error().message());
  // With -z each name ends in a NUL and is not quoted; the empty piece after the last one is
  // dropped.
  for (std::string& path : text::split_fields(*listed, '\0')) {
    if (!path.empty()) before.in_head.push_back(std::move(path));
  }
  return before;
}

// A step that fails is noted and the later ones still run, so as much as possible is taken back.
std::vector<std::string> take_back(const fs::path& worktree, const BeforeApply& before) {
  std::vector<std::string> left;
  // Without this, a reset with no paths would reset the whole index.
  if (before.paths.empty()) return left;
  // The index first (a path HEAD lacks leaves it), then HEAD's files.
  if (auto reset = git_in(worktree, with_paths({"--literal-pathspecs", "reset", "-q", "HEAD"}, before.paths)); !reset) {
    left.push_back("the index (" + reset.error().message() + ")");
  }
  if (!before.in_head.empty()) {
    if (auto checked_out = git_in(worktree, with_paths({"--literal-pathspecs", "checkout", "HEAD"}, before.in_head));
        !checked_out) {
      // One git run covers all these paths, so its failure is reported for each of them.
      for (const std::string& path : before.in_head) {
        left.push_back(fmt::format("{} ({})", path, checked_out.error().message()));
      }
    }
  }
  // Comes after the checkout, so a file HEAD holds but the worktree lacked ends up absent again.
  // Removing a file the apply never wrote is no error.
  for (const std::string& path : before.absent) {
    std::error_code error;
    fs::remove(platform::long_path(worktree / platform::path_from_text(path)), error);
    if (error) left.push_back(fmt::format("{} ({})", path, error.message()));
  }
  for (const std::string& folder : before.made_dirs) {
    const fs::path dir = worktree / platform::path_from_text(folder);
    // Skips a folder the apply never made. One that still holds something fails to be removed and
    // is reported.
    if (type_of(dir) != fs::file_type::directory) continue;
    std::error_code error;
    fs::remove(platform::long_path(dir), error);  // only when empty
    if (error) left.push_back(fmt::format("folder {} ({})", folder, error.message()));
  }
  return left;
}

}  // namespace qel::detail
