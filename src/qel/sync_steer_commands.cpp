/*
 * Carries out the log, set-url and sync-every-agent requests. add_sync_steer_commands only
 * registers subcommands: parsing fills shared option objects, a callback stores an Action, and the
 * work is done when that Action runs. run_sync_all is not registered here; it prints the result of
 * each agent and folds them into one Outcome. The wording comes from the report-line functions,
 * and outcome_line depends on the layout of sync_log_line.
 */
#include "qel_cli/sync_steer_commands.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/platform/console.hpp"
#include "qel/sync_remote.hpp"
#include "qel/sync_report.hpp"
#include "qel_cli/id_validator.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/progress_line.hpp"
#include "qel_cli/quiet.hpp"
#include "qel_cli/sync_report_lines.hpp"

namespace qel::cli {
namespace {

struct LogOptions {
  std::string id;
  bool json = false;
};

Outcome run_sync_log(const LogOptions& options) {
  const auto journal = read_sync_journal(options.id);
  if (!journal) return fail(fmt::format("cannot read the sync journal of {}: {}", options.id, journal.error().message()));
  if (options.json) {
    Json runs = Json::array();
    // Each report is parsed back from its JSON text so that it nests as an object in "runs" and
    // not as a quoted string. An empty journal gives an empty array here, not the sentence below.
    for (const SyncReport& report : *journal) runs.push_back(Json::parse(sync_report_json(report)));
    print_json(Json{{"agent", options.id}, {"runs", std::move(runs)}});
    return {};
  }
  if (journal->empty()) {
    print_line(fmt::format("no sync of {} recorded yet (a commit or qel sync now {} records one)", options.id,
                           options.id));
    return {};
  }
  for (const SyncReport& report : *journal) print_line(sync_log_line(report));
  return {};
}

Outcome run_set_url(const std::string& url) {
  // Only warns: the remote is moved even when the URL does not answer, and the command then still
  // succeeds.
  warn_when_unreachable(url);
  if (auto moved = set_sync_remote_url(url); !moved) {
    return fail(fmt::format("cannot move the sync remote to {}: {}; check the store, then run this again", url,
                            moved.error().message()));
  }
  print_info(fmt::format("sync remote set to {}; every agent's origin now points there", url));
  return {};
}

std::string outcome_line(const AgentSyncOutcome& one) {
  if (!one.report) return fmt::format("{}: cannot sync: {}", one.agent, one.report.error().message());
  const SyncReport& report = *one.report;
  // Covers runs with nothing to push too: an empty pushed list reads "quill: synced, pushed 0
  // commits".
  if (report.ran == SyncRan::Ran && report.succeeded()) {
    return fmt::format("{}: synced, pushed {} commit{}", one.agent, report.pushed.size(),
                       report.pushed.size() == 1 ? "" : "s");
  }
  // Drops the time and the two spaces that sync_log_line puts first: with a time of 20 characters,
  // the text from position 22 is kept.
  return fmt::format("{}: {}", one.agent, sync_log_line(report).substr(report.at.size() + 2));
}

}  // namespace

void warn_when_unreachable(const std::string& url) {
  if (auto checked = check_sync_remote(url); !checked) {
    print_error(fmt::format("warning: cannot reach {}: {}; the setting is kept: check the URL, or move it with: "
                            "qel sync set-url URL",
                            url, short_git_reason(checked.error().message())));
  }
}

Outcome run_sync_all(bool force) {
  // On a terminal, a line that the sync keeps redrawing until the agents'
  // own lines follow.
  ProgressLine progress_line(platform::stderr_is_terminal(), "syncing agents");
  // The callback borrows progress_line, so it must not be called after this function returns.
  const auto outcomes = sync_all_agents_now(force, [&progress_line](const SyncAllProgress& progress) {
    progress_line.show({progress.done, progress.total, progress.agent});
  });
  // Ends the redrawn line before anything else is printed, so that the agents' lines do not run
  // into it.
  progress_line.finish();
  if (outcomes.empty()) {
    print_line("no agent has a worktree yet: nothing to sync");
    return {};
  }
  bool all_good = true;
  bool failing = false;  // a remote found missing: only `qel sync retry` lets the agents sync again
  for (const AgentSyncOutcome& one : outcomes) {
    print_line(outcome_line(one));
    if (!one.report) {
      all_good = false;
      continue;
    }
    // outcome_line has already told the outcome, so Shown leaves just the stash, replaced-file and
    // repeated-try lines, indented under the agent.
    for (const std::string& line : sync_report_lines(*one.report, ReportOutcome::Shown)) print_line("  " + line);
    // Asked for, a sync that the back-off or a missing remote held is one
    // that did not happen: a timer running this must see it.
    const SyncRan ran = one.report->ran;
    // SyncRan::Off is absent from this test: an agent whose sync is off does not make the command
    // fail.
    if ((ran == SyncRan::Ran && !one.report->succeeded()) || ran == SyncRan::BackingOff || ran == SyncRan::Failing) {
      all_good = false;
    }
    failing = failing || ran == SyncRan::Failing;
  }
  // Tested before all_good, which is false here too; otherwise the user would be sent to --force
  // instead of retry.
  if (failing) {
    return fail("some agents did not sync (see above): the remote was not found; fix it (qel sync set-url URL), "
                "then: qel sync retry");
  }
  if (!all_good) return fail("some agents did not sync (see above); fix what each line names, then: qel sync now --all --force");
  return {};
}

void add_sync_steer_commands(CLI::App& sync, Action& action) {
  // Shared ownership keeps the options alive after this function returns: CLI11 writes into them
  // while parsing, and the stored Action reads them later. `action` is held by reference and must
  // outlive the parse.
  auto log = std::make_shared<LogOptions>();
  CLI::App* log_command = sync.add_subcommand("log", "List what each sync of an agent did (its journal)");
  log_command->add_option("AGENT", log->id, "Agent id")->required()->check(agent_id_validator());
  log_command->add_flag("--json", log->json, kJsonFlagHelp);
  log_command->callback([&action, log] { action = [log] { return run_sync_log(*log); }; });

  auto url = std::make_shared<std::string>();
  CLI::App* set_url = sync.add_subcommand("set-url", "Move the sync remote, and every agent's origin, to URL");
  set_url->add_option("URL", *url, "The new remote")->required()->check(
      CLI::Validator([](std::string& value) { return value.empty() ? std::string("empty URL") : std::string(); },
                     "URL", "non-empty"));
  set_url->callback([&action, url] { action = [url] { return run_set_url(*url); }; });
}

}  // namespace qel::cli
