// The field table of the sync settings and the reading and writing it drives.
#include "common/owlery/settings_record.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/text.hpp"

namespace qel::detail {
namespace {

using json::Value;

// What a field holds decides its rule: the state, an optional text, or a
// counter.
struct StateField {};
using TextField = std::optional<std::string> SyncSettings::*;
using CounterField = std::uint32_t SyncSettings::*;

struct Field {
  std::string_view key;
  std::variant<StateField, TextField, CounterField> member;
};

// The record's fields in the order they are written.
constexpr auto kFields = std::to_array<Field>({
    {"state", StateField{}},
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
});

// How many members an aggregate has: the most initialisers it takes.
struct AnyValue {
  template <typename T>
  operator T() const {  // only asked about in a requires-expression
    return T{};
  }
};
template <typename T, typename... Given>
consteval std::size_t member_count() {
  if constexpr (requires { T{Given{}..., AnyValue{}}; }) {
    return member_count<T, Given..., AnyValue>();
  } else {
    return sizeof...(Given);
  }
}
// A member of the record without its row would be neither read nor written.
static_assert(member_count<SyncSettings>() == kFields.size(), "every member of SyncSettings needs a row in kFields");

const Field* field_named(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool read_state(const Value& value, SyncState& out) {
  const auto state = value.kind == Value::Kind::String ? sync_state_from_text(value.text) : std::nullopt;
  if (!state) return false;
  out = *state;
  return true;
}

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

bool read_field(const Field& field, const Value& value, SyncSettings& settings) {
  if (const auto* text = std::get_if<TextField>(&field.member)) return read_text(value, settings.*(*text));
  if (const auto* counter = std::get_if<CounterField>(&field.member)) return read_counter(value, settings.*(*counter));
  return read_state(value, settings.state);
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value{}; }

Value write_field(const Field& field, const SyncSettings& settings) {
  if (const auto* text = std::get_if<TextField>(&field.member)) return text_or_null(settings.*(*text));
  if (const auto* counter = std::get_if<CounterField>(&field.member)) {
    return Value::number(std::to_string(settings.*(*counter)));
  }
  return Value::string(std::string(sync_state_text(settings.state)));
}

// The rule a field's value broke, and what the field is taken as instead.
struct Rule {
  std::string_view wanted;
  std::string_view fallback;
};

Rule rule_of(const Field& field) {
  if (std::holds_alternative<TextField>(field.member)) return {"a string or null", "absent"};
  if (std::holds_alternative<CounterField>(field.member)) return {"a whole number from 0 to 4294967295", "0"};
  return {R"(one of "unset", "enabled", "declined", "remind-later", "failing")", R"("unset")"};
}

// A value as a warning shows it: short, on one line.
std::string shown(const Value& value) {
  constexpr std::size_t kShownBytes = 60;
  const auto cut = [](std::string_view text) {
    return text.size() <= kShownBytes ? std::string(text) : std::string(text.substr(0, kShownBytes)) + "...";
  };
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::False: return "false";
    case Value::Kind::True: return "true";
    case Value::Kind::Number: return cut(value.text);
    case Value::Kind::String: return cut(text::debug_quote(value.text));
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

// warn_once writes `line` unless it was the last line written about `place`
// (a file and a member): each load reads the file anew, and one bad value
// is worth one line, not one per load.  A place holds only its last line,
// so memory stays bounded by the places.
void warn_once(const std::string& place, const std::string& line) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> last_line;
  {
    const std::lock_guard hold(mutex);
    std::string& last = last_line[place];
    if (last == line) return;
    last = line;
  }
  platform::write_diagnostic_line(DiagnosticKind::Warning, line);
}

}  // namespace

SyncSettings sync_settings_from_json(const Value& sync, const std::filesystem::path& file) {
  const std::string file_text = git_path_text(file);
  if (sync.kind != Value::Kind::Object) {
    if (sync.kind != Value::Kind::Null) {
      warn_once(file_text + "\n", fmt::format("WARNING: cannot read the sync settings in {}: member \"sync\" is {}, not "
                                              "an object; sync stays off until it is corrected there or the sync "
                                              "settings are next changed",
                                              file_text, shown(sync)));
    }
    return {};
  }
  SyncSettings settings;
  for (const auto& [key, value] : sync.members()) {
    const Field* field = field_named(key);
    if (field == nullptr || read_field(*field, value, settings)) continue;
    // The field keeps the default it started with.
    const Rule rule = rule_of(*field);
    warn_once(file_text + "\n" + key,
              fmt::format("WARNING: cannot read \"{}\" of the sync settings in {}: {} is not {}; it is taken as {} "
                          "until it is corrected there or the sync settings are next changed",
                          key, file_text, shown(value), rule.wanted, rule.fallback));
  }
  return settings;
}

Value sync_settings_to_json(const SyncSettings& settings, const Value* previous) {
  Value sync = Value::object();
  for (const Field& field : kFields) sync.set(field.key, write_field(field, settings));
  if (previous != nullptr && previous->kind == Value::Kind::Object) {
    for (const auto& [key, value] : previous->members()) {
      if (field_named(key) == nullptr) sync.set(key, value);
    }
  }
  return sync;
}

}  // namespace qel::detail
