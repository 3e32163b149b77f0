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

// load_sync_settings never fails: a missing, unreadable or ill-formed file,
// or a "sync" member that is no object, gives the default record.  Each
// member of "sync" is read on its own: one that breaks its rule takes its
// default and is named in a WARNING line on standard error (once per process
// for the same value), and the others keep their values.
[[nodiscard]] SyncSettings load_sync_settings();

// save_sync_settings replaces member "sync" of settings.json in place (or
// appends it), keeping every other member and the members of "sync" that
// are none of the ten fields (after those), and writes the file
// pretty-printed through a temporary file and a rename, under the settings
// lock.  The file keeps its permissions; a new one that will hold a URL with
// a password is made readable by its owner only.  A file that is not a JSON
// object is first copied to "settings.json.damaged-<UTC time>" beside it,
// and a WARNING line names the copy; when the copy cannot be made, the file
// is left as it is and the copy's error returned.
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
