#pragma once
// The agent info record kept as info.json in each agent worktree.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel {

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const MachineHistoryEntry&) const = default;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
  bool operator==(const TrackedAgentInfo&) const = default;
};

// to_json_text writes the record as one compact JSON object, members in
// field order, "last_project_name" left out when absent.  Text that is not
// UTF-8 is an error.
[[nodiscard]] std::expected<std::string, std::string> to_json_text(const TrackedAgentInfo& info);

// project_history_entry_from_json reads an object with the four string
// members name, branch, first_seen, last_seen (others ignored).
[[nodiscard]] std::optional<ProjectHistoryEntry> project_history_entry_from_json(const nlohmann::ordered_json& value);

}  // namespace qel
