#include "common/sync/sync_run.hpp"

#include <chrono>
#include <string>

#include "common/git/identity.hpp"
#include "common/git/runner.hpp"
#include "common/platform/text.hpp"

#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/sync/accounting.hpp"
#include "common/sync/timestamp.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
constexpr auto kAbortLimit = 5s;
constexpr auto kRemoteStepLimit = 30s;

bool holds_rebase(const std::filesystem::path& git_dir) {
  return platform::exists_following_links(git_dir / "rebase-merge") ||
         platform::exists_following_links(git_dir / "rebase-apply");
}

std::expected<std::string, GitRunError> git_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                                               std::chrono::milliseconds limit) {
  args.insert(args.begin(), {"-C", platform::path_text(worktree)});
  return run_git(args, std::nullopt, limit);
}

// The stash and the rebase create commits: they run under the bootstrap
// identity, as every commit of the library does, so that a machine without
// a git identity can sync.
std::expected<std::string, GitRunError> committing_git_in(const std::filesystem::path& worktree,
                                                          std::vector<std::string> args,
                                                          std::chrono::milliseconds limit) {
  auto identity = bootstrap_identity_args();
  args.insert(args.begin(), identity.begin(), identity.end());
  return git_in(worktree, std::move(args), limit);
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

  (void)pull_rebase(branch, worktree);
  (void)push_branch(branch, worktree);
}

std::expected<void, GitRunError> pull_rebase(std::string_view branch, const std::filesystem::path& worktree) {
  (void)abort_stuck_rebase(worktree);
  // Stray changes would stop the rebase; they stay in the stash list.
  (void)committing_git_in(worktree, {"stash", "--include-untracked"}, kRemoteStepLimit);

  const auto fetched = git_in(worktree, {"fetch", "origin", std::string(branch)}, kRemoteStepLimit);
  if (!fetched) return std::unexpected(fetched.error());  // not recorded: the push tells

  // "-X theirs" in a rebase keeps the local commits being replayed.
  return recorded(
      committing_git_in(worktree, {"rebase", "-X", "theirs", "origin/" + std::string(branch)}, kRemoteStepLimit));
}

std::expected<void, GitRunError> push_branch(std::string_view branch, const std::filesystem::path& worktree) {
  return recorded(git_in(worktree, {"push", "origin", std::string(branch)}, kRemoteStepLimit));
}

bool abort_stuck_rebase(const std::filesystem::path& worktree) {
  const bool in_dot_git = holds_rebase(worktree / ".git");
  const bool in_linked = linked_gitdir_rebase_in_progress(worktree);
  if (!in_dot_git && !in_linked) return false;
  (void)git_in(worktree, {"rebase", "--abort"}, kAbortLimit);
  count_aborted_rebase();
  return true;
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
