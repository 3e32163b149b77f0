#pragma once
// run_git and git_probe: every git command of the library goes through here,
// each under a time limit that the process layer's wait loop enforces.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/git/run_error.hpp"
#include "common/platform/process.hpp"

namespace qel::detail {

// kGitLeadingArgs come first on every git command line the library runs.
// core.longpaths lets Git for Windows reach files whose path is longer than
// MAX_PATH (files deep in a worktree); every other git ignores the key, so one command
// line serves every platform and the tests see the same runs everywhere.
inline constexpr std::string_view kGitLeadingArgs[] = {"-c", "core.longpaths=true"};

// run_git runs `git <kGitLeadingArgs...> <args...>` and gives its standard output, decoded and
// trimmed.  With `stdin_bytes` (even empty) git reads them from a pipe that is
// then closed; without, its standard input is the null device.  When `limit`
// runs out git and everything it started are terminated and the result is
// Timeout, whatever git did.  Io also when this process ignores SIGCHLD (see
// process::Errc::child_status_lost).
//   auto id = run_git({"-C", store, "rev-parse", "HEAD"}, std::nullopt, 500ms);
// `environment` names variables set for this git on top of the library's
// own (GIT_INDEX_FILE to read another index file, say).
[[nodiscard]] std::expected<std::string, GitRunError> run_git(
    const std::vector<std::string>& args, std::optional<std::string_view> stdin_bytes, std::chrono::milliseconds limit,
    const std::vector<std::pair<std::string, std::string>>& environment = {});

// run_git_retrying is run_git for a step whose time-out would leave an agent
// unusable: a run that ran out of time runs once more under the next larger
// limit (limits::next_larger), and the second outcome is the result.  Only
// for steps that may safely run twice.
[[nodiscard]] std::expected<std::string, GitRunError> run_git_retrying(const std::vector<std::string>& args,
                                                                       std::optional<std::string_view> stdin_bytes,
                                                                       std::chrono::milliseconds limit);

// git_probe runs `git <kGitLeadingArgs...> -C <dir> <args...>` with a fixed 500 ms limit and gives
// its trimmed output, or nothing on any failure (including output that is
// not UTF-8).
[[nodiscard]] std::optional<std::string> git_probe(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args);

}  // namespace qel::detail
