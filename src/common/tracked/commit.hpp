#pragma once
// Payload commits in agent worktrees, stamped and made under the bootstrap
// identity.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.hpp"
#include "qel/commit.hpp"

namespace qel::detail {

// commit_in_agent_worktree: under the agent's lock, ensure the worktree,
// abort a rebase an interrupted sync left there, then commit_with_stamp.
[[nodiscard]] std::expected<void, TrackedError> commit_in_agent_worktree(std::string_view id,
                                                                         const std::vector<std::string>& files,
                                                                         std::string_view message,
                                                                         std::chrono::milliseconds limit);

// commit_with_stamp stages the files (one git run for all of them, the names
// on its standard input and taken literally: never a glob or pathspec magic;
// ignored files too, since the caller named them) and commits what is staged
// with "<message>\n\n<stamp>": the named files and whatever the index held
// before the call.  Nothing staged is an error.  The limits of staging and
// commit grow with the bytes and the number of paths under the names.  A commit step whose
// limit ran out after git had made the commit succeeds.  On failure the
// index entries under the payload names are put back as they were before
// the call (what the caller staged before stays staged; the files are not
// touched), unless the commit step timed out and whether it landed is
// unknown.  Callers hold the agent's lock.
[[nodiscard]] std::expected<void, TrackedError> commit_with_stamp(const std::filesystem::path& worktree,
                                                                  const std::vector<std::string>& files,
                                                                  std::string_view message,
                                                                  std::chrono::milliseconds limit);

}  // namespace qel::detail
