#include "common/tracked/commit.hpp"

#include <algorithm>
#include <iterator>

#include "common/git/runner.hpp"
#include "common/git/stamp.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/sync/sync_run.hpp"
#include "common/git/identity.hpp"
#include "common/tracked/worktree.hpp"

namespace qel {

using namespace std::chrono_literals;

std::expected<void, TrackedError> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                                       std::string_view message) {
  if (auto committed = commit_in_agent_worktree(id, files, message, 500ms); !committed) return committed;
  // The commit stands whatever the sync does; its outcome lands in the settings.
  sync_after_commit(agent_branch(id), agent_worktree_dir(id));
  return {};
}

std::expected<void, TrackedError> commit_in_agent_worktree(std::string_view id, const std::vector<std::string>& files,
                                                           std::string_view message,
                                                           std::chrono::milliseconds limit) {
  const auto worktree = ensure_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  return commit_with_stamp(*worktree, files, message, limit);
}

std::expected<void, TrackedError> commit_with_stamp(const std::filesystem::path& worktree,
                                                    const std::vector<std::string>& files, std::string_view message,
                                                    std::chrono::milliseconds limit) {
  const std::string dir = platform::path_text(worktree);
  for (const std::string& file : files) {
    // File names come from the caller: after "--" a name like "-n" or
    // "--all" is staged as a file and never read as an option.
    const auto staged = run_git({"-C", dir, "add", "--", file}, std::nullopt, limit);
    if (!staged) return std::unexpected(TrackedError::from(staged.error()));
  }
  std::string full_message(message);
  full_message += "\n\n";
  full_message += format_stamp(collect_stamp_info());
  std::vector<std::string> commit{"-C", dir};
  std::ranges::move(bootstrap_identity_args(), std::back_inserter(commit));
  commit.insert(commit.end(), {"commit", "--allow-empty-message", "-m", full_message});
  const auto committed = run_git(commit, std::nullopt, limit);
  if (!committed) return std::unexpected(TrackedError::from(committed.error()));
  return {};
}

}  // namespace qel
