#pragma once
// The sync settings: member "sync" of <home>/settings.json.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// Stored as "unset", "enabled", "declined", "remind-later", "failing".
// Only Enabled makes the sync operations act.
enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  // retry_pending: a back-off is running, i.e. `now` sorts byte-wise strictly
  // before next_retry_after_ts.
  [[nodiscard]] bool retry_pending(std::string_view now) const;
  bool operator==(const SyncSettings&) const = default;
};

[[nodiscard]] std::string_view sync_state_text(SyncState state);
[[nodiscard]] std::optional<SyncState> sync_state_from_text(std::string_view text);

// load_sync_settings never fails: a missing, unreadable or ill-formed file
// (or any bad member) gives the default record.
[[nodiscard]] SyncSettings load_sync_settings();

// save_sync_settings replaces member "sync" of settings.json in place (or
// appends it), keeping every other member, and writes the file pretty-printed
// through a temporary file and a rename, under the settings lock.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

// update_sync_settings loads the settings, lets `change` edit them and saves
// them, all under the settings lock, so that no update made at the same time
// by another thread or process is lost.  Errors: std::errc::timed_out when
// the lock stayed taken for kSettingsLockWait, else the save's error.
//   update_sync_settings([](SyncSettings& s) { s.state = SyncState::Enabled; });
[[nodiscard]] std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

inline constexpr std::chrono::milliseconds kSettingsLockWait{10'000};

}  // namespace qel
