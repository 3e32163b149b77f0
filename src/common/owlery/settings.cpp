// The sync settings record and its place in <home>/settings.json.
#include "common/owlery/settings.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/owlery/damaged_copy.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings_record.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/console.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/types/json_document.hpp"

namespace qel {

using detail::settings_lock_path;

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

// What a save or a load finds in the file.
struct SettingsFile {
  std::filesystem::path path;
  std::optional<std::string> text;   // nothing when it cannot be read (missing included)
  std::optional<Value> document;     // the parsed text, when it is JSON
  [[nodiscard]] const Value* top_object() const {
    return document && document->kind == Value::Kind::Object ? &*document : nullptr;
  }
  [[nodiscard]] const Value* sync() const {
    const Value* top = top_object();
    return top == nullptr ? nullptr : top->find("sync");
  }
};

SettingsFile read_settings_file() {
  SettingsFile file{sync_settings_path(), std::nullopt, std::nullopt};
  if (auto text = platform::read_file(file.path)) file.text = std::move(*text);
  if (file.text) file.document = json::parse(*file.text);
  return file;
}

SyncSettings record_of(const SettingsFile& file) {
  const Value* sync = file.sync();
  return sync == nullptr ? SyncSettings{} : detail::sync_settings_from_json(*sync, file.path);
}

// Text that a save would lose: anything but an object, blanks aside.
bool would_be_lost(const SettingsFile& file) {
  if (!file.text || file.top_object() != nullptr) return false;
  return file.text->find_first_not_of(" \t\r\n") != std::string::npos;
}

// True when `url` gives a password in its user part, as in
// https://user:secret@host/repo.git.
bool holds_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).contains(':');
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
  const auto entries = platform::list_directory(dir);
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    const auto name = platform::unicode_path_text(entry.path.filename());
    if (!name) continue;
    if (const auto writer = writer_of(*name); writer && !process::is_running(*writer)) {
      std::error_code ignored;
      std::filesystem::remove(platform::long_path(entry.path), ignored);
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

SyncSettings load_sync_settings() { return record_of(read_settings_file()); }

namespace {

// A new settings file that will hold a password is made readable by its
// owner only before anything is written to it; an existing file keeps the
// permissions it has (replace_file carries them over).  True when it made
// the (empty) file.
std::expected<bool, std::error_code> make_private_if_new(const std::filesystem::path& target) {
  std::error_code error;
  if (std::filesystem::symlink_status(platform::long_path(target), error).type() !=
      std::filesystem::file_type::not_found) {
    return false;
  }
  if (auto created = platform::write_file(target, ""); !created) return std::unexpected(created.error());
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(platform::long_path(target), ignored);
    return std::unexpected(error);
  }
  return true;
}

// write_settings puts `settings` into what `file` held and writes the
// result; called under the settings lock.  `file` is taken whole: a large
// document is moved into the new one, not copied.
std::expected<void, std::error_code> write_settings(const SyncSettings& settings, SettingsFile file) {
  // Every valid JSON object keeps its other members, numbers with their
  // digits, and the unknown members of "sync"; anything else gives way to an
  // object holding only "sync", after a copy of it was kept.
  Value sync = detail::sync_settings_to_json(settings, file.sync());
  const bool lost = would_be_lost(file);
  Value top = file.top_object() != nullptr ? std::move(*file.document) : Value::object();
  top.set("sync", std::move(sync));  // an existing member keeps its place

  const auto text = json::dump_pretty(top);
  // Only text that is not UTF-8 stops the writer.
  if (!text) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));

  std::error_code ignored;
  std::filesystem::create_directories(platform::long_path(file.path.parent_path()), ignored);
  if (lost) {
    const auto copy = detail::keep_damaged_copy(file.path, *file.text);
    if (!copy) return std::unexpected(copy.error());  // never replace what could not be kept
    platform::write_diagnostic_line(DiagnosticKind::Warning, fmt::format(
        "WARNING: {} is not a JSON object and is replaced by the sync settings; what it held is kept in {} "
        "(copy back from there what you need)",
        git_path_text(file.path), git_path_text(*copy)));
  }
  const auto target = platform::resolve_links(file.path).value_or(file.path);
  remove_abandoned_temporaries(target.parent_path());
  bool made_empty = false;
  if (settings.remote_url && holds_password(*settings.remote_url)) {
    const auto made = make_private_if_new(target);
    if (!made) return std::unexpected(made.error());
    made_empty = *made;
  }
  // Written beside the target and renamed over it, so that a failed or
  // interrupted save leaves the previous file whole.
  auto replaced = platform::replace_file(file.path, temporary_name(), *text);
  if (!replaced && made_empty) std::filesystem::remove(platform::long_path(target), ignored);
  return replaced;
}

}  // namespace

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
  // The other members are read and written back: that is a read-modify-write
  // of the whole file, and it takes the lock like every other.
  const auto lock = platform::FileLock::acquire(settings_lock_path(), kSettingsLockWait);
  if (!lock) return std::unexpected(lock.error());
  return write_settings(settings, read_settings_file());
}

std::expected<void, std::error_code> update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  const auto lock = platform::FileLock::acquire(settings_lock_path(), kSettingsLockWait);
  if (!lock) return std::unexpected(lock.error());
  // Read once: the record and the members kept around it come from the
  // same text.
  SettingsFile file = read_settings_file();
  SyncSettings settings = record_of(file);
  change(settings);
  return write_settings(settings, std::move(file));
}

}  // namespace qel
