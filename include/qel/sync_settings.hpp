#pragma once
// The sync settings: member "sync" of <home>/settings.json.  Sync is off
// until a host (or the user, with `qel sync enable URL`) enables it with a
// remote URL; from then on every commit is pushed to the agent's branch on
// that remote, and failures are counted and backed off here.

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
// Only Enabled makes the sync act.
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

// sync_state_text(SyncState::RemindLater) == "remind-later"
[[nodiscard]] std::string_view sync_state_text(SyncState state);
[[nodiscard]] std::optional<SyncState> sync_state_from_text(std::string_view text);

// load_sync_settings never fails: a missing, unreadable or ill-formed file,
// or a "sync" member that is no object, gives the default record.  Each
// member of "sync" is read on its own: one that breaks its rule takes its
// default and is named in a WARNING line (once per process for the same
// value), and the others keep their values.
//   if (qel::load_sync_settings().state == qel::SyncState::Enabled) ...
[[nodiscard]] SyncSettings load_sync_settings();

// save_sync_settings replaces member "sync" of settings.json (or appends it),
// keeping every other member and the members of "sync" that are none of the
// record's fields (after those), under the settings lock.  The file keeps its
// permissions; a new one that will hold a URL with a password is made
// readable by its owner only.  A file that is not a JSON object is first
// copied to "settings.json.damaged-<UTC time>" beside it, and a WARNING line
// names the copy; when the copy cannot be made, the file is left as it is
// and the copy's error returned.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

// How long a settings update waits for another process's update.
inline constexpr std::chrono::milliseconds kSettingsLockWait{10'000};

// update_sync_settings loads the settings, lets `change` edit them and saves
// them, all under the settings lock, so that no update made at the same time
// by another thread or process is lost.  Errors: std::errc::timed_out when
// the lock stayed taken for kSettingsLockWait, else the save's error.
//   qel::update_sync_settings([](qel::SyncSettings& s) { s.state = qel::SyncState::Enabled; });
[[nodiscard]] std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace qel
