// Putting one entry the sync set aside back into its agent's worktree.
#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/git/identity.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/stash_apply_undo.hpp"
#include "common/tracked/stash_list.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked/worktree_link.hpp"
#include "qel/stash.hpp"

namespace qel {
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

// Paths with changes not committed, staged or not, untracked or ignored.
// Porcelain v2 with -z: every record starts with its kind and has a fixed
// count of fields before the path, so neither a name nor a status column of
// blanks can shift it; a rename or copy has its original path as the next
// record.  Records never start with white space, which run_git trims.
std::expected<std::vector<std::string>, std::string> uncommitted_paths(const fs::path& worktree) {
  const auto status = git_in(worktree, {"--no-optional-locks", "status", "--porcelain=v2", "-z",
                                        "--untracked-files=all", "--ignored=matching"});
  if (!status) return std::unexpected(status.error().message());
  const auto records = text::split_fields(*status, '\0');
  std::vector<std::string> paths;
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
    paths.emplace_back(record.substr(at));
    if (record[0] == '2') {
      if (++k == records.size()) return std::unexpected("git status gave a rename without its original path");
      paths.push_back(records[k]);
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

// nullopt when the entry can go back without merging and without touching a
// file that has changes of its own; else why not.
std::optional<std::string> conflict(const fs::path& worktree, const StashEntry& entry) {
  const auto changed = uncommitted_paths(worktree);
  if (!changed) return "cannot read the worktree's status: " + changed.error();
  for (const auto& file : entry.files) {
    for (const auto& path : *changed) {
      if (touches(file.path, path)) return fmt::format("{} has changes not committed", path);
    }
  }
  // What git status does not show: an empty folder where a file goes.
  if (auto blocked = detail::path_in_the_way(worktree, entry)) return blocked;
  // --literal-pathspecs: the names are file names, never patterns.
  if (const auto tracked = paths_of(entry, false); !tracked.empty()) {
    const auto moved = git_in(worktree, with_paths({"--literal-pathspecs", "diff", "--name-only", "--no-renames",
                                                    entry.base, "HEAD"},
                                                   tracked));
    if (!moved) return "cannot compare with HEAD: " + moved.error().message();
    if (!moved->empty()) {
      return fmt::format("{} was changed by a commit since the entry was put aside",
                         text::split_fields(*moved, '\n').front());
    }
  }
  if (const auto untracked = paths_of(entry, true); !untracked.empty()) {
    const auto committed =
        git_in(worktree, with_paths({"--literal-pathspecs", "ls-tree", "-r", "--name-only", "HEAD"}, untracked));
    if (!committed) return "cannot compare with HEAD: " + committed.error().message();
    if (!committed->empty()) return fmt::format("{} is committed now", text::split_fields(*committed, '\n').front());
  }
  return std::nullopt;
}

// The k of stash@{k} that holds `commit` now: other agents' syncs add and
// drop entries, so positions read earlier may have moved.
std::optional<std::size_t> current_position(const fs::path& store, const std::string& commit) {
  const auto log = git_in(store, {"log", "--walk-reflogs", "--format=%H", "refs/stash"});
  if (!log) return std::nullopt;
  const auto commits = text::split_fields(*log, '\n');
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
    if (!dropped) return std::unexpected(dropped.error().message());
    const std::string removed = dropped_commit(*dropped);
    if (removed == commit) return {};
    if (removed.empty()) return std::unexpected("git did not say which entry it dropped: " + *dropped);
    const auto message = git_in(store, {"log", "-1", "--format=%s", removed});
    auto store_again = bootstrap_identity_args();
    store_again.insert(store_again.end(), {"stash", "store", "-m", message.value_or("restored entry"), removed});
    if (auto stored = git_in(worktree, store_again); !stored) {
      return std::unexpected(fmt::format("dropped another entry ({}) by mistake and could not put it back: {}",
                                         removed, stored.error().message()));
    }
  }
  return std::unexpected("the stash list kept changing");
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
  const std::string by_hand = fmt::format("git -C {} stash apply {}", git_path_text(worktree), entry.commit);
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
  auto entries = read_stash_entries(store, id, /*with_files=*/true);
  if (!entries) return std::unexpected(entries.error());
  if (index >= entries->size()) {
    return stop(fmt::format("{}: the agent has {} stash entr{}", what, entries->size(),
                            entries->size() == 1 ? "y" : "ies"));
  }
  StashEntry entry = std::move((*entries)[index]);
  if (auto reason = conflict(worktree, entry)) {
    return stop(fmt::format("{}: {}; nothing changed (by hand: git -C {} stash apply {})", what, *reason,
                            git_path_text(worktree), entry.commit));
  }
  const auto before = detail::note_before_apply(worktree, entry);
  if (!before) return stop(fmt::format("{}: {}; nothing changed", what, before.error()));
  // By commit id, which no other entry's coming or going can shift.
  if (auto applied = git_in(worktree, {"stash", "apply", entry.commit}); !applied) {
    return stop(apply_failed_text(what, applied.error().message(), detail::take_back(worktree, *before), worktree,
                                  entry));
  }
  if (auto dropped = drop_entry(store, worktree, entry.commit); !dropped) {
    return stop(fmt::format("restored stash entry {} of {} but cannot drop it: {}", index, id, dropped.error()));
  }
  return entry;
}

}  // namespace qel
