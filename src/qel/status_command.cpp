/*
 * Registers the `status` subcommand and gathers what it reports into either one JSON document or a
 * set of text tables. Parsing only stores an action; when that runs, it either hands over to the
 * remote listing or goes through run_status. There the home and store are located first, because
 * their presence decides whether settings, older-layout agents and agent statuses are read at all.
 * Both output forms are then built from the same gathered values and the same clock reading, so
 * they differ in form but not in source.
 */
#include "qel_cli/status_command.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "qel/agent_status.hpp"
#include "qel/home.hpp"
#include "qel/migration.hpp"
#include "qel/sync_settings.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/remote_status.hpp"
#include "qel_cli/settings_view.hpp"
#include "qel_cli/store_lookup.hpp"
#include "qel_cli/sync_report_lines.hpp"

namespace qel::cli {
namespace {

struct StatusOptions {
  bool json = false;
  bool remote = false;
};

// An absent optional becomes JSON null rather than the "?" or "-" of the table, so a reader can
// tell "no value" from a real false or 0. The keys are there in either case.
Json agent_json(const AgentStatus& agent) {
  Json entry = Json::object();
  entry["id"] = agent.id;
  entry["worktree"] = platform::path_text(agent.worktree);
  entry["branch"] = json_text(agent.branch);
  entry["head"] = agent.head ? Json{{"commit", agent.head->commit}, {"subject", agent.head->subject},
                                    {"time", agent.head->time}}
                             : Json(nullptr);
  entry["uncommitted"] = agent.uncommitted ? Json(*agent.uncommitted) : Json(nullptr);
  entry["origin"] = agent.origin ? Json{{"ahead", agent.origin->ahead}, {"behind", agent.origin->behind}}
                                 : Json(nullptr);
  entry["stashed"] = agent.stash_entries;
  entry["unpushed"] = agent.unpushed ? Json(*agent.unpushed) : Json(nullptr);
  return entry;
}

// A sync that is failing or backing off stops pushing every agent's
// commits: why, and what lifts it.
struct SyncProblem {
  // Points at a string literal set in sync_problem, so copies of the struct need not own the text.
  std::string_view state;  // "failing" or "backing-off"
  std::string reason;      // short: the line that says what went wrong
  std::optional<std::string> git_words;  // git's, where the reason keeps none
};

// Shared by the text line and the JSON "next_step", which keeps the advice the same in both.
constexpr std::string_view kSyncNextStep = "fix the remote, then `qel sync retry`";

// Failing is tested first and needs no retry time. Enabled counts only while a retry is pending:
// with none pending the result is nullopt, even if a last failure reason is still recorded.
std::optional<SyncProblem> sync_problem(const SyncSettings& settings, std::string_view now) {
  std::string_view state;
  if (settings.state == SyncState::Failing) {
    state = "failing";
  } else if (settings.state == SyncState::Enabled && settings.retry_pending(now)) {
    state = "backing-off";
  } else {
    return std::nullopt;
  }
  // Both the short reason and git's words are taken from the full stored text, not one from the
  // other.
  const std::string stored = settings.last_failure_reason.value_or("no reason recorded");
  return SyncProblem{state, short_sync_reason(stored), remote_not_found_words(stored)};
}

// With reason R and git words W, a failing sync reads "sync is failing: R (git: W); " followed by
// the next step. Any state other than "failing" takes the back-off wording, so a new state needs
// its own branch here.
std::string sync_problem_line(const SyncProblem& problem, const SyncSettings& settings, std::string_view now) {
  const std::string why =
      problem.git_words ? fmt::format("{} (git: {})", problem.reason, *problem.git_words) : problem.reason;
  if (problem.state == "failing") return fmt::format("sync is failing: {}; {}", why, kSyncNextStep);
  return fmt::format("sync is backing off until {}: {}; {}",
                     with_relative_time(settings.next_retry_after_ts.value_or("?"), now), why, kSyncNextStep);
}

Json sync_problem_json(const std::optional<SyncProblem>& problem) {
  if (!problem) return nullptr;
  return {{"state", problem->state},
          {"reason", problem->reason},
          {"git_text", json_text(problem->git_words)},
          {"next_step", kSyncNextStep}};
}

// The store's first commit is dated at the Unix epoch, so that every home
// makes the same one: an agent whose head is still there committed nothing.
constexpr std::string_view kSeedTime = "1970-01-01T00:00:00Z";

// The COMMITTED cell: how long ago the head was committed.
std::string committed_cell(const AgentStatus& agent, std::string_view now) {
  if (!agent.head) return "?";
  // This compares text, not instants: head->time must use the same UTC spelling, with the trailing
  // Z, to match.
  if (agent.head->time == kSeedTime) return "never";
  return relative_time(agent.head->time, now).value_or(agent.head->time);
}

// Cells follow the header's order, so a new column must be added at the same place in both rows.
// "?" marks a missing value, while "-" marks a missing origin comparison.
void print_agents(const std::vector<AgentStatus>& agents, std::string_view now) {
  if (agents.empty()) {
    print_line("no agent worktrees");
    return;
  }
  Table table;
  table.add_row({"AGENT", "BRANCH", "HEAD", "COMMITTED", "STASHED", "UNPUSHED", "UNCOMMITTED", "AHEAD", "BEHIND",
                 "SUBJECT"});
  for (const auto& agent : agents) {
    const bool has_head = agent.head.has_value();
    // The outer test asks whether the answer is known, the inner one what it is.
    const std::string uncommitted = agent.uncommitted ? (*agent.uncommitted ? "yes" : "no") : "?";
    const std::string ahead = agent.origin ? fmt::format("{}", agent.origin->ahead) : "-";
    const std::string behind = agent.origin ? fmt::format("{}", agent.origin->behind) : "-";
    const std::string unpushed = agent.unpushed ? fmt::format("{}", *agent.unpushed) : "?";
    table.add_row({agent.id, agent.branch.value_or("(detached)"), has_head ? agent.head->commit.substr(0, 7) : "?",
                   committed_cell(agent, now), fmt::format("{}", agent.stash_entries), unpushed, uncommitted, ahead,
                   behind, has_head ? agent.head->subject : "?"});
  }
  table.print();
}

Outcome run_status(const StatusOptions& options) {
  // Read once, so that every relative time in one report counts from the same moment.
  const std::string now = platform::now_rfc3339();
  const FoundStore found = find_store();
  const auto& home = found.home;
  const auto& store = found.store;
  const bool present = found.present;
  // Loading would make a missing home (its path call creates it).
  const SyncSettings settings = found.home_present ? load_sync_settings() : SyncSettings{};
  const std::optional<SyncProblem> problem = sync_problem(settings, now);

  // Files of the older layout are imported by the next opening of the
  // store, which a status never makes: it says what would.
  const std::vector<std::string> legacy =
      found.home_present ? legacy_agents_in(tracked_dir_in(home)) : std::vector<std::string>{};

  std::vector<AgentStatus> agents;
  std::optional<std::string> origin;
  // Without a store, agents stays empty and origin unset; the JSON then lists "agents" as [].
  if (present) {
    origin = store_origin_url();
    auto read = read_agent_statuses();
    // Returns before anything is printed, so a failed read leaves no partial report.
    if (!read) return fail(read.error().message());
    agents = std::move(*read);
  }

  // This branch returns before the tables, keeping the JSON output a single document.
  if (options.json) {
    Json document = Json::object();
    document["home"] = platform::path_text(home);
    document["store"] = {{"present", present},
                         {"path", platform::path_text(store)},
                         {"origin_url", json_text(origin)},
                         {"legacy_waiting", legacy}};
    document["sync"] = settings_json(settings, now);
    document["sync_problem"] = sync_problem_json(problem);
    Json listed = Json::array();
    for (const auto& agent : agents) listed.push_back(agent_json(agent));
    document["agents"] = std::move(listed);
    print_json(document);
    return {};
  }

  Table summary;
  summary.add_row({"home", home_text(found)});
  const std::string no_store = legacy.empty() ? "no store (nothing committed yet)"
                                              : "no store yet (the older layout waits to be imported)";
  summary.add_row({"store", present ? platform::path_text(store) : no_store});
  add_settings_rows(summary, settings, now);
  add_origin_row(summary, origin, settings);
  summary.print();
  if (problem) print_line(sync_problem_line(*problem, settings, now));
  if (!legacy.empty()) {
    std::string ids;
    // The separator depends on ids being empty so far: quill and wren give "quill, wren", and the
    // line below then says "(2 agents)".
    for (const std::string& id : legacy) ids += (ids.empty() ? "" : ", ") + id;
    print_line(fmt::format("the older layout holds the files of {} ({} agent{}), not imported yet; import them with: "
                           "qel migrate",
                           ids, legacy.size(), legacy.size() == 1 ? "" : "s"));
  }
  // "no agent worktrees" can thus appear only for a store that is present; otherwise the store row
  // has already said there is none.
  if (present) {
    print_line("");
    print_agents(agents, now);
  }
  return {};
}

}  // namespace

// Parsing fills the options after this function has returned, so both lambdas share ownership of
// them. `action` is held by reference and must outlive the parsing of `app`.
void add_status_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<StatusOptions>();
  CLI::App* status = app.add_subcommand(
      "status", "Show the home, the store, the sync state and every agent worktree (no network, creates nothing; "
      "--remote: the remote's agents)");
  status->add_flag("--json", options->json, kJsonFlagHelp);
  status->add_flag("--remote", options->remote,
                   "List the agents on the sync's remote instead (one fetch into the store): last commit, its "
                   "machine and project, whether this home has a worktree");
  status->callback([&action, options] {
    action = [options] { return options->remote ? run_remote_status(options->json) : run_status(*options); };
  });
}

}  // namespace qel::cli
