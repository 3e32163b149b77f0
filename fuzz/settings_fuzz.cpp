// Any bytes as <home>/settings.json: loading gives the default record or the
// whole "sync" member read by its rules; saving what was loaded and loading
// again gives the same record; the file's other members survive the save.
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qel::SyncSettings;
using qel::SyncState;
using qel::fuzz::check;

// The record the rules give for a "sync" member, looked up key by key;
// nullopt when any member breaks its rule.
std::optional<SyncSettings> expected_sync(const Json& sync) {
  if (!sync.is_object()) return std::nullopt;
  SyncSettings out;
  if (const auto state = sync.find("state"); state != sync.end()) {
    if (!state->is_string()) return std::nullopt;
    const auto& text = state->get_ref<const std::string&>();
    if (text == "unset") {
      out.state = SyncState::Unset;
    } else if (text == "enabled") {
      out.state = SyncState::Enabled;
    } else if (text == "declined") {
      out.state = SyncState::Declined;
    } else if (text == "remind-later") {
      out.state = SyncState::RemindLater;
    } else if (text == "failing") {
      out.state = SyncState::Failing;
    } else {
      return std::nullopt;
    }
  }
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"remote_url", &out.remote_url},
      {"last_prompted_ts", &out.last_prompted_ts},
      {"remind_after_ts", &out.remind_after_ts},
      {"acked_ts", &out.acked_ts},
      {"last_failure_ts", &out.last_failure_ts},
      {"last_failure_reason", &out.last_failure_reason},
      {"next_retry_after_ts", &out.next_retry_after_ts},
  };
  for (const auto& [key, field] : texts) {
    const auto value = sync.find(key);
    if (value == sync.end() || value->is_null()) continue;
    if (!value->is_string()) return std::nullopt;
    *field = value->get<std::string>();
  }
  const std::pair<const char*, std::uint32_t*> counters[] = {
      {"consecutive_failures", &out.consecutive_failures},
      {"recovered_aborts", &out.recovered_aborts},
  };
  for (const auto& [key, field] : counters) {
    const auto value = sync.find(key);
    if (value == sync.end()) continue;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() > kMax) return std::nullopt;
      *field = static_cast<std::uint32_t>(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
      const auto number = value->get<std::int64_t>();
      if (number < 0 || static_cast<std::uint64_t>(number) > kMax) return std::nullopt;
      *field = static_cast<std::uint32_t>(number);
    } else {
      return std::nullopt;
    }
  }
  return out;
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qel::fuzz::private_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qel::fuzz::as_text(data, size);
  const auto path = qel::sync_settings_path();
  qel::fuzz::replace_file(path, bytes);

  // A raw NUL byte makes the file not JSON, whatever comes before it; so
  // does nesting deeper than the library reads.  Counted here on its own.
  const bool too_deep = nested_deeper_than(bytes, kMaxDepth);
  const Json top = bytes.find('\0') != std::string_view::npos || too_deep
                       ? Json(Json::value_t::discarded)
                       : Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // What this parser refuses besides: numbers a double cannot hold (1e400),
  // which the library keeps as written.  Such a document is still JSON, so
  // only the round trip is checked for it.
  const bool judged = too_deep || top.is_object() || !has_number_out_of_range(bytes);
  SyncSettings expected;
  if (top.is_object()) {
    if (const auto sync = top.find("sync"); sync != top.end()) expected = expected_sync(*sync).value_or(SyncSettings{});
  }
  const SyncSettings loaded = qel::load_sync_settings();
  check(!judged || loaded == expected, "loaded record is neither the default nor the whole \"sync\" member");

  check(qel::save_sync_settings(loaded).has_value(), "saving a loaded record failed");
  check(qel::load_sync_settings() == loaded, "save then load changed the record");
  if (!judged) return 0;

  // The file is now an object; what it held besides "sync" is still there,
  // in its order, and a new "sync" member came last.
  const Json after = Json::parse(qel::fuzz::read_whole_file(path), nullptr, false);
  check(after.is_object(), "saved settings are not a JSON object");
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
    check(after.size() == 1 && after.contains("sync"), "a file that was not an object did not become {\"sync\": ...}");
  }
  return 0;
}
