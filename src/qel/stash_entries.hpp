#pragma once
// The entries the sync put aside: the store's stash list, which every agent
// worktree shares, told apart by agent from their messages.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/outcome.hpp"

namespace qel::cli {

struct StashFile {
  std::string path;    // relative to the worktree
  bool untracked = false;
};

struct StashEntry {
  std::string agent;
  std::size_t index = 0;     // among this agent's entries, 0 = newest
  std::size_t position = 0;  // k of stash@{k} when the list was read
  std::string commit;        // the stash commit: what restore works with
  std::string base;          // the commit the worktree was on
  std::string time;          // when it was put aside, RFC 3339 in UTC
  std::string message;
  std::vector<StashFile> files;
};

// stash_message_agent gives the agent whose branch a stash message names:
// git writes "WIP on a-<id>: <commit> <subject>", or "On a-<id>: <text>".
//   stash_message_agent("WIP on a-quill: 1a2b3c4 notes") == "quill"
[[nodiscard]] std::optional<std::string> stash_message_agent(std::string_view message);

// read_stash_entries lists the entries of `store` that belong to an agent
// (only `agent`'s when given), newest first, with their files.
[[nodiscard]] std::expected<std::vector<StashEntry>, Failure> read_stash_entries(
    const std::filesystem::path& store, std::optional<std::string_view> agent);

}  // namespace qel::cli
