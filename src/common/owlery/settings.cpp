// The sync settings record and its place in <home>/settings.json.
#include "common/owlery/settings.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "common/owlery/layout.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/types/json_text.hpp"

namespace qel {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// An optional text member is a string, or null for "absent".
bool read_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// A counter is an integer as written in the text: the parser keeps numbers
// with a fraction or an exponent as floats, so those never get here.
bool read_counter(const Json& value, std::uint32_t& out) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) return false;
    out = static_cast<std::uint32_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0 || number > static_cast<std::int64_t>(max)) return false;
    out = static_cast<std::uint32_t>(number);
    return true;
  }
  return false;
}

// from_json converts the "sync" member; any member that breaks its rule
// fails the whole record.  Keys that are not ours are ignored.
std::optional<SyncSettings> from_json(const Json& sync) {
  if (!sync.is_object()) return std::nullopt;
  SyncSettings settings;
  for (const auto& [key, value] : sync.items()) {
    bool ok = true;
    if (key == "state") {
      const auto state = value.is_string() ? sync_state_from_text(value.get_ref<const std::string&>()) : std::nullopt;
      ok = state.has_value();
      if (ok) settings.state = *state;
    } else if (key == "remote_url") {
      ok = read_text(value, settings.remote_url);
    } else if (key == "last_prompted_ts") {
      ok = read_text(value, settings.last_prompted_ts);
    } else if (key == "remind_after_ts") {
      ok = read_text(value, settings.remind_after_ts);
    } else if (key == "acked_ts") {
      ok = read_text(value, settings.acked_ts);
    } else if (key == "consecutive_failures") {
      ok = read_counter(value, settings.consecutive_failures);
    } else if (key == "recovered_aborts") {
      ok = read_counter(value, settings.recovered_aborts);
    } else if (key == "last_failure_ts") {
      ok = read_text(value, settings.last_failure_ts);
    } else if (key == "last_failure_reason") {
      ok = read_text(value, settings.last_failure_reason);
    } else if (key == "next_retry_after_ts") {
      ok = read_text(value, settings.next_retry_after_ts);
    }
    if (!ok) return std::nullopt;
  }
  return settings;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// to_json writes all ten members in field order; absent texts as null.
Json to_json(const SyncSettings& settings) {
  Json sync = Json::object();
  sync["state"] = std::string(sync_state_text(settings.state));
  sync["remote_url"] = text_or_null(settings.remote_url);
  sync["last_prompted_ts"] = text_or_null(settings.last_prompted_ts);
  sync["remind_after_ts"] = text_or_null(settings.remind_after_ts);
  sync["acked_ts"] = text_or_null(settings.acked_ts);
  sync["consecutive_failures"] = settings.consecutive_failures;
  sync["recovered_aborts"] = settings.recovered_aborts;
  sync["last_failure_ts"] = text_or_null(settings.last_failure_ts);
  sync["last_failure_reason"] = text_or_null(settings.last_failure_reason);
  sync["next_retry_after_ts"] = text_or_null(settings.next_retry_after_ts);
  return sync;
}

// read_json gives the file's parsed content; a discarded value when the file
// cannot be read or is not JSON.
Json read_json(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return Json(Json::value_t::discarded);
  return detail::parse_json_document(*text);
}

// temporary_path names the file a save writes before renaming it over the
// settings.  The process id and a per-process counter keep two saves, in
// this process or another, from ever writing the same temporary file.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const auto name = fmt::format("settings.json.{}-{}.tmp", process::current_process_id(), counter.fetch_add(1));
  return target.parent_path() / name;
}

}  // namespace

std::string_view sync_state_text(SyncState state) {
  for (const auto& [value, text] : kStateTexts) {
    if (value == state) return text;
  }
  return "unset";
}

std::optional<SyncState> sync_state_from_text(std::string_view text) {
  for (const auto& [value, known] : kStateTexts) {
    if (known == text) return value;
  }
  return std::nullopt;
}

bool SyncSettings::retry_pending(std::string_view now) const {
  // std::string_view compares through char_traits<char>, which orders bytes
  // as unsigned char; a proper prefix sorts first.
  return next_retry_after_ts.has_value() && now < std::string_view(*next_retry_after_ts);
}

SyncSettings load_sync_settings() {
  const Json top = read_json(sync_settings_path());
  if (!top.is_object()) return {};
  const auto sync = top.find("sync");
  if (sync == top.end()) return {};
  return from_json(*sync).value_or(SyncSettings{});
}

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
  // The other members are read and written back: that is a read-modify-write
  // of the whole file, and it takes the lock like every other.
  const auto lock = platform::FileLock::acquire(settings_lock_path(), kSettingsLockWait);
  if (!lock) return std::unexpected(lock.error());
  const auto path = sync_settings_path();
  Json top = read_json(path);
  // A damaged or foreign file is not an error: it gives way to an object
  // holding only "sync".
  if (!top.is_object()) top = Json::object();
  // operator[] keeps an existing member in its place and appends a new one.
  top["sync"] = to_json(settings);

  std::string text;
  try {
    text = top.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    // Only text that is not UTF-8 makes the strict writer fail.
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }

  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // Written beside the target and renamed over it, so that a failed or
  // interrupted save leaves the previous file whole.
  return platform::replace_file(path, temporary_path(path), text);
}

std::expected<void, std::error_code> update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  const auto lock = platform::FileLock::acquire(settings_lock_path(), kSettingsLockWait);
  if (!lock) return std::unexpected(lock.error());
  SyncSettings settings = load_sync_settings();
  change(settings);
  return save_sync_settings(settings);  // the same thread takes the lock again at once
}

}  // namespace qel
