#include "common/tracked/worktree.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/git/half_made_record.hpp"
#include "common/git/runner.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/text.hpp"
#include "common/platform/long_path.hpp"

#include "common/owlery/git_locks.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
#include "common/platform/names.hpp"
#include "common/sync/wiring.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree_link.hpp"
#include "common/tracked/worktree_records.hpp"
#include "common/tracked/worktree_start.hpp"
#include "common/git/limits.hpp"

namespace qel {

using detail::Prune;
using detail::check_home_fits_git;
using detail::WorktreeStart;
using detail::agents_dir_time;
using detail::check_id_case;
using detail::check_worktree_link;
using detail::choose_worktree_start;
using detail::has_worktree_record;
using detail::is_agent_id;
using detail::lock_store;
using detail::lock_store_shared;
using detail::met_half_made_worktree_record;
using detail::note_worktree_records_checked;
using detail::prune_worktrees;
using detail::run_git;
using detail::wire_origin;
using detail::worktree_records_may_be_stale;
using detail::worktree_started_note;

namespace {

using namespace std::chrono_literals;
constexpr auto kAddLimit = limits::kTreeStep;
// A second add after the first ran out of time, and taking away what a
// killed add made: the machine is slow right then.
constexpr auto kAddRetryLimit = *limits::next_larger(kAddLimit);
constexpr auto kUndoLimit = limits::kRemoteSetup;

// The locks a git of ours that died may leave in a present worktree's
// records and on its branch (git_locks.hpp has the rule).
void clear_stale_worktree_locks(const std::filesystem::path& store, std::string_view id) {
  for (const auto kind : {git_locks::Kind::Index, git_locks::Kind::WorktreeHead, git_locks::Kind::Branch}) {
    git_locks::clear_if_stale(store, kind, id);
  }
}

enum class AddAttempt { First, Fallback };

// Classifies a failed `worktree add`; nullopt means "try the fallback".
std::optional<TrackedError> add_failure(const std::filesystem::path& store, const GitRunError& error,
                                        AddAttempt attempt) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
    case GitRunError::Kind::Io:
      return TrackedError::from(error);
    case GitRunError::Kind::Timeout:
      return TrackedError::git_failed(attempt == AddAttempt::First ? "worktree add timed out"
                                                                   : "worktree add (fallback) timed out");
    case GitRunError::Kind::NonZero: {
      if (auto busy = git_locks::busy_lock_message(store, error.stderr_text())) return TrackedError::git_failed(*busy);
      if (attempt == AddAttempt::First) {
        const std::string lower = text::to_lower_ascii(error.stderr_text());
        if (lower.contains("already exists") || lower.contains("already used by worktree")) return std::nullopt;
      }
      return TrackedError::worktree_failed(error.stderr_text());
    }
  }
  return TrackedError::from(error);
}

// What a `worktree add` killed by its limit leaves: a record locked
// "initializing", a directory with a .git and part of the checkout.  That
// would pass for a whole worktree, and the next commit would record every
// file the checkout had not reached as deleted.  Everything in the
// directory came from the add (git adds only into an empty one), so all of
// it goes, and the record with it, and the lock on the new branch that the
// killed git held: the next add would fail on it at once.
void undo_killed_add(const std::filesystem::path& store, std::string_view id, const std::string& relative,
                     std::filesystem::file_time_type started) {
  const std::filesystem::path worktree = agent_worktree_dir(id);
  const bool made = !platform::empty_or_missing(worktree);
  (void)run_git({"-C", platform::path_text(store), "worktree", "remove", "--force", "--force", relative},
                std::nullopt, kUndoLimit);
  const auto removed = platform::remove_tree(worktree);
  if (made) {
    if (!removed) {
      platform::write_diagnostic_line(DiagnosticKind::Warning, fmt::format(
          "WARNING: cannot remove the half-made worktree at {}: {} (remove it by hand before the next commit)",
          git_path_text(worktree), removed.error().message()));
    } else {
      platform::write_diagnostic_line(DiagnosticKind::Repair, fmt::format(
          "tracked: removed the half-made worktree at {} (worktree add ran out of time)", git_path_text(worktree)));
    }
  }
  prune_worktrees(store, Prune::Always);
  git_locks::clear_left_by_killed_run(store, git_locks::Kind::Branch, id, started);
}

