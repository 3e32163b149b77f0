#pragma once
// Reading the store's stash list, shared by the listing, the restore and the
// status (which needs the entries' count only, not their files).

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "qel/stash.hpp"

namespace qel::detail {

// read_stash_entries lists the entries of `store` that belong to an agent
// (only `agent`'s when given), newest first; their files only `with_files`.
[[nodiscard]] std::expected<std::vector<StashEntry>, TrackedError> read_stash_entries(
    const std::filesystem::path& store, std::optional<std::string_view> agent, bool with_files);

// read_agent_stash_entry gives entry `index` (0 = newest) of `agent`'s, with
// its files; Stopped "<what>: the agent has <n> stash entries" when it has
// no such entry.
[[nodiscard]] std::expected<StashEntry, TrackedError> read_agent_stash_entry(const std::filesystem::path& store,
                                                                             std::string_view agent, std::size_t index,
                                                                             std::string_view what);

}  // namespace qel::detail
