#include "common/sync/sync_run.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/accounting.hpp"
#include "common/sync/rebase.hpp"
#include "common/sync/timestamp.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/git/limits.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
constexpr auto kAbortLimit = limits::kRemoteSetup;
constexpr auto kRemoteStepLimit = limits::kRemoteStep;

bool holds_rebase(const std::filesystem::path& git_dir) {
  return platform::exists_following_links(git_dir / "rebase-merge") ||
         platform::exists_following_links(git_dir / "rebase-apply");
}

// Which step of a pull failed: a failed fetch is not recorded, the rebase's
// outcome is.
enum class PullStep { Fetch, Rebase };
struct PullFailure {
  PullStep step;
  GitRunError error;
};

// The branch comes from the caller and becomes a git argument and a ref
// name: only an agent's branch is synced, so that text such as
// "--upload-pack=<command>" never reaches git.
std::expected<void, GitRunError> check_branch(std::string_view branch) {
  if (is_agent_branch(branch)) return {};
  return std::unexpected(GitRunError::non_zero(
      fmt::format("cannot sync branch {}: it is not an agent's branch (\"a-\" followed by an agent id); "
                  "sync the branch of a valid agent id\n",
                  text::debug_quote(branch))));
}

std::expected<void, PullFailure> pull(std::string_view branch, const std::filesystem::path& worktree) {
  // Gives whether there was one to abort, and counts it itself: no failure.
  (void)abort_stuck_rebase(worktree);
  const detail::WorktreeGit git(worktree);
  // Stray changes would stop the rebase; they stay in the stash list.  A
  // stash that fails leaves them in place: the rebase then fails, and that
  // failure is recorded.
  (void)git.run_committing({"stash", "--include-untracked"}, kRemoteStepLimit);

  if (auto fetched = git.run({"fetch", "origin", "--", std::string(branch)}, kRemoteStepLimit); !fetched) {
    return std::unexpected(PullFailure{PullStep::Fetch, fetched.error()});
  }
  if (auto rebased = rebase_preferring_local(worktree, "origin/" + std::string(branch)); !rebased) {
    return std::unexpected(PullFailure{PullStep::Rebase, rebased.error()});
  }
  return {};
}

std::expected<void, GitRunError> recorded(const std::expected<std::string, GitRunError>& outcome) {
  record_sync_outcome(outcome);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

}  // namespace

void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled) return;
  if (settings.retry_pending(now_rfc3339())) return;  // still backing off from an earlier failure
  sync_branch(branch, worktree);
}

void sync_branch(std::string_view branch, const std::filesystem::path& worktree) {
  if (auto checked = check_branch(branch); !checked) {
    platform::write_diagnostic_line(text::trim(checked.error().stderr_text()));
    return;
  }
  // One run counts once for the back-off: a rebase that worked clears
  // nothing yet, so that a push failing run after run is counted on top of
  // the earlier failures; the push's outcome settles the run.
  if (auto pulled = pull(branch, worktree); !pulled && pulled.error().step == PullStep::Rebase) {
    record_sync_outcome(std::unexpected(pulled.error().error));
  }
  (void)push_branch(branch, worktree);  // records its own outcome
}

std::expected<void, GitRunError> pull_rebase(std::string_view branch, const std::filesystem::path& worktree) {
  if (auto checked = check_branch(branch); !checked) return checked;  // a caller's mistake: not recorded
  const auto pulled = pull(branch, worktree);
  if (!pulled && pulled.error().step == PullStep::Fetch) return std::unexpected(pulled.error().error);  // not recorded
  return recorded(pulled ? std::expected<std::string, GitRunError>(std::string())
                         : std::expected<std::string, GitRunError>(std::unexpected(pulled.error().error)));
}

std::expected<void, GitRunError> push_branch(std::string_view branch, const std::filesystem::path& worktree) {
  if (auto checked = check_branch(branch); !checked) return checked;  // a caller's mistake: not recorded
  return recorded(
      detail::WorktreeGit(worktree).run({"push", "origin", "--", std::string(branch)}, kRemoteStepLimit));
}

bool abort_stuck_rebase(const std::filesystem::path& worktree) {
  if (!rebase_in_progress(worktree)) return false;
  // An abort that fails leaves the rebase in progress: the next sync or
  // commit comes here again.
  (void)detail::WorktreeGit(worktree).run({"rebase", "--abort"}, kAbortLimit);
  count_aborted_rebase();
  return true;
}

bool rebase_in_progress(const std::filesystem::path& worktree) {
  // Both places are always looked at: a .git directory, and the git
  // directory a .git file names.
  const bool in_dot_git = holds_rebase(worktree / ".git");
  const bool in_linked = linked_gitdir_rebase_in_progress(worktree);
  return in_dot_git || in_linked;
}

bool linked_gitdir_rebase_in_progress(const std::filesystem::path& worktree) {
  const auto dot_git = worktree / ".git";
  std::error_code error;
  if (!std::filesystem::is_regular_file(dot_git, error)) return false;
  const auto content = platform::read_file(dot_git);
  if (!content) return false;

  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!line.starts_with(kPrefix)) continue;
    const auto git_dir = platform::path_from_text(text::trim(line.substr(kPrefix.size())));
    if (holds_rebase(git_dir)) return true;
  }
  return false;
}

}  // namespace qel
