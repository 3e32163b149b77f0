#include "common/sync/wiring.hpp"

#include <chrono>

#include "common/git/runner.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/text.hpp"
#include "common/git/limits.hpp"

namespace qel::detail {

using detail::run_git;
using detail::store_lock_path;

namespace {

using namespace std::chrono_literals;
constexpr auto kRemoteLimit = limits::kRemoteSetup;

bool lists_origin(std::string_view remotes) {
  while (!remotes.empty()) {
    const std::size_t end = remotes.find('\n');
    const std::string_view line = remotes.substr(0, end);
    if (text::trim(line) == "origin") return true;
    if (end == std::string_view::npos) break;
    remotes.remove_prefix(end + 1);
  }
  return false;
}

// The file git keeps a worktree's remotes in: <worktree>/.git/config, or
// for a linked worktree (a .git file "gitdir: <dir>") the config of the
// repository that <dir>/commondir names; a bare repository (the store) has
// no .git, and its own config.  Empty when it cannot be told.
std::filesystem::path config_file_of(const std::filesystem::path& worktree) {
  const auto dot_git = worktree / ".git";
  std::error_code error;
  if (std::filesystem::is_directory(platform::long_path(dot_git), error)) return dot_git / "config";
  const auto link = platform::read_file(dot_git);
  if (!link) return platform::exists_following_links(dot_git) ? std::filesystem::path{} : worktree / "config";
  constexpr std::string_view kPrefix = "gitdir:";
  const std::string_view line = text::trim(text::first_line(*link));
  if (!line.starts_with(kPrefix)) return {};
  std::filesystem::path git_dir = platform::path_from_text(text::trim(line.substr(kPrefix.size())));
  if (git_dir.is_relative()) git_dir = worktree / git_dir;
  const auto common = platform::read_file(git_dir / "commondir");
  if (!common) return git_dir / "config";
  std::filesystem::path common_dir = platform::path_from_text(text::trim(text::first_line(*common)));
  if (common_dir.is_relative()) common_dir = git_dir / common_dir;
  return common_dir / "config";
}

// Whether the worktree's config file holds the section git writes for a
// remote named "origin" with a key in it (git lists no remote for a section
// left empty by unsetting its keys).  Only a yes is taken as is: a no
// (another spelling, an included file, a file that cannot be read) is
// asked of git.
bool config_names_origin(const std::filesystem::path& worktree) {
  const auto config = config_file_of(worktree);
  if (config.empty()) return false;
  const auto content = platform::read_file(config);
  if (!content) return false;
  bool in_origin = false;
  for (const std::string& field : text::split_fields(*content, '\n')) {
    const std::string_view line = text::trim(field);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      in_origin = line == "[remote \"origin\"]";
    } else if (in_origin) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool names_origin(const std::filesystem::path& repository) { return config_names_origin(repository); }

void wire_origin(const std::filesystem::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;

  // Every commit comes here: once origin is there, its section in the
  // config file says so without a git run.
  if (config_names_origin(worktree)) return;  // kept, whatever its URL
  const std::string dir = platform::path_text(worktree);
  const auto remotes = run_git({"-C", dir, "remote"}, std::nullopt, kRemoteLimit);
  if (remotes && lists_origin(*remotes)) return;  // an existing origin is kept, whatever its URL

  // The store's configuration is written under the store lock (shared: no
  // prune or creation meanwhile), after a lock on it that a killed git of
  // ours left is gone.
  git_locks::clear_if_stale(seed_dir_in(tracked_dir_in(resolved_home_dir())), git_locks::Kind::Config);
  const auto lock = platform::FileLock::acquire_shared(store_lock_path(), limits::kStoreLockWait);
  if (!lock) return;  // as a failed add: the fetch records it
  // The URL comes from a file: "--" keeps one that begins with '-' from
  // being taken as an option.
  // A failed add shows at the sync's fetch, which then has no origin and
  // records that failure.
  (void)run_git({"-C", dir, "remote", "add", "--", "origin", *settings.remote_url}, std::nullopt, kRemoteLimit);
}

}  // namespace qel::detail
