// remove_agent: what would be lost is counted under the agent's lock, then
// the remote branch (on request), the worktree and the branch go.
#include <string>

#include "common/git/limits.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_history.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/stash_list.hpp"
#include "common/tracked/store.hpp"
#include "qel/home.hpp"
#include "qel/remove.hpp"

namespace qel {
namespace {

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

std::expected<RemovalCheck, TrackedError> check_removal(const detail::WorktreeGit& git, std::string_view id) {
  RemovalCheck check;
  const std::string branch = agent_branch(id);
  std::vector<std::string> args{"rev-list", "refs/heads/" + branch};
  for (const std::string& ref : {"refs/remotes/origin/" + branch, std::string("refs/heads/main")}) {
    if (ref_exists(git, ref)) args.push_back("^" + ref);
  }
  args.emplace_back("--");
  const auto unpushed = git.run(args, kReadLimit);
  if (!unpushed) return std::unexpected(TrackedError::from(unpushed.error()));
  check.unpushed_commits = count_lines(*unpushed);

  const auto status = git.run({"--no-optional-locks", "status", "--porcelain", "--untracked-files=normal"}, kReadLimit);
  if (!status) return std::unexpected(TrackedError::from(status.error()));
  check.uncommitted = !text::trim(*status).empty();

  // The stash is the store's, shared by every worktree: its entries are
  // told apart by the branch their message names, as `qel stash list` does.
  const auto stashed = read_stash_entries(seed_dir_in(tracked_dir_in(resolved_home_dir())), id, /*with_files=*/false);
  if (!stashed) return std::unexpected(stashed.error());
  check.stash_entries = stashed->size();
  return check;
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
  const std::string branch = agent_branch(id);
  Removal removal;
  const auto check = check_removal(git, id);
  if (!check) return std::unexpected(check.error());
  removal.check = *check;
  if (removal.check.blocks() && !options.force) return removal;

  if (options.remote) {
    // First: a remote that refuses leaves everything local as it was.
    const auto deleted = git.run({"push", "origin", "--delete", "refs/heads/" + branch}, limits::kRemoteStep);
    if (!deleted) return std::unexpected(TrackedError::from(deleted.error()));
    removal.remote_branch_deleted = true;
  }

  const detail::WorktreeGit store(seed_dir_in(tracked_dir_in(resolved_home_dir())));
  const auto store_lock = lock_store();
  if (!store_lock) return std::unexpected(store_lock.error());
  const auto removed =
      store.run({"worktree", "remove", "--force", "--force", platform::path_text(*worktree)}, limits::kTreeStep);
  if (!removed) return std::unexpected(TrackedError::from(removed.error()));
  // Deleting the branch locks it and the packed refs: a lock on either
  // that a killed git of ours left goes first (both guards are held here).
  for (const auto kind : {git_locks::Kind::Branch, git_locks::Kind::PackedRefs}) {
    git_locks::clear_if_stale(seed_dir_in(tracked_dir_in(resolved_home_dir())), kind, id);
  }
  const auto branch_deleted = store.run({"branch", "-D", branch}, limits::kRemoteSetup);
  if (!branch_deleted) return std::unexpected(TrackedError::from(branch_deleted.error()));
  removal.removed = true;
  return removal;
}

}  // namespace qel
