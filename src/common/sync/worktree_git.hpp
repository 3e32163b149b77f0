#pragma once
// git runs in one worktree, as the sync makes them: "-C <worktree>" first,
// the path as its plain text.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/git/identity.hpp"
#include "common/git/run_error.hpp"
#include "common/git/runner.hpp"
#include "common/platform/files.hpp"

namespace qel::detail {

class WorktreeGit {
 public:
  explicit WorktreeGit(const std::filesystem::path& worktree) : dir_(platform::path_text(worktree)) {}

  [[nodiscard]] std::expected<std::string, GitRunError> run(
      std::vector<std::string> args, std::chrono::milliseconds limit,
      std::optional<std::string_view> input = std::nullopt,
      const std::vector<std::pair<std::string, std::string>>& environment = {}) const {
    args.insert(args.begin(), {"-C", dir_});
    return run_git(args, input, limit, environment);
  }

  // run_retrying is run for a step that may run twice: one that ran out of
  // time runs once more under the next larger limit (run_git_retrying).
  [[nodiscard]] std::expected<std::string, GitRunError> run_retrying(std::vector<std::string> args,
                                                                     std::chrono::milliseconds limit) const {
    args.insert(args.begin(), {"-C", dir_});
    return run_git_retrying(args, std::nullopt, limit);
  }

  // Runs that may create commits (stash, rebase, commit) carry the bootstrap
  // identity, as every commit of the library does, so that a machine without
  // a git identity works as well.
  [[nodiscard]] std::expected<std::string, GitRunError> run_committing(std::vector<std::string> args,
                                                                       std::chrono::milliseconds limit) const {
    auto identity = bootstrap_identity_args();
    args.insert(args.begin(), identity.begin(), identity.end());
    return run(std::move(args), limit);
  }

 private:
  std::string dir_;
};

}  // namespace qel::detail
