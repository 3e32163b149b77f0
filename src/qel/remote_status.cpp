#include "qel_cli/remote_status.hpp"

#include <fmt/format.h>

#include "common/platform/files.hpp"
#include "common/platform/timestamp.hpp"
#include "qel/remote_agents.hpp"
#include "qel_cli/history_commands.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/store_lookup.hpp"

namespace qel::cli {
namespace {

// The store's first commit is dated at the Unix epoch: a branch still there
// was pushed before its agent committed anything.
constexpr std::string_view kSeedTime = "1970-01-01T00:00:00Z";
// The agents without a worktree here that the closing line names.
constexpr std::size_t kNamesListed = 5;

Json agent_json(const RemoteAgent& agent) {
  return Json{{"id", agent.id},
              {"branch", "a-" + agent.id},
              {"head", {{"commit", agent.head.commit}, {"subject", agent.head.subject}, {"time", agent.head.time}}},
              {"stamp", stamp_json(agent.stamp)},
              {"worktree", agent.worktree ? Json(platform::path_text(*agent.worktree)) : Json(nullptr)}};
}

std::string committed_cell(const RemoteAgent& agent, std::string_view now) {
  if (agent.head.time == kSeedTime) return "never";
  return relative_time(agent.head.time, now).value_or(agent.head.time);
}

void print_agents(const RemoteAgents& listed, std::string_view now) {
  print_line(fmt::format("remote  {} (fetched {})", listed.remote, now));
  if (listed.agents.empty()) {
    print_line("the remote holds no agent branches yet (an agent's first synced commit pushes its branch a-<id>)");
    return;
  }
  print_line("");
  Table table;
  table.add_row({"AGENT", "HEAD", "COMMITTED", "MACHINE", "PROJECT", "WORKTREE", "SUBJECT"});
  std::string missing;
  std::size_t missing_count = 0;
  for (const RemoteAgent& agent : listed.agents) {
    table.add_row({agent.id, agent.head.short_commit, committed_cell(agent, now), agent.stamp.machine.value_or("-"),
                   agent.stamp.project.value_or("-"), agent.worktree ? "here" : "none", agent.head.subject});
    if (!agent.worktree) {
      missing += (missing.empty() ? "" : ", ") + agent.id;
      ++missing_count;
    }
  }
  table.print();
  if (missing_count == 1) {
    print_line(fmt::format("{0} has no worktree here; `qel worktree {0}` makes one that goes on from the remote's "
                           "branch",
                           missing));
  } else if (missing_count > 1) {
    // Past a few names the count says it better than a long line.
    const std::string who = missing_count <= kNamesListed ? missing : fmt::format("{} agents", missing_count);
    print_line(fmt::format("{} have no worktree here; `qel worktree AGENT` makes one that goes on from the remote's "
                           "branch",
                           who));
  }
}

}  // namespace

Outcome run_remote_status(bool json) {
  const std::string now = platform::now_rfc3339();
  // The library's calls make a missing home: a mistyped one is said first.
  if (const FoundStore found = find_store(); !found.home_present) {
    return fail(fmt::format("cannot list the remote's agents: there is no home at {} (check --home or QEL_HOME; "
                            "sync is turned on in a home with: qel sync enable URL)",
                            platform::path_text(found.home)));
  }
  const auto listed = read_remote_agents();
  if (!listed) return fail(listed.error().message());
  if (json) {
    Json agents = Json::array();
    for (const RemoteAgent& agent : listed->agents) agents.push_back(agent_json(agent));
    print_json(Json{{"remote", listed->remote}, {"fetched_at", now}, {"agents", std::move(agents)}});
    return {};
  }
  print_agents(*listed, now);
  return {};
}

}  // namespace qel::cli
