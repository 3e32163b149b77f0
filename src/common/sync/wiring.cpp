#include "common/sync/wiring.hpp"

#include <chrono>

#include "common/git/runner.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/git/limits.hpp"

namespace qel {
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

}  // namespace

void wire_origin(const std::filesystem::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;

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

}  // namespace qel