// When a run began, as the lock files it makes show it.  One second of
// slack: file times may be coarser than the clock.
std::filesystem::file_time_type run_start() {
  return std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
}

std::vector<std::string> add_command(const std::filesystem::path& store, const std::string& relative,
                                     const std::vector<std::string>& add_args) {
  std::vector<std::string> args{"-C", platform::path_text(store), "worktree", "add", relative};
  args.insert(args.end(), add_args.begin(), add_args.end());
  return args;
}

// After an add that ran out of time in a directory that was empty or
// missing: what it made is taken away and it runs once more under the next
// larger limit (a slow machine, not a broken store, is the likely cause);
// what a second time-out made is taken away too.  Under the store lock.
std::expected<std::string, GitRunError> add_again(const std::filesystem::path& store, std::string_view id,
                                                  const std::string& relative, const std::vector<std::string>& args,
                                                  std::filesystem::file_time_type first_started) {
  undo_killed_add(store, id, relative, first_started);
  const auto started = run_start();
  auto added = run_git(args, std::nullopt, kAddRetryLimit);
  if (!added && added.error().kind() == GitRunError::Kind::Timeout) undo_killed_add(store, id, relative, started);
  return added;
}

// One `worktree add`, under the store lock, with add_again after a time-out.
std::expected<std::string, GitRunError> run_add(const std::filesystem::path& store, std::string_view id,
                                                const std::string& relative, const std::vector<std::string>& add_args) {
  const auto args = add_command(store, relative, add_args);
  const bool fresh = platform::empty_or_missing(agent_worktree_dir(id));
  const auto started = run_start();
  auto added = run_git(args, std::nullopt, kAddLimit);
  if (added || added.error().kind() != GitRunError::Kind::Timeout || !fresh) return added;
  return add_again(store, id, relative, args, started);
}

std::expected<void, TrackedError> add_worktree(const std::filesystem::path& store, std::string_view id) {
  // Relative to the store, with forward slashes on every platform.
  const std::string relative = fmt::format("../{}/{}", "agents", id);
  const std::string branch = agent_branch(id);
  // Asked before any lock is taken: it may wait for the remote.
  const WorktreeStart start = choose_worktree_start(store, id);
  // The add makes or checks out the branch: a lock on it that a killed git
  // of ours left goes first.
  git_locks::clear_if_stale(store, git_locks::Kind::Branch, id);

  // A record of this very worktree whose directory is gone fails the add
  // ("missing but already registered"): it goes first.
  prune_worktrees(store, has_worktree_record(store, id) ? Prune::Always : Prune::IfRecordsMayBeStale);
  const bool records_clean = !worktree_records_may_be_stale(store);
  const auto first_args = add_command(store, relative, start.add_args);
  const bool fresh = platform::empty_or_missing(agent_worktree_dir(id));
  std::optional<std::expected<std::string, GitRunError>> first;
  auto started = run_start();
  {
    // Adds of other worktrees may run beside this one, each into its own
    // record and branch (one that meets another's record half made runs
    // again below); a prune or the store's creation may not.
    const auto shared = lock_store_shared();
    if (!shared) return std::unexpected(shared.error());
    first.emplace(run_git(first_args, std::nullopt, kAddLimit));
  }
  if (!*first) {
    // What follows a failed add takes away what it made, or prunes: with the
    // store lock held alone.
    const auto lock = lock_store();
    if (!lock) return std::unexpected(lock.error());
    // Adds run beside each other, so one may meet another's record half
    // made: it runs once more with the lock alone, when no add is under way.
    // What the first run made (at most the branch) sends this one to the
    // fallback.
    if (met_half_made_worktree_record(first->error())) {
      started = run_start();
      first.emplace(run_git(first_args, std::nullopt, kAddLimit));
    }
    if (!*first && first->error().kind() == GitRunError::Kind::Timeout && fresh) {
      first.emplace(add_again(store, id, relative, first_args, started));
    }
    if (!*first) {
      if (auto failed = add_failure(store, first->error(), AddAttempt::First)) return std::unexpected(*failed);
      // The branch survived its worktree: attach it again, history intact.
      prune_worktrees(store, Prune::Always);
      const auto fallback = run_add(store, id, relative, {branch});
      if (fallback) return {};
      return std::unexpected(*add_failure(store, fallback.error(), AddAttempt::Fallback));
    }
  }
  // The new directory is ours: the store still holds no stale record, and
  // the next request need not prune because of it.
  if (const auto seen = agents_dir_time(store); records_clean && seen) note_worktree_records_checked(store, *seen);
  if (const auto note = worktree_started_note(start, id, **first)) platform::write_diagnostic_line(DiagnosticKind::Repair, *note);
  return {};
}

