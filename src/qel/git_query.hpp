#pragma once
// Git runs of the command itself (queries, and the stash steps the library
// has no call for), each through the library's runner and its time limit.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/git/limits.hpp"
#include "common/git/run_error.hpp"

namespace qel::cli {

inline constexpr std::chrono::milliseconds kGitQueryLimit = limits::kQuery;

// git_in runs `git -C <dir> <args...>` and gives its trimmed standard output.
//   auto head = git_in(worktree, {"rev-parse", "HEAD"});
[[nodiscard]] std::expected<std::string, GitRunError> git_in(const std::filesystem::path& dir,
                                                             std::vector<std::string> args);

// git_error_text says in one line why a git run failed: git's own message,
// "git timed out", "git could not be started" or the I/O error.
[[nodiscard]] std::string git_error_text(const GitRunError& error);

// split_fields cuts `text` at every `separator`; an empty text gives no fields.
[[nodiscard]] std::vector<std::string> split_fields(std::string_view text, char separator);

}  // namespace qel::cli
