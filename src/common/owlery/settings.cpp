// The sync settings record and its place in <home>/settings.json.
#include "common/owlery/settings.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/types/json_document.hpp"

namespace qel {
namespace {

using json::Value;

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

constexpr std::string_view kTemporaryPrefix = "settings.json.";
constexpr std::string_view kTemporarySuffix = ".tmp";

// An optional text member is a string, or null for "absent".
bool read_text(const Value& value, std::optional<std::string>& out) {
  if (value.kind == Value::Kind::Null) {
    out.reset();
    return true;
  }
  if (value.kind != Value::Kind::String) return false;
  out = value.text;
  return true;
}

// A counter is a number written as an integer (no fraction, no exponent)
// from 0 to 4294967295; "-0" is 0.
bool read_counter(const Value& value, std::uint32_t& out) {
  if (value.kind != Value::Kind::Number) return false;
  std::string_view digits = value.text;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return false;  // fraction, exponent, too large
  if (negative && number != 0) return false;
  out = number;
  return true;
}

// from_json converts the "sync" member; any member that breaks its rule
// fails the whole record.  Keys that are not ours are ignored.
std::optional<SyncSettings> from_json(const Value& sync) {
  if (sync.kind != Value::Kind::Object) return std::nullopt;
  SyncSettings settings;
  for (const auto& [key, value] : sync.members) {
    bool ok = true;
    if (key == "state") {
      const auto state = value.kind == Value::Kind::String ? sync_state_from_text(value.text) : std::nullopt;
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

Value text_or_null(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value{}; }

// to_json writes all ten members in field order; absent texts as null.
Value to_json(const SyncSettings& settings) {
  Value sync = Value::object();
  sync.set("state", Value::string(std::string(sync_state_text(settings.state))));
  sync.set("remote_url", text_or_null(settings.remote_url));
  sync.set("last_prompted_ts", text_or_null(settings.last_prompted_ts));
  sync.set("remind_after_ts", text_or_null(settings.remind_after_ts));
  sync.set("acked_ts", text_or_null(settings.acked_ts));
  sync.set("consecutive_failures", Value::number(std::to_string(settings.consecutive_failures)));
  sync.set("recovered_aborts", Value::number(std::to_string(settings.recovered_aborts)));
  sync.set("last_failure_ts", text_or_null(settings.last_failure_ts));
  sync.set("last_failure_reason", text_or_null(settings.last_failure_reason));
  sync.set("next_retry_after_ts", text_or_null(settings.next_retry_after_ts));
  return sync;
}

// read_document gives the file's parsed content; nothing when the file
// cannot be read or is not JSON.
std::optional<Value> read_document(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

// temporary_name names the file a save writes before renaming it over the
// settings.  The process id and a per-process counter keep two saves, in
// this process or another, from ever writing the same temporary file.
std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}{}-{}{}", kTemporaryPrefix, process::current_process_id(), counter.fetch_add(1),
                     kTemporarySuffix);
}

// The process id in a temporary file's name, when the name is one of ours.
std::optional<process::ProcessId> writer_of(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_prefix(kTemporaryPrefix.size());
  process::ProcessId id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc{} || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return id;
}

// A save killed mid-way leaves its temporary file; the next save removes
// those whose writer is gone.  Called under the settings lock.
void remove_abandoned_temporaries(const std::filesystem::path& dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    const auto name = platform::unicode_path_text(it->path().filename());
    if (!name) continue;
    if (const auto writer = writer_of(*name); writer && !process::is_running(*writer)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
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
  const auto top = read_document(sync_settings_path());
  if (!top || top->kind != Value::Kind::Object) return {};
  const Value* sync = top->find("sync");
  if (sync == nullptr) return {};
  return from_json(*sync).value_or(SyncSettings{});
}

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
  // The other members are read and written back: that is a read-modify-write
  // of the whole file, and it takes the lock like every other.
  const auto lock = platform::FileLock::acquire(settings_lock_path(), kSettingsLockWait);
  if (!lock) return std::unexpected(lock.error());
  const auto path = sync_settings_path();
  // Every valid JSON document keeps its other members, numbers with their
  // digits; a damaged or foreign file gives way to an object holding only
  // "sync".
  auto top = read_document(path);
  if (!top || top->kind != Value::Kind::Object) top = Value::object();
  top->set("sync", to_json(settings));  // an existing member keeps its place

  const auto text = json::dump_pretty(*top);
  // Only text that is not UTF-8 stops the writer.
  if (!text) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));

  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const auto dir = platform::resolve_links(path).value_or(path).parent_path();
  remove_abandoned_temporaries(dir);
  // Written beside the target and renamed over it, so that a failed or
  // interrupted save leaves the previous file whole.
  return platform::replace_file(path, temporary_name(), *text);
}

std::expected<void, std::error_code> update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  const auto lock = platform::FileLock::acquire(settings_lock_path(), kSettingsLockWait);
  if (!lock) return std::unexpected(lock.error());
  SyncSettings settings = load_sync_settings();
  change(settings);
  return save_sync_settings(settings);  // the same thread takes the lock again at once
}

}  // namespace qel
