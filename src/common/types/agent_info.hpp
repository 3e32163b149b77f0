#pragma once
// The agent info record kept as info.json in each agent worktree.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/agent_info.hpp"

namespace qel::detail {

// to_json_text writes the record as one compact JSON object, members in
// field order, "last_project_name" left out when absent.  Text that is not
// UTF-8 is an error.
[[nodiscard]] std::expected<std::string, std::string> to_json_text(const TrackedAgentInfo& info);

// project_history_entry_from_json reads an object with the four string
// members name, branch, first_seen, last_seen (others ignored).
[[nodiscard]] std::optional<ProjectHistoryEntry> project_history_entry_from_json(const nlohmann::ordered_json& value);

}  // namespace qel::detail
