#include "common/tracked/worktree_link.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/text.hpp"

namespace qel::detail {
namespace {

namespace fs = std::filesystem;

// The path a link file names, read as git reads it: `prefix`, then the
// path, line ends dropped; a relative path is taken from `base`.
std::optional<fs::path> linked_path(const fs::path& file, const fs::path& base, std::string_view prefix) {
  const auto bytes = platform::read_file(file);
  if (!bytes) return std::nullopt;
  std::string_view text = text::trim_end(*bytes);
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.empty() || text.contains('\n')) return std::nullopt;
  fs::path path = platform::path_from_text(text);
  if (path.is_relative()) path = base / path;
  if (!path.has_filename()) path = path.parent_path();  // a separator at the end
  return path;
}

// Why the .git file is not the store's link, for the message: what it
// leads to instead of the record `expected`.
std::string why_not_linked(const fs::path& dot_git, const std::optional<fs::path>& named, const fs::path& expected) {
  const std::string file = git_path_text(dot_git);
  const std::string record = git_path_text(expected);
  if (named && platform::same_entry(*named, expected)) {
    return fmt::format("{} leads to the store's record {}, but the record names another worktree or is gone", file,
                       record);
  }
  if (named) return fmt::format("{} leads to {}, not to the store's record {}", file, git_path_text(*named), record);
  std::error_code error;
  if (fs::is_directory(platform::long_path(dot_git), error)) {
    return fmt::format("{} is a repository of its own, not a link to the store's record {}", file, record);
  }
  return fmt::format("{} names no git directory, not the store's record {}", file, record);
}

}  // namespace

std::expected<void, TrackedError> check_worktree_link(std::string_view id) {
  const fs::path tracked = tracked_dir_in(resolved_home_dir());
  const fs::path store = seed_dir_in(tracked);
  const fs::path worktree = tracked / "agents" / platform::path_from_text(id);
  const fs::path dot_git = worktree / ".git";

  const auto named = linked_path(dot_git, worktree, "gitdir: ");
  if (named) {
    // A record is a directory of <store>/worktrees (its name may differ from
    // the id), and its gitdir file names the worktree it belongs to.
    const auto record = platform::resolve_links(*named);
    if (record && platform::same_entry(record->parent_path(), store / "worktrees")) {
      const auto back = linked_path(*record / "gitdir", *record, "");
      if (back && platform::same_entry(*back, dot_git)) return {};
    }
  }
  const fs::path expected = store / "worktrees" / platform::path_from_text(id);
  return std::unexpected(TrackedError::stopped(fmt::format(
      "the worktree of agent {} is not the store's: {}; no git was run in it (if the directory is the agent's, "
      "write \"gitdir: {}\" into {}; if not, move the directory away and the next commit makes a fresh worktree)",
      text::debug_quote(id), why_not_linked(dot_git, named, expected), git_path_text(expected),
      git_path_text(dot_git))));
}

}  // namespace qel::detail
