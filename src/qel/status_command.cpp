#include "qel/status_command.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/sync/timestamp.hpp"
#include "qel/agent_facts.hpp"
#include "qel/output.hpp"
#include "qel/settings_view.hpp"
#include "qel/store_lookup.hpp"

namespace qel::cli {
namespace {

struct StatusOptions {
  bool json = false;
};

Json agent_json(const AgentFacts& agent) {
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
  return entry;
}


void print_agents(const std::vector<AgentFacts>& agents, std::string_view now) {
  if (agents.empty()) {
    print_line("no agent worktrees");
    return;
  }
  Table table;
  table.add_row({"AGENT", "BRANCH", "HEAD", "COMMITTED", "UNCOMMITTED", "AHEAD", "BEHIND", "SUBJECT"});
  for (const auto& agent : agents) {
    const bool has_head = agent.head.has_value();
    const std::string committed =
        has_head ? relative_time(agent.head->time, now).value_or(agent.head->time) : std::string("?");
    const std::string uncommitted = agent.uncommitted ? (*agent.uncommitted ? "yes" : "no") : "?";
    const std::string ahead = agent.origin ? fmt::format("{}", agent.origin->ahead) : "-";
    const std::string behind = agent.origin ? fmt::format("{}", agent.origin->behind) : "-";
    table.add_row({agent.id, agent.branch.value_or("(detached)"), has_head ? agent.head->commit.substr(0, 7) : "?",
                   committed, uncommitted, ahead, behind, has_head ? agent.head->subject : "?"});
  }
  table.print();
}

Outcome run_status(const StatusOptions& options) {
  const std::string now = now_rfc3339();
  const FoundStore found = find_store();
  const auto& home = found.home;
  const auto& store = found.store;
  const bool present = found.present;
  // Loading would make a missing home (its path call creates it).
  const SyncSettings settings = found.home_present ? load_sync_settings() : SyncSettings{};

  std::vector<AgentFacts> agents;
  std::optional<std::string> origin;
  if (present) {
    origin = origin_url_in(store);
    auto read = read_agent_facts(store);
    if (!read) return std::unexpected(read.error());
    agents = std::move(*read);
  }

  if (options.json) {
    Json document = Json::object();
    document["home"] = platform::path_text(home);
    document["store"] = {{"present", present}, {"path", platform::path_text(store)}, {"origin_url", json_text(origin)}};
    document["sync"] = settings_json(settings, now);
    Json listed = Json::array();
    for (const auto& agent : agents) listed.push_back(agent_json(agent));
    document["agents"] = std::move(listed);
    print_json(document);
    return {};
  }

  Table summary;
  summary.add_row({"home", home_text(found)});
  summary.add_row({"store", present ? platform::path_text(store) : "no store (nothing committed yet)"});
  add_settings_rows(summary, settings, now);
  add_origin_row(summary, origin, settings);
  summary.print();
  if (present) {
    print_line("");
    print_agents(agents, now);
  }
  return {};
}

}  // namespace

void add_status_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<StatusOptions>();
  CLI::App* status = app.add_subcommand(
      "status", "Show the home, the store, the sync state and every agent worktree (no network, creates nothing)");
  status->add_flag("--json", options->json, "Print one JSON document (keys listed in the README)");
  status->callback([&action, options] { action = [options] { return run_status(*options); }; });
}

}  // namespace qel::cli
