// The user's own acts on the sync's remote: checking a URL, moving origin
// (syncing every agent at once is in sync_all.cpp).
#include "qel/sync_remote.hpp"

#include "common/git/limits.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/error.hpp"
#include "common/tracked/store.hpp"
#include "qel/home.hpp"

namespace qel {

using detail::lock_store;
using detail::run_git;

std::expected<void, TrackedError> check_sync_remote(std::string_view url) {
  // "--" keeps a URL that begins with '-' from being read as an option.
  const auto listed =
      run_git({"ls-remote", "--heads", "--", std::string(url)}, std::nullopt, limits::kRemoteStep);
  if (!listed) return std::unexpected(TrackedError::from(listed.error()));
  return {};
}

std::expected<void, TrackedError> set_sync_remote_url(std::string_view url) {
  if (auto saved = update_sync_settings([&](SyncSettings& settings) { settings.remote_url = std::string(url); });
      !saved) {
    return std::unexpected(TrackedError::io(saved.error()));
  }
  // Every worktree reads origin from the store's configuration.
  const std::string store = platform::path_text(seed_dir());
  if (!platform::exists_following_links(seed_dir())) return {};  // no store yet: the first worktree wires it
  // Alone with the store's configuration: no git of ours writes it
  // meanwhile, and a lock on it that a killed one left goes first.
  const auto lock = lock_store();
  if (!lock) return std::unexpected(lock.error());
  git_locks::clear_if_stale(seed_dir(), git_locks::Kind::Config);
  const auto moved =
      run_git({"-C", store, "remote", "set-url", "--", "origin", std::string(url)}, std::nullopt, limits::kRemoteSetup);
  if (moved) return {};
  const auto added =
      run_git({"-C", store, "remote", "add", "--", "origin", std::string(url)}, std::nullopt, limits::kRemoteSetup);
  if (!added) return std::unexpected(TrackedError::from(moved.error()));
  return {};
}

}  // namespace qel