// Where file names ignore case, an id that differs only in case from an
// existing agent would share that agent's worktree: its files would land
// among the other's.  The agent found is the one in the way: a worktree
// directory, else (when a worktree is to be made) a branch.  Only such
// systems call it; it is compiled everywhere so that every build checks it.
[[maybe_unused]] std::optional<std::string> agent_differing_in_case(std::string_view id) {
  const std::string folded = text::to_lower_ascii(id);
  const auto differs_in_case = [&](std::string_view other) {
    return other != id && text::to_lower_ascii(other) == folded;
  };
  // One lookup, not a listing of every agent: it finds the entry whatever
  // the case of its name, and tells that name.
  if (auto stored = platform::stored_name(agent_worktree_dir(id))) {
    if (differs_in_case(*stored)) return stored;
    if (*stored == id) return std::nullopt;
  }

  const auto branches = run_git({"-C", platform::path_text(seed_dir()), "for-each-ref", "--format=%(refname:lstrip=2)",
                                 "refs/heads/"},
                                std::nullopt, kAddLimit);
  if (!branches) return std::nullopt;  // the add that follows meets the same git
  const std::string prefix = agent_branch("");
  std::string_view rest = *branches;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view branch = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (branch.starts_with(prefix) && differs_in_case(branch.substr(prefix.size()))) {
      return std::string(branch.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_id(std::string_view id) { return is_agent_id(id); }

std::expected<void, TrackedError> detail::check_id_case(std::string_view id) {
  if constexpr (platform::kNamesIgnoreCase) {
    if (auto existing = agent_differing_in_case(id)) {
      return std::unexpected(TrackedError::id_clash(std::string(id), std::move(*existing)));
    }
  }
  return {};
}

std::expected<std::filesystem::path, TrackedError> ensure_worktree(std::string_view id) {
  // Nothing is built from an id before it is known to be a plain name.
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  if (auto fits = check_home_fits_git(id); !fits) return std::unexpected(fits.error());

  const auto store = init_tracked_store();
  if (!store) return std::unexpected(store.error());
  prune_worktrees(*store, Prune::IfRecordsMayBeStale);
  if (auto checked = check_id_case(id); !checked) return std::unexpected(checked.error());

  std::filesystem::path worktree = agent_worktree_dir(id);
  if (platform::exists_following_links(worktree / ".git")) {
    if (auto linked = check_worktree_link(id); !linked) return std::unexpected(linked.error());
    clear_stale_worktree_locks(*store, id);
  } else if (auto added = add_worktree(*store, id); !added) {
    return std::unexpected(added.error());
  }
  wire_origin(worktree);
  return worktree;
}

}  // namespace qel
