// remove_agent: what would be lost is counted under the agent's lock; then
// the remote branch goes (on request), a second look right before anything
// local is deleted finds nothing new (unless forced), the worktree's files
// go (unforced, only as that look saw them), and last its .git, its record
// and the branch.
#include <string>

#include <fmt/format.h>

#include "common/git/limits.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/stash_list.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree_deletion.hpp"
#include "common/tracked/worktree_records.hpp"
#include "qel/home.hpp"
#include "qel/remove.hpp"

namespace qel {

using detail::Deleted;
using detail::WorktreeSnapshot;
using detail::agent_worktree_or_error;
using detail::delete_worktree_directory;
using detail::has_worktree_record;
using detail::lock_store;
using detail::read_stash_entries;
using detail::snapshot_worktree;

namespace {

namespace fs = std::filesystem;
constexpr auto kReadLimit = limits::kQuery;

std::size_t count_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::string_view rest = text; !text::trim(rest).empty();) {
    ++count;
    const std::size_t end = rest.find('\n');
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return count;
}

bool ref_exists(const detail::WorktreeGit& git, const std::string& ref) {
  return git.run({"rev-parse", "-q", "--verify", ref}, kReadLimit).has_value();
}

// What was found, and the branch's tip it was found on.
struct Look {
  RemovalCheck check;
  std::string tip;
};

std::expected<Look, TrackedError> look(const detail::WorktreeGit& git, std::string_view id) {
  Look found;
  const std::string branch = "refs/heads/" + agent_branch(id);
  const auto tip = git.run({"rev-parse", "-q", "--verify", branch}, kReadLimit);
  if (!tip) return std::unexpected(TrackedError::from(tip.error()));
  found.tip = *tip;
  std::vector<std::string> args{"rev-list", found.tip};
  for (const std::string& ref : {"refs/remotes/origin/" + agent_branch(id), std::string("refs/heads/main")}) {
    if (ref_exists(git, ref)) args.push_back("^" + ref);
  }
  args.emplace_back("--");
  const auto unpushed = git.run(args, kReadLimit);
  if (!unpushed) return std::unexpected(TrackedError::from(unpushed.error()));
  found.check.unpushed_commits = count_lines(*unpushed);

  const auto status = git.run({"--no-optional-locks", "status", "--porcelain", "--untracked-files=normal"}, kReadLimit);
  if (!status) return std::unexpected(TrackedError::from(status.error()));
  found.check.uncommitted = !text::trim(*status).empty();

  // The stash is the store's, shared by every worktree: its entries are
  // told apart by the branch their message names, as `qel stash list` does.
  const auto stashed = read_stash_entries(seed_dir_in(tracked_dir_in(resolved_home_dir())), id, /*with_files=*/false);
  if (!stashed) return std::unexpected(stashed.error());
  found.check.stash_entries = stashed->size();
  return found;
}

// Work that came after the first look: a file written, a commit or a stash
// entry made by hand (a commit of the library waits for the agent's lock).
// The remote branch deleted meanwhile makes commits unpushed, which is no
// new work.
bool changed_since(const Look& first, const Look& now) {
  return now.tip != first.tip || now.check.uncommitted || now.check.stash_entries != first.check.stash_entries;
}

// Unforced, every file deleted before a stop was committed: git brings
// them back.  Gives what went wrong when it cannot.
std::optional<std::string> restore_committed(const fs::path& worktree) {
  if (auto restored = detail::WorktreeGit(worktree).run({"checkout", "--", "."}, limits::kTreeStep); !restored) {
    return fmt::format(
        "the committed files deleted so far could not be brought back ({}; by hand: git -C {} "
        "checkout -- .)",
        text::trim(TrackedError::from(restored.error()).message()), git_path_text(worktree));
  }
  return std::nullopt;
}

// After a removal stopped part-way: the agent is kept, and unforced every
// file deleted so far, all committed, comes back.  When even its .git or
// record is gone, the branch is what is kept, and asking for the worktree
// checks it out again.  Gives the end of the sentence that says so.
std::string keep_agent(const fs::path& store, const fs::path& worktree, std::string_view id, bool force) {
  if (!has_worktree_record(store, id) || !platform::exists_following_links(worktree / ".git")) {
    return fmt::format("agent {} keeps its branch {}, and asking for its worktree checks the branch out again", id,
                       agent_branch(id));
  }
  if (force) {
    return fmt::format("agent {} is kept with part of its files deleted (remove it again once that can be deleted)",
                       id);
  }
  if (auto problem = restore_committed(worktree)) return fmt::format("agent {} is kept, but {}", id, *problem);
  return fmt::format("agent {} is kept with every committed file (remove it again once that can be deleted)", id);
}

// The worktree's record, then the branch (unforced only at `tip`, the one
// looked at: a commit made since stays), once the worktree's directory is
// gone.  Under the store lock.
std::expected<void, TrackedError> delete_record_and_branch(const fs::path& store_dir, const fs::path& worktree,
                                                           std::string_view id, const std::string& tip, bool force) {
  // The directory is gone: twice forced, so that a record a killed add left
  // locked goes as well.
  const detail::WorktreeGit store(store_dir);
  const auto removed =
      store.run({"worktree", "remove", "--force", "--force", platform::path_text(worktree)}, limits::kTreeStep);
  if (!removed) {
    return std::unexpected(TrackedError::stopped(fmt::format(
        "cannot remove the worktree {}: {}; {}", git_path_text(worktree),
        text::trim(TrackedError::from(removed.error()).message()), keep_agent(store_dir, worktree, id, force))));
  }
  // Deleting the branch locks it and the packed refs: a lock on either
  // that a killed git of ours left goes first (both guards are held here).
  for (const auto kind : {git_locks::Kind::Branch, git_locks::Kind::PackedRefs}) {
    git_locks::clear_if_stale(store_dir, kind, id);
  }
  const std::string branch = agent_branch(id);
  const std::vector<std::string> delete_branch =
      force ? std::vector<std::string>{"branch", "-D", branch}
            : std::vector<std::string>{"update-ref", "-d", "refs/heads/" + branch, tip};
  if (auto deleted = store.run(delete_branch, limits::kRemoteSetup); !deleted) {
    return std::unexpected(TrackedError::stopped(fmt::format(
        "removed the worktree of {} but not its branch {} ({}): the branch is kept, and asking for the agent's "
        "worktree checks it out again",
        id, branch, text::trim(TrackedError::from(deleted.error()).message()))));
  }
  return {};
}

// A stop after the remote branch went says so.
TrackedError with_remote(const Removal& removal, std::string sentence) {
  if (removal.remote_branch_deleted) {
    sentence += "; its branch on the remote was deleted (its next sync pushes the branch again)";
  }
  return TrackedError::stopped(std::move(sentence));
}

}  // namespace

