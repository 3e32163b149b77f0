#pragma once
// Git queries of the store and its worktrees for the calls that only look
// (status, stash listing) or work step by step (stash restore), each run
// with the runner's query time limit.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"

namespace qel::detail {

// git_in runs `git -C <dir> <args...>` and gives its trimmed standard output.
//   auto head = git_in(worktree, {"rev-parse", "HEAD"});
[[nodiscard]] std::expected<std::string, GitRunError> git_in(const std::filesystem::path& dir,
                                                             std::vector<std::string> args);

// git_in_with_input runs the same with `input` on git's standard input.
[[nodiscard]] std::expected<std::string, GitRunError> git_in_with_input(const std::filesystem::path& dir,
                                                                        std::vector<std::string> args,
                                                                        std::string_view input);

// store_as_found is where the store of the resolved home is, creating
// nothing (the library's own path calls make missing directories).
[[nodiscard]] std::filesystem::path store_as_found();

}  // namespace qel::detail
