// remove_agent: what would be lost is counted under the agent's lock; then
// the remote branch goes (on request), a second look right before anything
// local is deleted finds nothing new (unless forced), the worktree's files
// go, and last its .git, its record and the branch.
#include <string>

#include <fmt/format.h>

#include "common/git/limits.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/stash_list.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree_records.hpp"
#include "qel/home.hpp"
#include "qel/remove.hpp"

namespace qel {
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

// Deletes everything in the worktree but its .git, so that a file that
// cannot go (held open on Windows, in a directory that forbids it) stops
// the removal with the worktree still one: listed, and whole in git.
std::expected<void, std::string> empty_worktree(const fs::path& worktree) {
  const auto entries = platform::list_directory(worktree);
  if (!entries) {
    return std::unexpected(fmt::format("cannot list {}: {}", git_path_text(worktree), entries.error().message()));
  }
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.path.filename() == ".git") continue;
    if (auto removed = platform::remove_tree(entry.path); !removed) {
      return std::unexpected(fmt::format("cannot delete {}{}: {}", git_path_text(entry.path),
                                         entry.kind == platform::EntryKind::directory ? " or what it holds" : "",
                                         removed.error().message()));
    }
  }
  return {};
}

// After a removal stopped part-way the agent stays one: a record git took
// away (it does so even when the directory stays, on Windows the current
// directory of some process) is made again by checking the branch out where
// it was; unforced, the files deleted so far, all committed, come back.
// Gives the end of the sentence that says so.
std::string keep_agent(const fs::path& store, const fs::path& worktree, std::string_view id, bool force) {
  const fs::path dot_git = worktree / ".git";
  if (!has_worktree_record(store, id) || !platform::exists_following_links(dot_git)) {
    (void)platform::remove_tree(dot_git);  // what is left of it points nowhere
    const auto added = detail::WorktreeGit(store).run(
        {"worktree", "add", fmt::format("../agents/{}", id), agent_branch(id)}, limits::kTreeStep);
    if (!added) {
      return fmt::format("agent {} keeps its branch {} but has no worktree ({}): asking for its worktree checks the "
                         "branch out again",
                         id, agent_branch(id), text::trim(TrackedError::from(added.error()).message()));
    }
    return fmt::format("agent {} is kept, its branch checked out again (remove it again once that can be deleted)", id);
  }
  if (force) {
    return fmt::format("agent {} is kept with part of its files deleted (remove it again once that can be deleted)",
                       id);
  }
  if (auto restored = detail::WorktreeGit(worktree).run({"checkout", "--", "."}, limits::kTreeStep); !restored) {
    return fmt::format(
        "agent {} is kept, but the committed files deleted so far could not be brought back ({}; by hand: git -C {} "
        "checkout -- .)",
        id, text::trim(TrackedError::from(restored.error()).message()), git_path_text(worktree));
  }
  return fmt::format("agent {} is kept with every committed file (remove it again once that can be deleted)", id);
}

// The worktree's files, then its .git and record, then the branch (unforced
// only at `tip`, the one looked at: a commit made since stays).  Under the
// store lock.
std::expected<void, TrackedError> delete_agent(const fs::path& store_dir, const fs::path& worktree,
                                               std::string_view id, const std::string& tip, bool force) {
  if (auto emptied = empty_worktree(worktree); !emptied) {
    return std::unexpected(TrackedError::stopped(emptied.error() + "; " + keep_agent(store_dir, worktree, id, force)));
  }
  // What is left is the .git file: to git the checkout now looks deleted,
  // and a record a killed add left locked must go as well.
  const detail::WorktreeGit store(store_dir);
  const auto removed =
      store.run({"worktree", "remove", "--force", "--force", platform::path_text(worktree)}, limits::kTreeStep);
  if (!removed) {
    return std::unexpected(TrackedError::stopped(
        fmt::format("cannot remove the worktree {}: {}; {}", git_path_text(worktree),
                    text::trim(TrackedError::from(removed.error()).message()), keep_agent(store_dir, worktree, id, force))));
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
  if (!options.force) {
    // The push, or a writer that needs no lock of ours, took time: what is
    // deleted next is what this look finds, nothing newer.
    const auto now = look(git, id);
    if (!now) return std::unexpected(now.error());
    if (changed_since(*first, *now)) {
      removal.check = now->check;
      removal.changed_while_removing = true;
      return removal;
    }
  }
  if (auto deleted = delete_agent(store_dir, *worktree, id, first->tip, options.force); !deleted) {
    if (!removal.remote_branch_deleted) return std::unexpected(deleted.error());
    return std::unexpected(TrackedError::stopped(
        deleted.error().message() + "; its branch on the remote was deleted (its next sync pushes the branch again)"));
  }
  removal.removed = true;
  return removal;
}

}  // namespace qel
