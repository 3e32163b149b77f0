/*
 * Registers two subcommands whose CLI11 callbacks only store a closure in the shared Action; the
 * work happens when that closure is called. A commit passes the refusal check, then the library's
 * commit, then a line naming the new head, followed by the report of a sync if one arrived.
 * Failures leave early through fail with one text, and success is an empty Outcome.
 */
#include "qel/commit_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "qel/agent_status.hpp"
#include "qel/commit.hpp"
#include "qel/commit_checks.hpp"
#include "qel/id_validator.hpp"
#include "qel/output.hpp"
#include "qel/quiet.hpp"
#include "qel/sync_report.hpp"
#include "qel/sync_report_lines.hpp"
#include "qel/worktree.hpp"

namespace qel::cli {
namespace {

struct CommitOptions {
  std::string id;
  std::vector<std::string> files;
  std::string message;
};

Outcome run_commit(const CommitOptions& options) {
  if (auto refused = commit_refusal(options.id, options.files, options.message)) return fail(std::move(*refused));
  // Named so that it lives to the end of the function: a temporary would be gone before the commit
  // could warn about its stamp.
  const StampNote note;
  // The sync after the commit tells its report to the observer.
  std::optional<SyncReport> synced;
  // The lambda writes to a local by reference, so the former observer must be back before any
  // return below, the failed commit included.
  SyncObserver previous = set_sync_observer([&synced](const SyncReport& report) { synced = report; });
  const auto committed = commit_agent_payload(options.id, options.files, options.message);
  (void)set_sync_observer(std::move(previous));  // gives back this scope's own observer
  if (!committed) return fail(commit_failure_text(options.id, options.files, committed.error()));
  // The commit is made; naming it is a courtesy that may fail alone.
  const auto head = agent_head(options.id);
  print_info(fmt::format("committed {} for {}: {}", head ? head->short_commit : "a commit", options.id,
                         text::first_line(options.message)));
  if (synced) {
    // A sync that succeeded implies Enabled; otherwise the state is read now, after the commit.
    const SyncState after = synced->succeeded() ? SyncState::Enabled : load_sync_settings().state;
    for (const std::string& line : sync_report_lines(*synced, ReportOutcome::Told, after)) print_line(line);
  }
  return {};
}

Outcome run_worktree(const std::string& id) {
  const auto worktree = ensure_worktree(id);
  if (!worktree) return fail(fmt::format("cannot set up the worktree of {}: {}", id, worktree.error().message()));
  print_line(platform::path_text(*worktree));
  return {};
}

}  // namespace

void add_commit_commands(CLI::App& app, Action& action) {
  // Shared with the closure, because parsing fills it after this function has returned and the
  // closure reads it later still.
  auto options = std::make_shared<CommitOptions>();
  CLI::App* commit = app.add_subcommand("commit", "Commit files of an agent's worktree, stamped, then sync");
  commit->add_option("AGENT", options->id, "Agent id")->required()->check(agent_id_validator());
  commit->add_option("FILE", options->files, "Files, relative to the agent's worktree")->required();
  commit->add_option("-m,--message", options->message, "Commit message")->required();
  commit->callback([&action, options] { action = [options] { return run_commit(*options); }; });

  auto id = std::make_shared<std::string>();
  CLI::App* worktree = app.add_subcommand("worktree", "Print an agent's worktree directory, creating it when missing");
  worktree->add_option("AGENT", *id, "Agent id")->required()->check(agent_id_validator());
  worktree->callback([&action, id] { action = [id] { return run_worktree(*id); }; });
}

}  // namespace qel::cli
