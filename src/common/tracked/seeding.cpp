#include "common/tracked/seeding.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/git/stamp.hpp"
#include "common/platform/text.hpp"

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/sync/timestamp.hpp"
#include "common/types/agent_info.hpp"
#include "common/types/json_text.hpp"

namespace qel {
namespace {

using Json = nlohmann::ordered_json;

// The older record's modification time, or now when it cannot be read.
std::string seed_time(const std::filesystem::path& legacy) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(legacy, error);
  if (error) return now_rfc3339();
  return format_rfc3339(std::chrono::file_clock::to_sys(modified));
}

Json legacy_content(const std::filesystem::path& legacy) {
  const auto bytes = platform::read_file(legacy);
  if (!bytes || !text::is_valid_utf8(*bytes)) return Json::object();
  Json parsed = detail::parse_json_document(*bytes);
  return parsed.is_discarded() ? Json::object() : parsed;
}

std::vector<ProjectHistoryEntry> project_history(const Json& legacy, const std::string& seeded_at) {
  std::vector<ProjectHistoryEntry> history;
  if (!legacy.is_object()) return history;
  const auto member = legacy.find("project_history");
  if (member == legacy.end() || !member->is_array()) return history;
  for (const Json& element : *member) {
    if (element.is_string()) {
      history.push_back({element.get<std::string>(), "", seeded_at, seeded_at});
    } else if (element.is_object()) {
      if (auto entry = project_history_entry_from_json(element)) history.push_back(std::move(*entry));
    }
  }
  return history;
}

}  // namespace

bool seed_agent_info_from_legacy(std::string_view id) {
  const auto record_path = agent_info_path(id);
  if (platform::exists_following_links(record_path)) return false;  // never rewritten

  const auto legacy = legacy_info_path(id);
  const std::string seeded_at = seed_time(legacy);
  TrackedAgentInfo info;
  info.agent_id = std::string(id);
  info.last_started = seeded_at;
  info.last_machine_name = machine_name();
  info.project_history = project_history(legacy_content(legacy), seeded_at);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  info.machine_history.push_back({info.last_machine_name, seeded_at, seeded_at});

  const auto json = to_json_text(info);
  if (!json) return false;
  return write_atomic(record_path, *json).has_value();
}

}  // namespace qel
