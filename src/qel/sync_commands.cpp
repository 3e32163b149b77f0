#include "qel_cli/sync_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/platform/shown_text.hpp"
#include "common/platform/timestamp.hpp"
#include "qel/agent_status.hpp"
#include "qel/history.hpp"
#include "qel/home.hpp"
#include "qel/store.hpp"
#include "qel/sync.hpp"
#include "qel/sync_report.hpp"
#include "qel/sync_settings.hpp"
#include "qel_cli/id_validator.hpp"
#include "qel_cli/no_agent.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/quiet.hpp"
#include "qel_cli/settings_view.hpp"
#include "qel_cli/sync_report_lines.hpp"
#include "qel_cli/sync_steer_commands.hpp"

namespace qel::cli {
namespace {

// Every change goes through update_sync_settings: the read-modify-write of
// the "sync" member under the settings lock, other members kept.
Outcome change_settings(const std::function<void(SyncSettings&)>& change) {
  if (auto saved = update_sync_settings(change); !saved) {
    return fail(fmt::format("cannot save the sync settings in {}: {}", git_path_text(sync_settings_path()),
                            saved.error().message()));
  }
  return {};
}

void clear_backoff(SyncSettings& settings) {
  settings.consecutive_failures = 0;
  settings.next_retry_after_ts.reset();
}

// Enabling starts afresh: the failures of an earlier remote say nothing of
// this one.
Outcome run_enable(const std::string& url) {
  auto changed = change_settings([&](SyncSettings& settings) {
    settings.state = SyncState::Enabled;
    settings.remote_url = url;
    clear_backoff(settings);
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
  });
  if (!changed) return changed;
  print_info(fmt::format("sync enabled: remote {}", url));
  // The library never rewires an existing origin, and every worktree shares
  // the store's: say so rather than let the new URL look in effect.
  if (tracked_store_present()) {
    if (const auto origin = store_origin_url(); origin && *origin != url) {
      // The line shows the URL with its password hidden: the command to copy
      // then needs the password put back.
      const bool hidden = text::redact_url_passwords(url) != url;
      print_error(fmt::format("note: the agent worktrees keep origin {} (enable never changes an existing origin; "
                              "to move them: qel sync set-url {}{})",
                              *origin, text::shell_word(url), hidden ? ", with the password for ***" : ""));
    }
  }
  warn_when_unreachable(url);
  return {};
}

// Declined is the state of a refused sync: nothing runs, and the remote and
// the accounting are kept for a later enable or status.
Outcome run_disable() {
  auto changed = change_settings([](SyncSettings& settings) { settings.state = SyncState::Declined; });
  if (!changed) return changed;
  print_info("sync disabled: state declined");
  return {};
}

bool retry_applies(SyncState state) { return state == SyncState::Enabled || state == SyncState::Failing; }

// Retry lifts what only an outside change can lift: Failing, and a pending
// back-off.  The last failure stays on record until a sync succeeds.
Outcome run_retry() {
  if (const SyncState state = load_sync_settings().state; !retry_applies(state)) {
    return fail(fmt::format("cannot retry: sync is {}, not enabled or failing (turn it on with: qel sync enable URL)",
                            sync_state_text(state)));
  }
  std::string before;
  auto changed = change_settings([&](SyncSettings& settings) {
    before = sync_state_text(settings.state);
    if (!retry_applies(settings.state)) return;  // changed meanwhile by someone else: left alone
    settings.state = SyncState::Enabled;
    clear_backoff(settings);
  });
  if (!changed) return changed;
  print_info(fmt::format("sync retry: state {} -> enabled, back-off cleared; sync every agent now with: qel sync now --all",
                         before));
  return {};
}

struct SyncNowOptions {
  std::string id;
  bool force = false;
  bool json = false;
  bool all = false;
};

std::string_view start_text(SyncStart start) {
  switch (start) {
    case SyncStart::Ran:
      return "ran";
    case SyncStart::NotEnabled:
      return "not-enabled";
    case SyncStart::BackingOff:
      return "backing-off";
  }
  return "unknown";
}

bool run_succeeded(const SyncSettings& after) {
  return after.state == SyncState::Enabled && after.consecutive_failures == 0 && !after.last_failure_reason;
}

// Why nothing ran, and what would change that.
std::string not_run_text(const SyncNowOptions& options, SyncStart start, const SyncSettings& settings,
                         std::string_view now) {
  if (start == SyncStart::BackingOff) {
    return fmt::format("sync of {} not run: backing off until {}; use --force, or qel sync retry", options.id,
                       with_relative_time(settings.next_retry_after_ts.value_or("?"), now));
  }
  const std::string hint = settings.state == SyncState::Failing ? "once the remote is back: qel sync retry"
                                                               : "turn it on with: qel sync enable URL";
  return fmt::format("sync of {} not run: sync is {}, not enabled ({})", options.id,
                     sync_state_text(settings.state), hint);
}

Outcome run_sync_now(const SyncNowOptions& options) {
  if (options.all) return run_sync_all(options.force);
  if (!existing_agent_worktree(options.id)) return fail(no_agent_text(options.id));
  const auto report = sync_agent_now_report(options.id, options.force);
  if (!report) return fail(fmt::format("cannot sync {}: {}", options.id, report.error().message()));
  const SyncStart start = report->ran == SyncRan::Ran          ? SyncStart::Ran
                         : report->ran == SyncRan::BackingOff ? SyncStart::BackingOff
                                                              : SyncStart::NotEnabled;
  const std::string now = platform::now_rfc3339();
  const SyncSettings after = load_sync_settings();
  const bool ran = start == SyncStart::Ran;
  // The settings keep the push's outcome; a refusal the agent's branch
  // brings on itself leaves them clean, and a stash or rebase that failed
  // before a push that worked is in the report only.
  const bool succeeded = ran && run_succeeded(after) && report->succeeded();
  // The remote the run went to is the worktree's origin: the library never
  // rewires an existing one, so it may not be the remote of the settings.
  const std::optional<std::string> origin =
      ran ? store_origin_url() : std::nullopt;

  if (options.json) {
    print_json(Json{{"agent", options.id},
                    {"start", start_text(start)},
                    {"succeeded", succeeded},
                    {"origin_url", json_text(origin)},
                    {"sync", settings_json(after, now)},
                    {"report", Json::parse(sync_report_json(*report))}});
  } else {
    if (ran) {
      print_line(succeeded ? fmt::format("synced {} with {}", options.id, origin.value_or("origin"))
                           : fmt::format("sync of {} failed; recorded:", options.id));
      Table table;
      add_settings_rows(table, after, now);
      add_origin_row(table, origin, after);
      table.print();
    }
    for (const std::string& line : sync_report_lines(*report, ReportOutcome::Shown)) print_line(line);
  }
  if (!ran) return fail(not_run_text(options, start, after, now));
  if (const auto held = stash_blocked_text(*report); held && !succeeded) {
    return fail(fmt::format("sync of {} {}", options.id, *held));
  }
  if (const auto blocked = blocked_push_text(*report)) {
    return fail(fmt::format("sync of {} failed: {}", options.id, *blocked));
  }
  if (!succeeded && pushed_despite_failed_steps(*report)) {
    return fail(fmt::format("sync of {} pushed, but its {}; {}", options.id, failed_steps_text(*report),
                            local_steps_next(*report)));
  }
  if (!succeeded) {
    // git's own line from this run, beside the reason the settings keep
    // where that is only a word ("remote-404").
    const std::string stored = after.last_failure_reason.value_or("no reason recorded");
    const auto& step = failed_sync_step(*report);
    std::string why = short_sync_reason(stored);
    if (step && !step->ok && !step->git_text.empty()) {
      const std::string words = short_git_reason(step->git_text);
      why = stored == "remote-404" ? fmt::format("{} (git: {})", why, words) : words;
    }
    const std::string next = after.state == SyncState::Failing
                                 ? std::string("then: qel sync retry")
                                 : fmt::format("then: qel sync now {} --force", options.id);
    if (step && step->timed_out()) {
      // A remote that is slow or far, or much to send: nothing to fix that
      // git could name.
      return fail(fmt::format("sync of {} failed: git {}; if the remote is reachable, try again: qel sync now {} --force",
                              options.id, step->git_text, options.id));
    }
    return fail(fmt::format("sync of {} failed: {}; fix the remote (qel sync set-url URL), {}", options.id, why, next));
  }
  return {};
}

}  // namespace

void add_sync_commands(CLI::App& app, Action& action) {
  CLI::App* sync = app.add_subcommand("sync", "Turn the sync on or off, lift a back-off, or sync one agent now");
  sync->require_subcommand(1);

  auto url = std::make_shared<std::string>();
  CLI::App* enable = sync->add_subcommand("enable", "Enable the sync to remote URL (clears the failure record)");
  enable->add_option("URL", *url, "The remote every agent branch is pushed to")->required()->check(
      CLI::Validator([](std::string& value) { return value.empty() ? std::string("empty URL") : std::string(); },
                     "URL", "non-empty"));
  enable->callback([&action, url] { action = [url] { return run_enable(*url); }; });

  CLI::App* disable = sync->add_subcommand("disable", "Turn the sync off (state declined; the remote is kept)");
  disable->callback([&action] { action = [] { return run_disable(); }; });

  CLI::App* retry = sync->add_subcommand(
      "retry", "Clear the back-off and lift a failing sync back to enabled (recovered aborts are kept)");
  retry->callback([&action] { action = [] { return run_retry(); }; });

  auto options = std::make_shared<SyncNowOptions>();
  CLI::App* now = sync->add_subcommand("now", "Sync one agent's branch with the remote at once");
  now->add_option("AGENT", options->id, "Agent id")->check(agent_id_validator());
  now->add_flag("--all", options->all, "Sync every agent, one line each");
  now->add_flag("--force", options->force, "Sync even while a back-off is pending");
  now->add_flag("--json", options->json, kJsonFlagHelp);
  now->callback([&action, options] {
    if (options->id.empty() && !options->all) throw CLI::RequiredError("AGENT");
    action = [options] { return run_sync_now(*options); };
  });
  add_sync_steer_commands(*sync, action);
}

}  // namespace qel::cli
