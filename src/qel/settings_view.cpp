#include "qel_cli/settings_view.hpp"

#include <fmt/format.h>

#include "common/platform/text.hpp"
#include "qel_cli/sync_report_lines.hpp"

namespace qel::cli {

Json settings_json(const SyncSettings& settings, std::string_view now) {
  Json sync = Json::object();
  sync["state"] = std::string(sync_state_text(settings.state));
  sync["remote_url"] = json_text(settings.remote_url);
  sync["consecutive_failures"] = settings.consecutive_failures;
  sync["recovered_aborts"] = settings.recovered_aborts;
  sync["last_failure_ts"] = json_text(settings.last_failure_ts);
  sync["last_failure_reason"] = json_text(settings.last_failure_reason);
  sync["next_retry_after_ts"] = json_text(settings.next_retry_after_ts);
  sync["backing_off"] = settings.retry_pending(now);
  return sync;
}

namespace {

std::string failures_text(const SyncSettings& settings, std::string_view now) {
  const std::string count = fmt::format("{} in a row", settings.consecutive_failures);
  if (!settings.last_failure_ts && !settings.last_failure_reason) return count;
  const std::string reason = settings.last_failure_reason.value_or("no reason recorded");
  std::string shown = text::single_line(reason);
  // "remote-404" is all the settings keep: git's own words are in the journal.
  if (const auto words = remote_not_found_words(reason)) shown += fmt::format(" (git: {})", *words);
  return fmt::format("{}; last {}: {}", count,
                     with_relative_time(settings.last_failure_ts.value_or("at an unknown time"), now), shown);
}

std::string retry_text(const SyncSettings& settings, std::string_view now) {
  if (!settings.next_retry_after_ts) return "no back-off";
  const std::string when = with_relative_time(*settings.next_retry_after_ts, now);
  return settings.retry_pending(now) ? "not before " + when : "back-off over since " + when;
}

}  // namespace

void add_settings_rows(Table& table, const SyncSettings& settings, std::string_view now) {
  table.add_row({"sync", std::string(sync_state_text(settings.state))});
  table.add_row({"remote", settings.remote_url.value_or("none")});
  table.add_row({"failures", failures_text(settings, now)});
  table.add_row({"next retry", retry_text(settings, now)});
  table.add_row({"recovered aborts", fmt::format("{}", settings.recovered_aborts)});
}

void add_origin_row(Table& table, const std::optional<std::string>& origin, const SyncSettings& settings) {
  if (origin && origin != settings.remote_url) {
    table.add_row({"worktree origin", *origin + " (not the remote above: existing origins are kept)"});
  }
}

}  // namespace qel::cli
