// Putting one entry the sync set aside back into its agent's worktree.
#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/stash_apply_undo.hpp"
#include "common/tracked/stash_drop.hpp"
#include "common/tracked/stash_list.hpp"
#include "common/tracked/stash_put_back.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked/worktree_link.hpp"
#include "qel/stash.hpp"

namespace qel {

using detail::check_agent_id;
using detail::check_worktree_link;
using detail::git_in;
using detail::read_agent_stash_entry;
using detail::store_as_found;

namespace {

namespace fs = std::filesystem;

// How many blank-separated fields stand before the path in a record of
// `git status --porcelain=v2`; nullopt for a kind this reader does not know.
std::optional<std::size_t> fields_before_path(char kind) {
  switch (kind) {
    case '1': return 8;   // 1 XY sub mH mI mW hH hI path
    case '2': return 9;   // 2 XY sub mH mI mW hH hI Xscore path, then the original path
    case 'u': return 10;  // u XY sub m1 m2 m3 mW h1 h2 h3 path
    case '?':             // ? path
    case '!': return 1;   // ! path
    default: return std::nullopt;
  }
}

// A path with changes not committed; `untracked` when git does not track
// it (untracked or ignored), so that moving it away leaves nothing behind.
struct ChangedPath {
  std::string path;
  bool untracked = false;
};

// Paths with changes not committed, staged or not, untracked or ignored.
// Porcelain v2 with -z: every record starts with its kind and has a fixed
// count of fields before the path, so neither a name nor a status column of
// blanks can shift it; a rename or copy has its original path as the next
// record.  Records never start with white space, which run_git trims.
std::expected<std::vector<ChangedPath>, std::string> uncommitted_paths(const fs::path& worktree) {
  const auto status = git_in(worktree, {"--no-optional-locks", "status", "--porcelain=v2", "-z",
                                        "--untracked-files=all", "--ignored=matching"});
  if (!status) return std::unexpected(status.error().message());
  const auto records = text::split_fields(*status, '\0');
  std::vector<ChangedPath> paths;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::string_view record = records[k];
    if (record.empty()) continue;  // after the last record's NUL
    const auto before = fields_before_path(record[0]);
    std::size_t at = 0;
    for (std::size_t field = 0; before && field < *before && at != std::string_view::npos; ++field) {
      at = record.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (!before || at == std::string_view::npos || at == record.size()) {
      return std::unexpected("git status gave a record this command cannot read: " + text::debug_quote(record));
    }
    paths.push_back({std::string(record.substr(at)), record[0] == '?' || record[0] == '!'});
    if (record[0] == '2') {
      if (++k == records.size()) return std::unexpected("git status gave a rename without its original path");
      paths.push_back({records[k], false});
    }
  }
  return paths;
}

// Whether writing `entry_path` touches `changed`: the same path, or one
// inside the other (an ignored directory "dir/" shows with its slash).
bool touches(std::string_view entry_path, std::string_view changed) {
  if (changed.ends_with('/')) changed.remove_suffix(1);
  const auto inside = [](std::string_view path, std::string_view dir) {
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
  };
  return entry_path == changed || inside(entry_path, changed) || inside(changed, entry_path);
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

// Why the entry cannot go back as it is, and what lets it: moving the
// thing in the way (then the restore goes through), or merging by hand.
struct Blocked {
  enum class Fix { MoveAway, UnstageThenMoveAway, CommitThenMerge, MergeByHand, MoveThenMerge, RetryLater };
  std::string reason;
  Fix fix;
  std::string path;  // the path the fix names
};

// nullopt when the entry can go back without merging and without touching a
// file that has changes of its own; else why not.
std::optional<Blocked> conflict(const fs::path& worktree, const StashEntry& entry) {
  using Fix = Blocked::Fix;
  const auto changed = uncommitted_paths(worktree);
  if (!changed) return Blocked{"cannot read the worktree's status: " + changed.error(), Fix::RetryLater, {}};
  for (const auto& file : entry.files) {
    for (const auto& [path, untracked] : *changed) {
      if (!touches(file.path, path)) continue;
      // What is moved away or committed: the entry's path, or the one in
      // the worktree when that is the shorter (a folder holding the file).
      std::string named = path.size() < file.path.size() ? path : file.path;
      if (named.ends_with('/')) named.pop_back();
      const Fix fix = untracked      ? Fix::MoveAway
                      : file.untracked ? Fix::UnstageThenMoveAway
                                       : Fix::CommitThenMerge;
      return Blocked{fmt::format("{} has changes not committed", path), fix, std::move(named)};
    }
  }
  // What git status does not show: an empty folder where a file goes.
  if (auto blocked = detail::path_in_the_way(worktree, entry)) return Blocked{*blocked, Fix::MoveAway, {}};
  // --literal-pathspecs: the names are file names, never patterns.
  if (const auto tracked = paths_of(entry, false); !tracked.empty()) {
    const auto moved = git_in(worktree, with_paths({"--literal-pathspecs", "diff", "--name-only", "--no-renames",
                                                    entry.base, "HEAD"},
                                                   tracked));
    if (!moved) return Blocked{"cannot compare with HEAD: " + moved.error().message(), Fix::RetryLater, {}};
    if (!moved->empty()) {
      const std::string path = text::split_fields(*moved, '\n').front();
      return Blocked{fmt::format("{} was changed by a commit since the entry was put aside", path), Fix::MergeByHand,
                     path};
    }
  }
  if (const auto untracked = paths_of(entry, true); !untracked.empty()) {
    const auto committed =
        git_in(worktree, with_paths({"--literal-pathspecs", "ls-tree", "-r", "--name-only", "HEAD"}, untracked));
    if (!committed) return Blocked{"cannot compare with HEAD: " + committed.error().message(), Fix::RetryLater, {}};
    if (!committed->empty()) {
      const std::string path = text::split_fields(*committed, '\n').front();
      return Blocked{fmt::format("{} is committed now", path), Fix::MoveThenMerge, path};
    }
  }
  return std::nullopt;
}

// By hand, the entry is applied by its commit and then dropped by qel: git's
// own `stash drop` takes the newest entry of the list every agent shares.
std::string by_hand_text(const fs::path& worktree, const StashEntry& entry) {
  return fmt::format("git -C {} stash apply {}, then: qel stash drop {} {}", git_path_text(worktree), entry.commit,
                     entry.agent, entry.index);
}

// The refusal's next steps, each one that works from where it leaves things.
std::string next_steps(const Blocked& blocked, const fs::path& worktree, const StashEntry& entry) {
  const std::string again = fmt::format("qel stash restore {} {}", entry.agent, entry.index);
  switch (blocked.fix) {
    case Blocked::Fix::MoveAway:
      return fmt::format("move {} away, then run this again: {}", blocked.path.empty() ? "that" : blocked.path, again);
    case Blocked::Fix::UnstageThenMoveAway:
      return fmt::format("take {0} out of the index (git -C {1} rm -q --cached -- {0}) and move it away, then run "
                         "this again: {2}",
                         blocked.path, git_path_text(worktree), again);
    case Blocked::Fix::CommitThenMerge:
      return fmt::format("commit {}, then merge the entry in by hand: {}", blocked.path, by_hand_text(worktree, entry));
    case Blocked::Fix::MergeByHand:
      return "merge the entry in by hand: " + by_hand_text(worktree, entry);
    case Blocked::Fix::MoveThenMerge:
      return fmt::format("move {} away (its committed version stays in HEAD), then apply the entry by hand: {}",
                         blocked.path, by_hand_text(worktree, entry));
    case Blocked::Fix::RetryLater:
      break;
  }
  return "run this again once git can read the worktree: " + again;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// An apply that failed part-way, once what it wrote was taken back: what is
// as it was, what could not be taken back, and that the entry stays.
std::string apply_failed_text(std::string_view what, std::string_view why, const std::vector<std::string>& left,
                              const fs::path& worktree, const StashEntry& entry) {
  const std::string by_hand = by_hand_text(worktree, entry);
  if (left.empty()) {
    return fmt::format("{}: git stash apply failed: {}; it was undone: {} as they were and the entry still in the "
                       "stash; remove the cause, then run this restore again (by hand: {})",
                       what, why, joined(detail::entry_paths(entry)), by_hand);
  }
  return fmt::format("{}: git stash apply failed: {}; could not undo it for {}; the entry's other files as they were "
                     "and the entry still in the stash; put those back with git, then run this restore again (by "
                     "hand: {})",
                     what, why, joined(left), by_hand);
}

}  // namespace

namespace detail {

std::expected<void, std::string> put_back_sync_stash(std::string_view id, const fs::path& worktree,
                                                     const SyncReport& report) {
  StashEntry entry;
  entry.agent = std::string(id);
  entry.commit = report.stash_commit;
  for (const StashedPath& path : report.stashed) entry.files.push_back({path.path, path.untracked});
  const auto base = git_in(worktree, {"rev-parse", "--verify", "-q", entry.commit + "^1"});
  if (!base) return std::unexpected("cannot read the entry: " + base.error().message());
  entry.base = *base;
  if (auto blocked = conflict(worktree, entry)) return std::unexpected(std::move(blocked->reason));
  const auto before = note_before_apply(worktree, entry);
  if (!before) return std::unexpected(before.error());
  if (auto applied = git_in(worktree, {"stash", "apply", entry.commit}); !applied) {
    const auto left = take_back(worktree, *before);
    return std::unexpected(fmt::format("git stash apply failed: {}{}", applied.error().message(),
                                       left.empty() ? "" : "; could not undo it for " + joined(left)));
  }
  if (auto dropped = drop_stash_commit(store_as_found(), worktree, entry.commit); !dropped) {
    // The files are back; only the entry, a copy of them now, is left over.
    return std::unexpected("put back, but cannot drop the entry: " + dropped.error());
  }
  return {};
}

}  // namespace detail

std::expected<StashEntry, TrackedError> restore_stash_entry(std::string_view id, std::size_t index) {
  if (auto checked = check_agent_id(id); !checked) return std::unexpected(checked.error());
  const std::string what = fmt::format("cannot restore stash entry {} of {}", index, id);
  const auto stop = [](std::string sentence) { return std::unexpected(TrackedError::stopped(std::move(sentence))); };
  const fs::path worktree = agent_worktree_dir(id);
  if (!platform::exists_following_links(worktree / ".git")) return stop(what + ": the agent has no worktree");
  if (auto linked = check_worktree_link(id); !linked) {
    return stop(fmt::format("{}: {}", what, linked.error().message()));
  }

  // Only this agent's sync adds entries of this agent, under this lock: the
  // entries read below stay this agent's newest-first list while it is held.
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return stop(fmt::format("{}: {}", what, lock.error().message()));
  const fs::path store = store_as_found();
  auto read = read_agent_stash_entry(store, id, index, what);
  if (!read) return std::unexpected(read.error());
  StashEntry entry = std::move(*read);
  if (auto blocked = conflict(worktree, entry)) {
    return stop(fmt::format("{}: {}; nothing changed; {}", what, blocked->reason, next_steps(*blocked, worktree, entry)));
  }
  const auto before = detail::note_before_apply(worktree, entry);
  if (!before) return stop(fmt::format("{}: {}; nothing changed", what, before.error()));
  // By commit id, which no other entry's coming or going can shift.
  if (auto applied = git_in(worktree, {"stash", "apply", entry.commit}); !applied) {
    return stop(apply_failed_text(what, applied.error().message(), detail::take_back(worktree, *before), worktree,
                                  entry));
  }
  if (auto dropped = detail::drop_stash_commit(store, worktree, entry.commit); !dropped) {
    return stop(fmt::format("restored stash entry {} of {} but cannot drop it: {}", index, id, dropped.error()));
  }
  return entry;
}

}  // namespace qel
