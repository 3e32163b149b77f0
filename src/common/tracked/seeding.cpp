#include "common/tracked/seeding.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/git/stamp.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/tracked/worktree.hpp"
#include "common/types/agent_info.hpp"
#include "common/types/json_text.hpp"

namespace qel {

using detail::legacy_info_path;
using detail::machine_name;
using detail::project_history_entry_from_json;
using detail::to_json_text;
using detail::write_atomic;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::file_type own_type(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(platform::long_path(path), error).type();  // not_found (or none) when it cannot be read
}

// The older record is read only when it is a regular file reached without a
// link: owlery/<id>/info.json, with owlery and <id> real directories.  A link
// anywhere on that way could lead outside the home, and its text would be
// committed and pushed.  Absent: nothing is said; anything else is warned of.
bool plain_legacy_record(const fs::path& legacy) {
  const fs::path agent_dir = legacy.parent_path();
  const fs::path owlery = agent_dir.parent_path();
  const fs::file_type type = own_type(legacy);
  if (type == fs::file_type::not_found || type == fs::file_type::none) {
    if (own_type(agent_dir) != fs::file_type::symlink && own_type(owlery) != fs::file_type::symlink) return false;
  } else if (type == fs::file_type::regular && own_type(agent_dir) == fs::file_type::directory &&
             own_type(owlery) == fs::file_type::directory) {
    return true;
  }
  platform::write_diagnostic_line(DiagnosticKind::Warning,
      fmt::format("WARNING: skipping legacy record {}: not a regular file inside the home (a link, or not a file); "
                  "the agent's project history is not imported",
                  platform::path_text(legacy)));
  return false;
}

// The older record's modification time, or now when there is no such record.
std::string seed_time(const fs::path& legacy, bool readable) {
  if (!readable) return platform::now_rfc3339();
  std::error_code error;
  const auto modified = fs::last_write_time(platform::long_path(legacy), error);
  if (error) return platform::now_rfc3339();
  return platform::format_rfc3339(std::chrono::file_clock::to_sys(modified));
}

Json legacy_content(const fs::path& legacy, bool readable) {
  if (!readable) return Json::object();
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

// The write goes through <record>.tmp and a rename: a link in either place
// would be followed to wherever it leads.  A link where the record belongs is
// someone's (a sync can bring one): it is refused with a warning.  A link
// where the temporary file goes is only ever a leftover: it is removed.
bool links_out_of_the_way(const fs::path& record) {
  if (own_type(record) == fs::file_type::symlink) {
    platform::write_diagnostic_line(DiagnosticKind::Warning,
        fmt::format("WARNING: cannot write agent info record {}: it is a symbolic link; remove the link and open "
                    "the store again to write the record",
                    platform::path_text(record)));
    return false;
  }
  fs::path temporary = record;
  temporary += ".tmp";
  if (own_type(temporary) == fs::file_type::symlink) {
    std::error_code error;
    fs::remove(platform::long_path(temporary), error);  // the link itself, never what it leads to
    if (error) return false;
  }
  return true;
}

}  // namespace

bool seed_agent_info_from_legacy(std::string_view id) {
  // Both paths are built from the id: nothing before it is known to be a
  // plain name.
  if (!is_valid_id(id)) return false;
  const auto record_path = agent_info_path(id);
  if (!links_out_of_the_way(record_path)) return false;
  if (platform::exists_following_links(record_path)) return false;  // never rewritten

  const auto legacy = legacy_info_path(id);
  const bool readable = plain_legacy_record(legacy);
  const std::string seeded_at = seed_time(legacy, readable);
  TrackedAgentInfo info;
  info.agent_id = std::string(id);
  info.last_started = seeded_at;
  info.last_machine_name = machine_name();
  info.project_history = project_history(legacy_content(legacy, readable), seeded_at);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  info.machine_history.push_back({info.last_machine_name, seeded_at, seeded_at});

  const auto json = to_json_text(info);
  if (!json) return false;
  return write_atomic(record_path, *json).has_value();
}

}  // namespace qel
