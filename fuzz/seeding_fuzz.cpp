// Any bytes as an agent's older record <home>/owlery/<id>/info.json, with
// the agent's worktree present and no info.json in it: seeding writes the
// record, the record parses back, its members are in their order, and its
// project history is what the older record's "project_history" gives.
#include <chrono>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/owlery/layout.hpp"
#include "common/platform/timestamp.hpp"
#include "common/tracked/seeding.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qel::fuzz::check;
constexpr std::string_view kAgent = "fuzz";

// The history the older text gives, all derived times being `seeded_at`.
Json expected_history(std::string_view older, const std::string& seeded_at) {
  Json history = Json::array();
  if (!qel::fuzz::valid_utf8(older)) return history;  // even where the JSON reader would stop early
  if (older.find('\0') != std::string_view::npos) return history;  // a NUL byte is never JSON
  const Json parsed = Json::parse(older, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("project_history") || !parsed["project_history"].is_array()) {
    return history;
  }
  for (const Json& element : parsed["project_history"]) {
    if (element.is_string()) {
      history.push_back(Json{{"name", element}, {"branch", ""}, {"first_seen", seeded_at}, {"last_seen", seeded_at}});
      continue;
    }
    if (!element.is_object()) continue;
    Json entry = Json::object();
    bool complete = true;
    for (const char* key : {"name", "branch", "first_seen", "last_seen"}) {
      complete = complete && element.contains(key) && element.at(key).is_string();
      if (complete) entry[key] = element.at(key);
    }
    if (complete) history.push_back(std::move(entry));
  }
  return history;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qel::fuzz::private_home();
  std::filesystem::create_directories(qel::agent_worktree_dir(kAgent));
  std::filesystem::create_directories(qel::detail::legacy_agent_dir(kAgent));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view older = qel::fuzz::as_text(data, size);
  const auto record_path = qel::agent_info_path(kAgent);
  std::filesystem::remove(record_path);
  qel::fuzz::replace_file(qel::detail::legacy_info_path(kAgent), older);

  const auto before = std::chrono::system_clock::now();
  check(qel::seed_agent_info_from_legacy(kAgent), "seeding did not write the record");
  check(!qel::seed_agent_info_from_legacy(kAgent), "seeding rewrote an existing record");

  const std::string text = qel::fuzz::read_whole_file(record_path);
  check(qel::fuzz::valid_utf8(text), "the record is not UTF-8");
  const Json record = Json::parse(text, nullptr, false);
  check(record.is_object(), "the record does not parse back as an object");

  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  const bool has_project = record.contains("last_project_name");
  const std::vector<std::string> expected_keys =
      has_project ? std::vector<std::string>{"agent_id", "last_started", "last_machine_name", "last_project_name",
                                             "machine_history", "project_history"}
                  : std::vector<std::string>{"agent_id", "last_started", "last_machine_name", "machine_history",
                                             "project_history"};
  check(keys == expected_keys, "record members are not the expected ones in their order");
  check(record["agent_id"] == kAgent && record["last_machine_name"] == "fuzzhost", "wrong agent or machine");

  // The older file was written just now, so its time is now, to the second.
  const std::string seeded_at = record["last_started"].get<std::string>();
  check(qel::fuzz::fixed_form_timestamp(seeded_at), "last_started is not timestamp text");
  const auto seeded = qel::platform::parse_rfc3339(seeded_at);
  check(seeded && *seeded <= before && before - *seeded < std::chrono::seconds(5), "last_started is not the file time");
  check(record["machine_history"] ==
            Json::array({Json{{"name", "fuzzhost"}, {"first_seen", seeded_at}, {"last_seen", seeded_at}}}),
        "machine history is not the one machine entry");

  const Json history = expected_history(older, seeded_at);
  check(record["project_history"] == history, "project history differs from the older record's");
  check(has_project == !history.empty(), "last_project_name present without history, or missing with one");
  if (has_project) check(record["last_project_name"] == history[0]["name"], "last_project_name is not the first");
  return 0;
}
