/*
 * Registers two subcommands and carries them out. Parsing fills options held by shared pointers,
 * and each callback only stores a closure in the caller's action, so the work starts when the
 * caller runs that action. A commit gathers its names, passes the refusal checks, calls the
 * library with a temporary sync observer in place, and then prints its report. Once the commit
 * exists, a head or path list that cannot be read costs a detail of the report, not the success of
 * the command.
 */
#include "qel_cli/commit_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "qel/agent_status.hpp"
#include "qel/commit.hpp"
#include "qel/history.hpp"
#include "qel/sync_report.hpp"
#include "qel/worktree.hpp"
#include "qel_cli/commit_checks.hpp"
#include "qel_cli/id_validator.hpp"
#include "qel_cli/name_list.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/quiet.hpp"
#include "qel_cli/sync_report_lines.hpp"

namespace qel::cli {
namespace {

// files_from stays nullopt unless --files-from was given; the parse callback and run_commit both
// use that to tell "no list" from a list that turned out empty.
struct CommitOptions {
  std::string id;
  std::vector<std::string> files;
  std::optional<std::string> files_from;
  bool null = false;
  std::string message;
};

constexpr std::string_view kCommitFooter =
    "A commit holds the named files and whatever was staged in the agent's worktree before (git's index); the\n"
    "output names each path it holds that was not named.  A named file is staged even when a .gitignore\n"
    "ignores it; a named directory is staged whole, ignored files included.  Names are file names, never\n"
    "patterns.  Thousands of names: --files-from FILE (- for standard input), one a line, or NUL-separated\n"
    "with --null.\n";

// What the commit held beyond the names: paths staged before the call.
void name_paths_not_named(const CommitOptions& options, const std::vector<std::string>& names) {
  // Reads HEAD, so it has to run after the commit; before it, the paths would be those of the
  // preceding commit.
  const auto paths = agent_commit_paths(options.id, "HEAD");
  if (!paths) return;  // the commit is made; this line is a courtesy
  const auto extra = paths_not_named(*paths, names);
  if (extra.empty()) return;
  print_line(fmt::format("also committed, staged before and not named: {}", text::names_for_a_line(extra)));
}

Outcome run_commit(const CommitOptions& options) {
  // Names typed as arguments and names from the list add up, typed ones first; the checks below
  // see them as one set.
  std::vector<std::string> names = options.files;
  if (options.files_from) {
    auto listed = read_name_list(*options.files_from, options.null ? NameSeparator::Nul : NameSeparator::Line);
    if (!listed) return fail(fmt::format("cannot commit for {}: {}", options.id, listed.error()));
    names.insert(names.end(), listed->begin(), listed->end());
  }
  // Only an empty list leads here: the parse callback demands a FILE or --files-from, so with no
  // names at all files_from must hold a value and can be dereferenced.
  if (names.empty()) {
    return fail(fmt::format("cannot commit for {}: {} names no file (write one name a line, or use --null for "
                            "NUL-separated names)",
                            options.id, *options.files_from));
  }
  if (auto refused = commit_refusal(options.id, names, options.message)) return fail(std::move(*refused));
  // Set up before the library call, to catch its lines about the stamp, and kept until the
  // function returns.
  const StampNote note;
  // The sync after the commit tells its report to the observer.
  std::optional<SyncReport> synced;
  // The observer writes to a local by reference, so it must be taken out before this function
  // returns, on the failure path too; that is why the previous one goes back before the result is
  // looked at. Without a report `synced` stays empty and no sync lines are printed.
  SyncObserver previous = set_sync_observer([&synced](const SyncReport& report) { synced = report; });
  const auto committed = commit_agent_payload(options.id, names, options.message);
  (void)set_sync_observer(std::move(previous));  // gives back this scope's own observer
  if (!committed) return fail(commit_failure_text(options.id, names, committed.error()));
  // The commit is made; naming it is a courtesy that may fail alone.
  const auto head = agent_head(options.id);
  print_info(fmt::format("committed {} for {}: {}", head ? head->short_commit : "a commit", options.id,
                         text::first_line(options.message)));
  name_paths_not_named(options, names);
  if (synced) {
    // A sync that succeeded counts as Enabled without a look at the settings; after any other
    // result they are read now, so the lines tell the state as it is after the sync.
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
  // CLI11 writes into these fields during the parse, after this function has returned, so they
  // live on the heap and the lambdas' copies of the pointer keep them alive.
  auto options = std::make_shared<CommitOptions>();
  CLI::App* commit = app.add_subcommand("commit", "Commit files of an agent's worktree, stamped, then sync");
  commit->footer(std::string(kCommitFooter));
  commit->add_option("AGENT", options->id, "Agent id")->required()->check(agent_id_validator());
  commit->add_option("FILE", options->files, "Files, relative to the agent's worktree");
  commit->add_option("--files-from", options->files_from,
                     "Read more names from FILE (- for standard input), one a line")
      ->type_name("FILE");
  commit->add_flag("--null", options->null, "The names of --files-from are separated by NUL, not by line feeds");
  commit->add_option("-m,--message", options->message, "Commit message")->required();
  commit->callback([&action, options] {
    // Checked here, with the rest of the command line, before anything runs.
    if (options->files.empty() && !options->files_from) {
      throw CLI::RequiredError("FILE is required (or name the files in a list: --files-from FILE)",
                               CLI::ExitCodes::RequiredError);
    }
    // Without a list the flag would be ignored unnoticed, since run_commit looks at it only when
    // it reads one.
    if (options->null && !options->files_from) {
      throw CLI::ValidationError("--null", "it needs --files-from FILE, whose names it separates");
    }
    action = [options] { return run_commit(*options); };
  });

  auto id = std::make_shared<std::string>();
  CLI::App* worktree = app.add_subcommand("worktree", "Print an agent's worktree directory, creating it when missing");
  worktree->add_option("AGENT", *id, "Agent id")->required()->check(agent_id_validator());
  // `action` is held by reference and must outlive the parse; the id pointer is copied into the
  // inner closure, which runs later.
  worktree->callback([&action, id] { action = [id] { return run_worktree(*id); }; });
}

}  // namespace qel::cli
