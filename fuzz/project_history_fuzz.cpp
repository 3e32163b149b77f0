// Any JSON value, and every value nested in it, read as a project history
// entry: an entry exactly when the value is an object whose four members
// name, branch, first_seen and last_seen are all strings, holding those
// strings unchanged; and the entry written in a record reads back the same.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/types/agent_info.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qel::fuzz::check;

std::optional<qel::ProjectHistoryEntry> expected_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"name", "branch", "first_seen", "last_seen"}) {
    if (!value.contains(key) || !value.at(key).is_string()) return std::nullopt;
  }
  return qel::ProjectHistoryEntry{value.at("name").get<std::string>(), value.at("branch").get<std::string>(),
                                  value.at("first_seen").get<std::string>(), value.at("last_seen").get<std::string>()};
}

void check_written(const qel::ProjectHistoryEntry& entry) {
  qel::TrackedAgentInfo info;
  info.agent_id = "fuzz";
  info.last_started = "2025-01-02T03:04:05Z";
  info.last_machine_name = "fuzzhost";
  info.last_project_name = entry.name;
  info.project_history.push_back(entry);
  const auto text = qel::detail::to_json_text(info);
  check(text.has_value(), "an entry read from JSON could not be written");
  const Json back = Json::parse(*text, nullptr, false);
  check(back.is_object() && back.contains("project_history") && back["project_history"].size() == 1,
        "written record does not parse back");
  const auto read_back = qel::detail::project_history_entry_from_json(back["project_history"][0]);
  check(read_back.has_value() && *read_back == entry, "written entry does not read back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json top = Json::parse(qel::fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (top.is_discarded()) return 0;

  std::vector<const Json*> pending{&top};
  for (std::size_t visited = 0; !pending.empty() && visited < 4096; ++visited) {
    const Json& value = *pending.back();
    pending.pop_back();
    const auto entry = qel::detail::project_history_entry_from_json(value);
    const auto expected = expected_entry(value);
    check(entry.has_value() == expected.has_value(), "entry read where none was due, or none where one was");
    if (entry) {
      check(*entry == *expected, "entry fields differ from the object's strings");
      check_written(*entry);
    }
    if (value.is_structured()) {
      for (const Json& child : value) pending.push_back(&child);
    }
  }
  return 0;
}
