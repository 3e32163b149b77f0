#pragma once
// The agent info record: info.json in each agent's worktree, saying when and
// where the agent last ran.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// seed_agent_info_from_legacy writes the agent's info.json from the older
// record <home>/owlery/<id>/info.json unless the worktree already has one.
// True exactly when this call wrote the record.  An id that is not one is
// refused before any path is built.  No link is followed: a link where the
// record goes is refused with a warning, and an older record reached through
// a link (or not a regular file) is skipped with a warning.
//   qel::seed_agent_info_from_legacy("quill");
bool seed_agent_info_from_legacy(std::string_view id);

}  // namespace qel
