// Any bytes as <home>/settings.json: loading gives the "sync" member read
// member by member (a bad one keeps its default); saving what was loaded and
// loading again gives the same record; the file's other members and the
// other members of "sync" survive the save; a file that was no object is
// copied once before it is replaced.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/owlery/layout.hpp"
#include "qel/diagnostics.hpp"
#include "common/owlery/settings.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qel::SyncSettings;
using qel::SyncState;
using qel::fuzz::check;

constexpr std::pair<std::string_view, std::optional<std::string> SyncSettings::*> kTexts[] = {
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
};
constexpr std::pair<std::string_view, std::uint32_t SyncSettings::*> kCounters[] = {
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
};

// The record the rules give for a "sync" member, looked up key by key: a
// member that breaks its rule keeps its default, the others their values.
SyncSettings expected_sync(const Json& sync) {
  SyncSettings out;
  if (!sync.is_object()) return out;
  if (const auto state = sync.find("state"); state != sync.end() && state->is_string()) {
    const auto& text = state->get_ref<const std::string&>();
    constexpr std::pair<std::string_view, SyncState> kStates[] = {{"unset", SyncState::Unset},
                                                                 {"enabled", SyncState::Enabled},
                                                                 {"declined", SyncState::Declined},
                                                                 {"remind-later", SyncState::RemindLater},
                                                                 {"failing", SyncState::Failing}};
    for (const auto& [name, value] : kStates) {
      if (text == name) out.state = value;
    }
  }
  for (const auto& [key, field] : kTexts) {
    const auto value = sync.find(std::string(key));
    if (value != sync.end() && value->is_string()) out.*field = value->get<std::string>();
  }
  for (const auto& [key, field] : kCounters) {
    const auto value = sync.find(std::string(key));
    if (value == sync.end()) continue;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Anything else ("-0" included) leaves 0.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= kMax) {
      out.*field = static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }
  }
  return out;
}

bool known_key(std::string_view key) {
  if (key == "state") return true;
  for (const auto& [name, field] : kTexts) {
    if (key == name) return true;
  }
  for (const auto& [name, field] : kCounters) {
    if (key == name) return true;
  }
  return false;
}

// The members of "sync" a save writes: the ten, then the other members the
// file's "sync" object held, in order.
std::vector<std::string> expected_sync_keys(const Json& before) {
  std::vector<std::string> keys{"state", "remote_url", "last_prompted_ts", "remind_after_ts", "acked_ts", "consecutive_failures",
          "recovered_aborts", "last_failure_ts", "last_failure_reason", "next_retry_after_ts"};
  if (before.is_object()) {
    for (const auto& item : before.items()) {
      if (!known_key(item.key())) keys.push_back(item.key());
    }
  }
  return keys;
}

constexpr std::size_t kMaxDepth = 512;

