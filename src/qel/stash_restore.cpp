#include "qel/stash_restore.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/git/identity.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/store.hpp"
#include "qel/git_query.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

// Paths with changes not committed: `status --porcelain -z` gives "XY path",
// and after a rename or copy the original path as a field of its own.
std::expected<std::set<std::string>, std::string> uncommitted_paths(const fs::path& worktree) {
  const auto status =
      git_in(worktree, {"--no-optional-locks", "status", "--porcelain", "-z", "--untracked-files=all"});
  if (!status) return std::unexpected(git_error_text(status.error()));
  std::set<std::string> paths;
  bool next_is_original = false;
  for (const std::string& field : split_fields(*status, '\0')) {
    if (field.empty()) continue;
    if (next_is_original) {
      paths.insert(field);
      next_is_original = false;
      continue;
    }
    // run_git trims the output's start, so the first "XY " may have lost a blank.
    const std::size_t blank = field.find(' ', 1);
    if (blank == std::string::npos) continue;
    paths.insert(field.substr(blank + 1));
    next_is_original = field[0] == 'R' || field[0] == 'C';
  }
  return paths;
}

std::vector<std::string> paths_of(const StashEntry& entry, bool untracked) {
  std::vector<std::string> paths;
  for (const auto& file : entry.files) {
    if (file.untracked == untracked) paths.push_back(file.path);
  }
  return paths;
}

std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// nullopt when the entry can go back without merging and without touching a
// file that has changes of its own; else why not.
std::optional<std::string> conflict(const fs::path& worktree, const StashEntry& entry) {
  const auto changed = uncommitted_paths(worktree);
  if (!changed) return "cannot read the worktree's status: " + changed.error();
  for (const auto& file : entry.files) {
    if (changed->contains(file.path)) return fmt::format("{} has changes not committed", file.path);
  }
  // --literal-pathspecs: the names are file names, never patterns.
  if (const auto tracked = paths_of(entry, false); !tracked.empty()) {
    const auto moved = git_in(worktree, with_paths({"--literal-pathspecs", "diff", "--name-only", "--no-renames",
                                                    entry.base, "HEAD"},
                                                   tracked));
    if (!moved) return "cannot compare with HEAD: " + git_error_text(moved.error());
    if (!moved->empty()) {
      return fmt::format("{} was changed by a commit since the entry was put aside",
                         split_fields(*moved, '\n').front());
    }
  }
  if (const auto untracked = paths_of(entry, true); !untracked.empty()) {
    const auto committed =
        git_in(worktree, with_paths({"--literal-pathspecs", "ls-tree", "-r", "--name-only", "HEAD"}, untracked));
    if (!committed) return "cannot compare with HEAD: " + git_error_text(committed.error());
    if (!committed->empty()) return fmt::format("{} is committed now", split_fields(*committed, '\n').front());
  }
  return std::nullopt;
}

// The k of stash@{k} that holds `commit` now: other agents' syncs add and
// drop entries, so positions read earlier may have moved.
std::optional<std::size_t> current_position(const fs::path& store, const std::string& commit) {
  const auto log = git_in(store, {"log", "--walk-reflogs", "--format=%H", "refs/stash"});
  if (!log) return std::nullopt;
  const auto commits = split_fields(*log, '\n');
  const auto found = std::ranges::find(commits, commit);
  if (found == commits.end()) return std::nullopt;
  return static_cast<std::size_t>(found - commits.begin());
}

// "Dropped stash@{0} (<commit>)": which commit the drop removed.
std::string dropped_commit(std::string_view output) {
  const std::size_t open = output.rfind('(');
  const std::size_t close = output.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(output.substr(open + 1, close - open - 1));
}

// git drops entries by position only.  Should another sync have added an
// entry between finding the position and dropping it, the entry dropped is
// that one: it is stored again (as the newest, with its message) and the
// drop is tried anew.
std::expected<void, std::string> drop_entry(const fs::path& store, const fs::path& worktree,
                                            const std::string& commit) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto position = current_position(store, commit);
    if (!position) return std::unexpected("the entry is no longer in the stash list");
    const auto dropped = git_in(worktree, {"stash", "drop", fmt::format("stash@{{{}}}", *position)});
    if (!dropped) return std::unexpected(git_error_text(dropped.error()));
    const std::string removed = dropped_commit(*dropped);
    if (removed == commit) return {};
    if (removed.empty()) return std::unexpected("git did not say which entry it dropped: " + *dropped);
    const auto message = git_in(store, {"log", "-1", "--format=%s", removed});
    auto store_again = bootstrap_identity_args();
    store_again.insert(store_again.end(), {"stash", "store", "-m", message.value_or("restored entry"), removed});
    if (auto stored = git_in(worktree, store_again); !stored) {
      return std::unexpected(fmt::format("dropped another entry ({}) by mistake and could not put it back: {}",
                                         removed, git_error_text(stored.error())));
    }
  }
  return std::unexpected("the stash list kept changing");
}

}  // namespace

std::expected<StashEntry, Failure> restore_stash_entry(const std::string& id, std::size_t index) {
  const std::string what = fmt::format("cannot restore stash entry {} of {}", index, id);
  if (!tracked_store_present()) return fail(what + ": no store");
  const fs::path store = seed_dir();
  const fs::path worktree = agent_worktree_dir(id);
  if (!platform::exists_following_links(worktree / ".git")) return fail(what + ": the agent has no worktree");

  // Only this agent's sync adds entries of this agent, under this lock: the
  // entries read below stay this agent's newest-first list while it is held.
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return fail(fmt::format("{}: {}", what, lock.error().message()));
  auto entries = read_stash_entries(store, id);
  if (!entries) return std::unexpected(entries.error());
  if (index >= entries->size()) {
    return fail(fmt::format("{}: the agent has {} stash entr{}", what, entries->size(),
                            entries->size() == 1 ? "y" : "ies"));
  }
  StashEntry entry = std::move((*entries)[index]);
  if (auto reason = conflict(worktree, entry)) {
    return fail(fmt::format("{}: {}; nothing changed (by hand: git -C {} stash apply {})", what, *reason,
                            git_path_text(worktree), entry.commit));
  }
  // By commit id, which no other entry's coming or going can shift.
  if (auto applied = git_in(worktree, {"stash", "apply", entry.commit}); !applied) {
    return fail(fmt::format("{}: git stash apply failed: {}", what, git_error_text(applied.error())));
  }
  if (auto dropped = drop_entry(store, worktree, entry.commit); !dropped) {
    return fail(fmt::format("restored stash entry {} of {} but cannot drop it: {}", index, id, dropped.error()));
  }
  return entry;
}

}  // namespace qel::cli