std::expected<Removal, TrackedError> remove_agent(std::string_view id, RemoveOptions options) {
  // Looked up before the lock, whose file would otherwise be made for an
  // agent that does not exist.
  if (auto found = agent_worktree_or_error(id); !found) return std::unexpected(found.error());
  const auto lock = lock_agent(id, limits::kAgentLockWait);
  if (!lock) return std::unexpected(lock.error());
  const auto worktree = agent_worktree_or_error(id);  // removed meanwhile by another holder
  if (!worktree) return std::unexpected(worktree.error());

  const detail::WorktreeGit git(*worktree);
  Removal removal;
  const auto first = look(git, id);
  if (!first) return std::unexpected(first.error());
  removal.check = first->check;
  if (removal.check.blocks() && !options.force) return removal;

  if (options.remote) {
    // First: a remote that refuses leaves everything local as it was.
    const auto deleted = git.run({"push", "origin", "--delete", "refs/heads/" + agent_branch(id)}, limits::kRemoteStep);
    if (!deleted) return std::unexpected(TrackedError::from(deleted.error()));
    removal.remote_branch_deleted = true;
  }

  const fs::path store_dir = seed_dir_in(tracked_dir_in(resolved_home_dir()));
  const auto store_lock = lock_store();
  if (!store_lock) return std::unexpected(store_lock.error());
  // Read before the second look, so that whatever is deleted below is what
  // that look found clean.
  std::optional<WorktreeSnapshot> snapshot;
  std::optional<Look> now;
  if (!options.force) {
    auto taken = snapshot_worktree(*worktree);
    if (!taken) return std::unexpected(TrackedError::stopped(taken.error() + "; nothing was deleted"));
    snapshot.emplace(std::move(*taken));
    // The push, or a writer that needs no lock of ours, took time.
    auto second = look(git, id);
    if (!second) return std::unexpected(second.error());
    now.emplace(std::move(*second));
    if (changed_since(*first, *now)) {
      removal.check = now->check;
      removal.changed_while_removing = true;
      return removal;
    }
  }
  const auto deleted = delete_worktree_directory(*worktree, snapshot ? &*snapshot : nullptr);
  if (!deleted) {
    return std::unexpected(
        with_remote(removal, deleted.error() + "; " + keep_agent(store_dir, *worktree, id, options.force)));
  }
  if (*deleted == Deleted::Changed) {
    // Written after the second look: nothing of it was deleted.
    if (auto problem = restore_committed(*worktree)) {
      return std::unexpected(
          with_remote(removal, fmt::format("agent {} changed while it was being removed, and {}", id, *problem)));
    }
    removal.check = now->check;
    removal.check.uncommitted = true;
    removal.changed_while_removing = true;
    return removal;
  }
  if (auto gone = delete_record_and_branch(store_dir, *worktree, id, first->tip, options.force); !gone) {
    return std::unexpected(with_remote(removal, gone.error().message()));
  }
  removal.removed = true;
  return removal;
}

}  // namespace qel