// Brackets outside strings, deeper than `limit`.
bool nested_deeper_than(std::string_view bytes, std::size_t limit) {
  std::size_t depth = 0;
  bool quoted = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// True when the text holds a number with an exponent of three digits or
// more, or an integer of more than 18 digits: the ones a double-based
// parser may refuse or round.
bool has_number_out_of_range(std::string_view bytes) {
  std::size_t digits = 0;
  bool in_exponent = false;
  std::size_t exponent_digits = 0;
  for (const char c : bytes) {
    if (c >= '0' && c <= '9') {
      ++(in_exponent ? exponent_digits : digits);
      if (digits > 18 || exponent_digits > 2) return true;
    } else if (c == 'e' || c == 'E') {
      in_exponent = digits > 0;
    } else if (!(in_exponent && (c == '+' || c == '-'))) {
      digits = 0;
      exponent_digits = 0;
      in_exponent = false;
    }
  }
  return false;
}

// A \u escape of a surrogate anywhere in the text.
bool has_surrogate_escape(std::string_view bytes) {
  for (std::size_t at = bytes.find("\\u"); at != std::string_view::npos; at = bytes.find("\\u", at + 1)) {
    if (at + 3 < bytes.size() && (bytes[at + 2] == 'd' || bytes[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").contains(bytes[at + 3])) {
      return true;
    }
  }
  return false;
}

// Copies a save kept beside the file it replaced.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& settings) {
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(settings.parent_path())) {
    if (entry.path().filename().string().starts_with("settings.json.damaged-")) copies.push_back(entry.path());
  }
  return copies;
}

// The library's warning lines of the current input: kept to be checked, and
// off standard error, which millions of runs would flood.
std::vector<std::string>& warnings() {
  static std::vector<std::string> lines;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qel::fuzz::private_home();
  qel::set_diagnostic_sink([](std::string_view line) { warnings().emplace_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qel::fuzz::as_text(data, size);
  warnings().clear();
  const auto path = qel::sync_settings_path();
  qel::fuzz::replace_file(path, bytes);

  // A raw NUL byte makes the file not JSON, whatever comes before it; so
  // does nesting deeper than the library reads.  Counted here on its own.
  const bool too_deep = nested_deeper_than(bytes, kMaxDepth);
  // The oracle's ordered objects search their members one by one: a large
  // object (the 50 000-member seed) would take it minutes.  Such input gets
  // the round trip only.
  constexpr std::size_t kOracleBytes = 64 * 1024;
  const bool large = bytes.size() > kOracleBytes;
  const Json top = large || bytes.find('\0') != std::string_view::npos || too_deep
                       ? Json(Json::value_t::discarded)
                       : Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // What this parser refuses besides: numbers a double cannot hold (1e400),
  // which the library keeps as written, and escapes of half a surrogate
  // pair, which the library reads and writes back.  Such a document is still
  // JSON, so only the round trip is checked for it.
  const bool judged =
      !large && (too_deep || top.is_object() || (!has_number_out_of_range(bytes) && !has_surrogate_escape(bytes)));
  SyncSettings expected;
  const Json* sync_before = nullptr;
  if (top.is_object()) {
    if (const auto sync = top.find("sync"); sync != top.end()) {
      sync_before = &*sync;
      expected = expected_sync(*sync);
    }
  }
  const SyncSettings loaded = qel::load_sync_settings();
  check(!judged || loaded == expected, "loaded record is not the \"sync\" member read member by member");

  check(qel::save_sync_settings(loaded).has_value(), "saving a loaded record failed");
  check(qel::load_sync_settings() == loaded, "save then load changed the record");
  // Copies are checked, then removed: each run starts from a home without any.
  const auto copies = damaged_copies(path);
  check(copies.size() <= 1, "one save kept more than one copy of the file it replaced");
  check(copies.empty() || qel::fuzz::read_whole_file(copies.front()) == bytes, "the copy differs from the file");
  const auto names_copy = [&](const std::string& line) {
    return line.find(copies.front().filename().string()) != std::string::npos;
  };
  check(copies.empty() || std::ranges::any_of(warnings(), names_copy), "a copy was kept with no warning naming it");
  for (const auto& copy : copies) std::filesystem::remove(copy);
  if (!judged) return 0;

  // What a save cannot keep, it copies first; nothing else is copied.
  const bool blank = bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
  check(copies.size() == (top.is_object() || blank ? 0u : 1u), "a file was copied that needed none, or not copied");

  // The file is now an object; what it held besides "sync" is still there,
  // in its order, and a new "sync" member came last.
  const Json after = Json::parse(qel::fuzz::read_whole_file(path), nullptr, false);
  check(after.is_object(), "saved settings are not a JSON object");
  check(after.contains("sync") && after["sync"].is_object(), "saved settings hold no \"sync\" object");
  std::vector<std::string> sync_keys;
  for (const auto& item : after["sync"].items()) sync_keys.push_back(item.key());
  const Json no_sync = Json::object();
  check(sync_keys == expected_sync_keys(sync_before != nullptr ? *sync_before : no_sync),
        "\"sync\" does not hold the ten members and then the other ones it held, in order");
  if (sync_before != nullptr && sync_before->is_object()) {
    for (const auto& item : sync_before->items()) {
      if (!known_key(item.key())) check(after["sync"][item.key()] == item.value(), "another \"sync\" member changed");
    }
  }
  if (top.is_object()) {
    Json others_before = top;
    Json others_after = after;
    others_before.erase("sync");
    others_after.erase("sync");
    check(others_before == others_after, "save lost, changed or reordered other members");
    const auto place = [](const Json& object) {
      std::size_t index = 0;
      for (const auto& item : object.items()) {
        if (item.key() == "sync") return index;
        ++index;
      }
      return index;
    };
    const std::size_t expected_place = top.contains("sync") ? place(top) : top.size();
    check(place(after) == expected_place, "\"sync\" is not where it was, or a new one is not last");
  } else {
    check(after.size() == 1, "a file that was not an object did not become {\"sync\": ...}");
  }
  return 0;
}
