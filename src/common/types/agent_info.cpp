#include "common/types/agent_info.hpp"

namespace qel::detail {
namespace {

using Json = nlohmann::ordered_json;

Json machine_entry_json(const MachineHistoryEntry& entry) {
  Json out = Json::object();
  out["name"] = entry.name;
  out["first_seen"] = entry.first_seen;
  out["last_seen"] = entry.last_seen;
  return out;
}

Json project_entry_json(const ProjectHistoryEntry& entry) {
  Json out = Json::object();
  out["name"] = entry.name;
  out["branch"] = entry.branch;
  out["first_seen"] = entry.first_seen;
  out["last_seen"] = entry.last_seen;
  return out;
}

}  // namespace

std::expected<std::string, std::string> to_json_text(const TrackedAgentInfo& info) {
  // ordered_json keeps insertion order, so the members come out in the
  // order they are assigned here.
  Json out = Json::object();
  out["agent_id"] = info.agent_id;
  out["last_started"] = info.last_started;
  out["last_machine_name"] = info.last_machine_name;
  if (info.last_project_name) out["last_project_name"] = *info.last_project_name;
  Json machines = Json::array();
  for (const auto& entry : info.machine_history) machines.push_back(machine_entry_json(entry));
  out["machine_history"] = std::move(machines);
  Json projects = Json::array();
  for (const auto& entry : info.project_history) projects.push_back(project_entry_json(entry));
  out["project_history"] = std::move(projects);

  try {
    // Strict: a string that is not UTF-8 throws instead of being written as
    // invalid JSON; non-ASCII text is written raw, not \u-escaped.
    return out.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<ProjectHistoryEntry> project_history_entry_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  // Exact, case-sensitive keys; members with other keys are ignored.
  ProjectHistoryEntry entry;
  const std::pair<const char*, std::string*> fields[] = {
      {"name", &entry.name},
      {"branch", &entry.branch},
      {"first_seen", &entry.first_seen},
      {"last_seen", &entry.last_seen},
  };
  for (const auto& [key, field] : fields) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    *field = found->get_ref<const std::string&>();
  }
  return entry;
}

}  // namespace qel::detail
