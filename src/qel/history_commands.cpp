/*
 * Registers three subcommands that look at one agent's history and print what the library returns.
 * Each run function first asks for an existing worktree, so an agent without one gets the no-agent
 * text, and then makes one library call whose error becomes a failed outcome. The log is shown as
 * a table or as one JSON document, while patches and diffs go through print_git_text. The
 * callbacks only store closures over shared options, and the caller runs the chosen one after the
 * parse.
 */
#include "qel_cli/history_commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "qel/history.hpp"
#include "qel_cli/id_validator.hpp"
#include "qel_cli/no_agent.hpp"
#include "qel_cli/output.hpp"

namespace qel::cli {
namespace {

// A plain cut for the table, not checked to be unique; the JSON carries the ids uncut.
constexpr std::size_t kShortId = 7;
constexpr std::size_t kDefaultCount = 20;

struct LogOptions {
  std::string id;
  std::size_t count = kDefaultCount;
  bool json = false;
};

// substr stops at the end of the text, so an id shorter than the cut comes back whole.
std::string short_id(std::string_view id) { return std::string(id.substr(0, kShortId)); }

std::string or_dash(const std::optional<std::string>& value) { return value ? *value : "-"; }

// git's own text (a patch, a message) line by line, made safe to show but
// with its tabs kept: a patch's file names and indents hold them.
void print_git_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::string shown;
    // Each piece between tabs goes through shown_text by itself and the tabs are put back between
    // them: "a\tb" gives "a", a tab, "b". The break follows the last piece, so a line without
    // tabs, even an empty one, takes one round.
    while (true) {
      const std::size_t tab = line.find('\t');
      shown += shown_text(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      shown += '\t';
      line.remove_prefix(tab + 1);
    }
    print_line(shown);
    // A last line feed leaves nothing behind it, so "x\n" prints one line and no blank one after
    // it.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

Outcome run_log(const LogOptions& options) {
  if (!existing_agent_worktree(options.id)) return fail(no_agent_text(options.id));
  const auto commits = agent_log(options.id, options.count);
  if (!commits) return fail(fmt::format("cannot read the history of {}: {}", options.id, commits.error().message()));
  // Comes before the test for no commits, so a reader of the JSON gets an empty array there and
  // not a sentence.
  if (options.json) {
    Json list = Json::array();
    for (const auto& commit : *commits) {
      list.push_back(Json{{"commit", commit.commit},
                          {"subject", commit.subject},
                          {"time", commit.time},
                          {"on_remote", commit.on_remote},
                          {"stamp", stamp_json(commit.stamp)}});
    }
    print_json(Json{{"agent", options.id}, {"commits", std::move(list)}});
    return {};
  }
  if (commits->empty()) {
    print_line(fmt::format("no commits of {} yet", options.id));
    return {};
  }
  Table table;
  table.add_row({"COMMIT", "TIME", "ON REMOTE", "MACHINE", "PROJECT", "BRANCH", "HEAD", "SUBJECT"});
  for (const auto& commit : *commits) {
    // The cells must keep the order of the header row above; a new column needs a change in both
    // places.
    table.add_row({short_id(commit.commit), commit.time, commit.on_remote ? "yes" : "no", or_dash(commit.stamp.machine),
                   or_dash(commit.stamp.project), or_dash(commit.stamp.branch),
                   commit.stamp.head ? short_id(*commit.stamp.head) : "-", commit.subject});
  }
  table.print();
  return {};
}

Outcome run_show(const std::string& id, const std::string& revision) {
  if (!existing_agent_worktree(id)) return fail(no_agent_text(id));
  const auto shown = show_agent_commit(id, revision);
  if (!shown) {
    return fail(fmt::format("cannot show {} of {}: {} (see the commits with: qel log {})", revision, id,
                            shown.error().message(), id));
  }
  print_git_text(*shown);
  return {};
}

Outcome run_diff(const std::string& id) {
  if (!existing_agent_worktree(id)) return fail(no_agent_text(id));
  const auto changes = agent_worktree_changes(id);
  if (!changes) return fail(fmt::format("cannot read the changes of {}: {}", id, changes.error().message()));
  // Both parts have to be empty: new files that git does not track are absent from the diff, so a
  // worktree holding only those has an empty diff and still something to show.
  if (changes->diff.empty() && changes->untracked.empty()) {
    print_line(fmt::format("no uncommitted changes in {}", id));
    return {};
  }
  // An empty diff prints nothing here, and the output then starts with the untracked files.
  print_git_text(changes->diff);
  if (!changes->untracked.empty()) {
    print_line("untracked files:");
    for (const auto& name : changes->untracked) print_line("    " + shown_text(name));
  }
  return {};
}

CLI::Validator revision_validator() {
  return CLI::Validator(
      [](std::string& revision) -> std::string {
        // git reads a leading '-' as the start of an option, so such a text is turned down in the
        // parse. The returned text is the error; an empty one tells CLI11 that the value is
        // accepted.
        if (revision.empty() || revision.starts_with('-')) return "not a revision: \"" + revision + "\"";
        return {};
      },
      "", "revision");
}

}  // namespace

Json stamp_json(const CommitStamp& stamp) {
  return Json{{"machine", json_text(stamp.machine)},
              {"project", json_text(stamp.project)},
              {"branch", json_text(stamp.branch)},
              {"head", json_text(stamp.head)},
              {"head_subject", json_text(stamp.head_subject)}};
}

void add_history_commands(CLI::App& app, Action& action) {
  auto log_options = std::make_shared<LogOptions>();
  CLI::App* log = app.add_subcommand("log", "List an agent's commits with their stamps, newest first");
  log->add_option("AGENT", log_options->id, "Agent id")->required()->check(agent_id_validator());
  // The 20 in the help text is written by hand and has to change together with kDefaultCount.
  log->add_option("-n,--max-count", log_options->count, "Show at most N commits (default 20)")
      ->option_text("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  log->add_flag("--json", log_options->json,
                "Print one JSON document: agent, commits (commit, subject, time, on_remote, stamp)");
  log->callback([&action, log_options] { action = [log_options] { return run_log(*log_options); }; });

  auto show_id = std::make_shared<std::string>();
  // REV is optional and CLI11 writes to the string only when it is given, so the value set here
  // serves as the default.
  auto revision = std::make_shared<std::string>("HEAD");
  CLI::App* show = app.add_subcommand("show", "Show one commit of an agent: message, stamp and patch");
  show->add_option("AGENT", *show_id, "Agent id")->required()->check(agent_id_validator());
  show->add_option("REV", *revision, "Commit to show (default HEAD)")->check(revision_validator());
  show->callback(
      [&action, show_id, revision] { action = [show_id, revision] { return run_show(*show_id, *revision); }; });

  auto diff_id = std::make_shared<std::string>();
  CLI::App* diff = app.add_subcommand("diff", "Show an agent's uncommitted changes and untracked files");
  diff->add_option("AGENT", *diff_id, "Agent id")->required()->check(agent_id_validator());
  diff->callback([&action, diff_id] { action = [diff_id] { return run_diff(*diff_id); }; });
}

}  // namespace qel::cli
