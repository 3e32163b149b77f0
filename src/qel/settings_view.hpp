#pragma once
// How the sync settings are shown, by `qel status` and `qel sync now`.

#include <optional>
#include <string>
#include <string_view>

#include "qel/sync_settings.hpp"
#include "qel_cli/output.hpp"

namespace qel::cli {

// settings_json gives the accounting with the keys of settings.json (state,
// remote_url, consecutive_failures, recovered_aborts, last_failure_ts,
// last_failure_reason, next_retry_after_ts) and "backing_off": whether a
// sync starting at `now` would wait.
[[nodiscard]] Json settings_json(const SyncSettings& settings, std::string_view now);

// add_settings_rows adds the accounting to `table` as "name  value" rows.
void add_settings_rows(Table& table, const SyncSettings& settings, std::string_view now);

// add_origin_row adds a "worktree origin" row when the origin the worktrees
// share is not the remote of the settings: the library wires origin once
// and never changes it, so a remote set later does not reach them.
void add_origin_row(Table& table, const std::optional<std::string>& origin, const SyncSettings& settings);

}  // namespace qel::cli
