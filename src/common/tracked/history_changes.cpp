// show_agent_commit, agent_commit_paths and agent_worktree_changes: the
// worktree's commits and its uncommitted changes, read only.
#include <string>
#include <vector>

#include "common/git/limits.hpp"
#include "common/platform/text.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "qel/history.hpp"

namespace qel {

using detail::agent_worktree_or_error;

namespace {

constexpr auto kReadLimit = limits::kQuery;

// A revision is handed to git as an argument of its own: one that starts
// with '-' would be read as an option, and control characters have no
// place in a ref name.
bool acceptable_revision(std::string_view revision) {
  if (revision.empty() || revision.starts_with('-')) return false;
  for (const unsigned char c : revision) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The commit `revision` names, as an id.  Resolved first: what git then
// reads is that commit, never a path or a range the text might also name.
std::expected<std::string, TrackedError> commit_named(const detail::WorktreeGit& git, std::string_view revision) {
  if (!acceptable_revision(revision)) return std::unexpected(TrackedError::invalid_revision(std::string(revision)));
  auto commit =
      git.run({"rev-parse", "-q", "--verify", "--end-of-options", std::string(revision) + "^{commit}"}, kReadLimit);
  if (!commit) {
    return std::unexpected(TrackedError::git_failed("no commit " + text::debug_quote(revision) + " in the worktree"));
  }
  return std::move(*commit);
}

std::vector<std::string> split_nul(std::string_view listing) {
  std::vector<std::string> names;
  for (std::string_view rest = listing; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (end != 0) names.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return names;
}

}  // namespace

std::expected<std::string, TrackedError> show_agent_commit(std::string_view id, std::string_view revision) {
  const auto worktree = agent_worktree_or_error(id);
  if (!worktree) return std::unexpected(worktree.error());
  const detail::WorktreeGit git(*worktree);
  const auto commit = commit_named(git, revision);
  if (!commit) return std::unexpected(commit.error());
  auto shown = git.run({"show", "--no-color", "--no-ext-diff", "--format=fuller", *commit, "--"}, kReadLimit);
  if (!shown) return std::unexpected(TrackedError::from(shown.error()));
  return std::move(*shown);
}

std::expected<WorktreeChanges, TrackedError> agent_worktree_changes(std::string_view id) {
  const auto worktree = agent_worktree_or_error(id);
  if (!worktree) return std::unexpected(worktree.error());
  const detail::WorktreeGit git(*worktree);
  WorktreeChanges changes;
  auto diff = git.run({"--no-optional-locks", "diff", "--no-color", "--no-ext-diff", "HEAD", "--"}, kReadLimit);
  if (!diff) return std::unexpected(TrackedError::from(diff.error()));
  changes.diff = std::move(*diff);
  const auto untracked =
      git.run({"--no-optional-locks", "ls-files", "--others", "--exclude-standard", "-z"}, kReadLimit);
  if (!untracked) return std::unexpected(TrackedError::from(untracked.error()));
  changes.untracked = split_nul(*untracked);
  return changes;
}

std::expected<std::vector<std::string>, TrackedError> agent_commit_paths(std::string_view id,
                                                                         std::string_view revision) {
  const auto worktree = agent_worktree_or_error(id);
  if (!worktree) return std::unexpected(worktree.error());
  const detail::WorktreeGit git(*worktree);
  const auto commit = commit_named(git, revision);
  if (!commit) return std::unexpected(commit.error());
  // -z: the names as stored, never quoted.
  const auto listed = git.run(
      {"--no-optional-locks", "diff-tree", "--no-commit-id", "--name-only", "-r", "-z", "--root", *commit, "--"},
      kReadLimit);
  if (!listed) return std::unexpected(TrackedError::from(listed.error()));
  return split_nul(*listed);
}

}  // namespace qel
