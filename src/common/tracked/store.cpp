#include "common/tracked/store.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "common/git/identity.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/home_fit.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/migration.hpp"
#include "common/tracked/worktree_records.hpp"
#include "common/git/limits.hpp"
#include "qel/worktree.hpp"

namespace qel {

using detail::Prune;
using detail::check_home_fits_git;
using detail::kBootstrapEmail;
using detail::kBootstrapName;
using detail::lock_file_error;
using detail::lock_store;
using detail::run_git;
using detail::run_git_retrying;
using detail::store_lock_path;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kCreateLimit = limits::kTreeStep;
constexpr auto kPruneLimit = limits::kLocalStep;
// The store lock is held for one creation at the most: eight steps of 2 s.
constexpr auto kStoreLockWait = limits::kStoreLockWait;
constexpr std::string_view kCreatingPrefix = "seed.creating-";

std::expected<std::string, TrackedError> create_step(const std::vector<std::string>& args,
                                                     std::optional<std::string_view> input = std::nullopt) {
  auto out = run_git(args, input, kCreateLimit);
  if (!out) return std::unexpected(TrackedError::from(out.error()));
  return std::move(*out);
}

// The seed commit's object, byte for byte: the empty tree, the bootstrap
// identity and the Unix epoch as both dates, so that every home computes the
// same commit id and two machines sharing a remote share one root.
std::string seed_commit_object(std::string_view tree) {
  const std::string who = fmt::format("{} <{}> 0 +0000", kBootstrapName, kBootstrapEmail);
  return fmt::format("tree {}\nauthor {}\ncommitter {}\n\ninit: tracked seed\n", tree, who, who);
}

// Runs the creation steps in `dir`, a directory of its own.
std::expected<void, TrackedError> create_store_in(const fs::path& dir) {
  const std::string where = platform::path_text(dir);
  // The steps after the init name the new repository itself: with -C, a
  // directory git did not take for one (an init that left nothing, a path
  // too long for it) would send them up to a repository around the home.
  const std::string git_dir = "--git-dir=" + where;
  const std::vector<std::vector<std::string>> setup = {
      // After "--" the path is never an option, whatever it begins with.
      {"init", "--bare", "--", where},
      {git_dir, "config", "gc.worktreePruneExpire", "never"},
      {git_dir, "config", "core.autocrlf", "false"},
      {git_dir, "config", "core.eol", "lf"},
  };
  for (const auto& args : setup) {
    if (auto done = create_step(args); !done) return std::unexpected(done.error());
  }
  const auto tree = create_step({git_dir, "hash-object", "-t", "tree", "-w", "--stdin"}, std::string_view{});
  if (!tree) return std::unexpected(tree.error());
  const auto seed = create_step({git_dir, "hash-object", "-t", "commit", "-w", "--stdin"}, seed_commit_object(*tree));
  if (!seed) return std::unexpected(seed.error());
  if (auto done = create_step({git_dir, "update-ref", "refs/heads/main", *seed}); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = create_step({git_dir, "symbolic-ref", "HEAD", "refs/heads/main"}); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

// A store is complete once main exists, loose or packed.
bool complete(const fs::path& store) {
  return platform::exists_following_links(store / "HEAD") &&
         (platform::exists_following_links(store / "refs" / "heads" / "main") ||
          platform::exists_following_links(store / "packed-refs"));
}

// What an earlier version left when a creation step failed after init: a
// HEAD, and no branch and no worktree at all.  Nothing in it can be anyone's
// work.
bool half_made(const fs::path& store) {
  return platform::exists_following_links(store / "HEAD") && !complete(store) &&
         platform::empty_or_missing(store / "refs" / "heads") && platform::empty_or_missing(store / "worktrees");
}

// Temporary directories of creations that were killed.  Called under the
// store lock, so no creation is running.
void remove_abandoned_creations(const fs::path& tracked) {
  const auto entries = platform::list_directory(tracked);
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    const auto name = platform::unicode_path_text(entry.path.filename());
    if (name && name->starts_with(kCreatingPrefix) && !platform::remove_tree(entry.path)) return;
  }
}

// Creates the store in a temporary sibling directory and renames it into
// place once every step has worked: a HEAD where the store belongs always
// means a complete store.
std::expected<void, TrackedError> create_store(const fs::path& store) {
  const fs::path tracked = store.parent_path();
  remove_abandoned_creations(tracked);
  // An empty directory, or what a failed creation of an earlier version
  // left, gives way to the new store.
  if (half_made(store) || platform::empty_or_missing(store)) {
    const auto removed = platform::remove_tree(store);
    if (!removed) return std::unexpected(TrackedError::io(removed.error()));
  }
  std::error_code error;

  static std::atomic<unsigned> counter{0};
  const fs::path building =
      tracked / fmt::format("{}{}-{}", kCreatingPrefix, process::current_process_id(), counter.fetch_add(1));
  fs::create_directories(platform::long_path(building), error);
  if (error) return std::unexpected(TrackedError::io(error));
  if (auto created = create_store_in(building); !created) {
    (void)platform::remove_tree(building);
    return created;
  }
  if (auto moved = platform::rename_replacing(building, store); !moved) {
    (void)platform::remove_tree(building);
    return std::unexpected(TrackedError::io(moved.error()));
  }
  return {};
}

// A wait that ran out tells nothing of the file; any other failure names it.
TrackedError store_lock_failure(std::error_code error) {
  return error == std::errc::timed_out ? TrackedError::io(error) : lock_file_error(store_lock_path(), error);
}

}  // namespace

std::expected<platform::FileLock, TrackedError> detail::lock_store() {
  auto lock = platform::FileLock::acquire(store_lock_path(), kStoreLockWait);
  if (!lock) return std::unexpected(store_lock_failure(lock.error()));
  return std::move(*lock);
}

std::expected<platform::FileLock, TrackedError> detail::lock_store_shared() {
  auto lock = platform::FileLock::acquire_shared(store_lock_path(), kStoreLockWait);
  if (!lock) return std::unexpected(store_lock_failure(lock.error()));
  return std::move(*lock);
}

void detail::prune_worktrees(const std::filesystem::path& store, Prune when) {
  const bool if_stale = when == Prune::IfRecordsMayBeStale;
  if (if_stale && !worktree_records_may_be_stale(store)) return;
  // A prune in the middle of another process's `worktree add` takes the
  // record that add is still writing: the store lock keeps them apart.
  const auto lock = lock_store();
  if (!lock) return;  // the outcome of a prune is not needed
  if (if_stale && !worktree_records_may_be_stale(store)) return;  // pruned meanwhile by another
  // Read first: a worktree removed while git walks the records shows as a
  // change at the next request.
  const auto seen = agents_dir_time(store);
  // The record of a worktree whose directory is gone makes adding that
  // worktree again fail ("missing but already registered"): a prune cut
  // short by a slow machine gets a second, longer run.  Any other failure
  // only leaves stale records, which only cost a later prune.
  const auto pruned = run_git_retrying({"-C", platform::path_text(store), "worktree", "prune"}, std::nullopt, kPruneLimit);
  if (pruned && seen) note_worktree_records_checked(store, *seen);
}

bool tracked_store_present() {
  // Joined, not made: asking must leave a home without a store as it was.
  const fs::path store = seed_dir_in(tracked_dir_in(resolved_home_dir()));
  return platform::exists_following_links(store / "HEAD") && !half_made(store);
}

std::expected<void, TrackedError> detail::check_home_fits_git(std::optional<std::string_view> id) {
  // The id names a directory: nothing is built from it before it is known
  // to be a plain name.
  if (id && !is_valid_id(*id)) return std::unexpected(TrackedError::invalid_id(std::string(*id)));
  const fs::path home = resolved_home_dir();
  const fs::path tracked = tracked_dir_in(home);
  const bool made = id ? platform::exists_following_links(tracked / "agents" / platform::path_from_text(*id) / ".git")
                       : tracked_store_present();
  if (made) return {};
  if (auto too_long = home_too_long_for_git(home, id)) return std::unexpected(TrackedError::stopped(std::move(*too_long)));
  return {};
}

std::expected<std::filesystem::path, TrackedError> init_tracked_store() {
  if (auto fits = check_home_fits_git(std::nullopt); !fits) return std::unexpected(fits.error());
  fs::path store = seed_dir();
  bool present = complete(store);
  if (!present) {
    // One creation at a time, in this process or another: the loser of a
    // race finds the winner's store.
    const auto lock = lock_store();
    if (!lock) return std::unexpected(lock.error());
    // A HEAD without main that has branches or worktrees is someone's
    // store, whatever happened to main: it is opened, never rebuilt.
    present = tracked_store_present();
    if (!present) {
      if (auto created = create_store(store); !created) return std::unexpected(created.error());
    }
  }
  if (present) prune_worktrees(store, Prune::IfRecordsMayBeStale);
  // The import warns of every agent it cannot import, and tries again at the
  // next opening; opening the store does not depend on it.
  (void)migrate_legacy_layout(/*orphan_recovery=*/present);
  return store;
}

}  // namespace qel
