// show_agent_commit and agent_worktree_changes: the worktree's commits and
// its uncommitted changes, read only.
#include <string>

#include "common/git/limits.hpp"
#include "common/platform/text.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "qel/history.hpp"

namespace qel {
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

}  // namespace

std::expected<std::string, TrackedError> show_agent_commit(std::string_view id, std::string_view revision) {
  const auto worktree = agent_worktree_or_error(id);
  if (!worktree) return std::unexpected(worktree.error());
  if (!acceptable_revision(revision)) return std::unexpected(TrackedError::invalid_trigger(std::string(revision)));
  const detail::WorktreeGit git(*worktree);
  // Resolved to a commit id first: what git then shows is that commit, never
  // a path or a range the text might also name.
  const auto commit =
      git.run({"rev-parse", "-q", "--verify", "--end-of-options", std::string(revision) + "^{commit}"}, kReadLimit);
  if (!commit) {
    return std::unexpected(TrackedError::git_failed("no commit " + text::debug_quote(revision) + " in the worktree"));
  }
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
  for (std::string_view rest = *untracked; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (end != 0) changes.untracked.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return changes;
}

}  // namespace qel
