#pragma once
// Fetches into the store itself, for what no worktree exists yet: the
// branch of an agent another machine made, before its worktree is added
// here, and every agent's branch, to list what the remote holds.  Both
// write the remote-tracking refs refs/remotes/origin/a-<id> that every
// worktree's sync reads, as a worktree's own fetch does.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/git/limits.hpp"
#include "common/git/run_error.hpp"
#include "qel/sync_settings.hpp"

namespace qel::detail {

// Each fetch runs under the sync's remote step limit: a remote that does not
// answer ends it there.
inline constexpr std::chrono::milliseconds kStoreFetchLimit = limits::kRemoteStep;

// store_fetch_source is what the store's fetches name: "origin" once the
// store has it (wired by the first worktree, moved by set-url), else the
// settings' remote_url; nullopt when the settings hold none.
[[nodiscard]] std::optional<std::string> store_fetch_source(const std::filesystem::path& store,
                                                            const SyncSettings& settings);

// fetch_agent_branch_into_store fetches `branch` (an agent's) into
// refs/remotes/origin/<branch>.  A remote without that branch fails with
// git's "couldn't find remote ref" (remote_lacks_branch tells it).
[[nodiscard]] std::expected<void, GitRunError> fetch_agent_branch_into_store(const std::filesystem::path& store,
                                                                           std::string_view source,
                                                                           std::string_view branch);

// fetch_agent_branches_into_store fetches every a-* branch of the remote
// into refs/remotes/origin/, dropping the copies of branches the remote no
// longer has (so that a listing shows only what is there, and a copy left
// from another remote does not pass for what this one holds); gives git's
// output.
[[nodiscard]] std::expected<std::string, GitRunError> fetch_agent_branches_into_store(
    const std::filesystem::path& store, std::string_view source);

// remote_lacks_branch: the fetch failed only because the remote has no such
// branch (an agent no machine has synced yet).
[[nodiscard]] bool remote_lacks_branch(const GitRunError& error);

// fetch_failure_text says in a few words why a fetch failed: "timed out
// after 30 s", "git could not be started", or the line of git's text that
// says what went wrong, URL passwords hidden.
[[nodiscard]] std::string fetch_failure_text(const GitRunError& error);

}  // namespace qel::detail
