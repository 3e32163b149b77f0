// qel status: the home, the store, the sync accounting and every agent
// worktree; creates nothing and reaches no remote.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/sync_run.hpp"
#include "common/tracked/sync_now.hpp"
#include "common/tracked/worktree.hpp"
#include "qel/sync_report.hpp"
#include "command_home.hpp"
#include "legacy_layout.hpp"

namespace qel {

using detail::sync_branch_report;

namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

class Status : public qel::testing::CommandHome {
 protected:
  // Another clone of the remote pushes one commit onto `branch`.
  void push_from_elsewhere(const std::string& branch) {
    const fs::path clone = scratch() / "elsewhere";
    (void)git_ok(scratch(), {"clone", "-q", "--branch", branch, remote().string(), clone.string()});
    (void)testing::commit_file(clone, "elsewhere.md", "from another machine\n", "elsewhere");
    (void)git_ok(clone, {"push", "-q", "origin", branch});
  }
  // A sync that puts the agent's stray file aside: the one a commit runs
  // (a sync on request leaves it where it is).
  void put_aside(std::string_view id, std::string_view name) {
    ASSERT_NO_FATAL_FAILURE(write_in_worktree(id, name, "stray\n"));
    const SyncReport report = sync_branch_report(agent_branch(id), agent_worktree_dir(id));
    ASSERT_FALSE(report.stash_commit.empty());
  }
  // quill and lark synced once; then, the sync declined, quill one commit
  // ahead of origin's copy of its branch.
  void sync_lark_and_quill_then_commit_quill_alone() {
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));
    ASSERT_NO_FATAL_FAILURE(commit_payload("lark", "l.md", "one\n", "lark synced"));
    SyncSettings off = enabled();
    off.state = SyncState::Declined;
    write_settings(off);
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "two\n", "second notes"));
  }
  // quill synced once, then, the sync declined, one commit per subject of
  // `local` made here, and one pushed from another machine and fetched.
  void diverge_quill_from_origin(const std::vector<std::string>& local) {
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));  // synced
    SyncSettings off = enabled();
    off.state = SyncState::Declined;
    write_settings(off);
    for (std::size_t k = 0; k < local.size(); ++k) {
      ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", fmt::format("{}\n", k + 2), local[k]));
    }
    ASSERT_NO_FATAL_FAILURE(push_from_elsewhere("a-quill"));
    (void)git_ok(agent_worktree_dir("quill"), {"fetch", "-q", "origin", "a-quill"});
  }
  void commit_many(std::string_view id, int count) {
    for (int k = 0; k < count; ++k) {
      ASSERT_NO_FATAL_FAILURE(commit_payload(id, "n.md", std::to_string(k) + "\n", "commit " + std::to_string(k)));
    }
  }
};

// The cells of one table line: columns stand two blanks apart or more, and no
// cell of these rows holds two blanks in a row.
std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> cells;
  while (!line.empty()) {
    const std::size_t gap = line.find("  ");
    cells.emplace_back(line.substr(0, gap));
    const std::size_t next = line.find_first_not_of(' ', gap);
    if (next == std::string_view::npos) break;
    line.remove_prefix(next);
  }
  return cells;
}

// The cell of `column` in the row of `agent` of the agents' table.
std::string agent_cell(const std::string& out, std::string_view agent, std::string_view column) {
  std::vector<std::string> header;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string_view line(out.data() + start, end - start);
    start = end + 1;
    auto cells = cells_of(line);
    if (cells.empty()) continue;
    if (cells[0] == "AGENT") header = cells;
    if (cells[0] != agent || header.empty()) continue;
    const auto at = std::ranges::find(header, column);
    if (at == header.end() || static_cast<std::size_t>(at - header.begin()) >= cells.size()) return "<no cell>";
    return cells[static_cast<std::size_t>(at - header.begin())];
  }
  return "<no row>";
}

TEST_F(Status, FreshHomeSaysNoStoreAndCreatesNone) {
  const auto run = run_qel({"status"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.contains("no store")) << run.out;
  EXPECT_TRUE(run.out.contains("sync              unset")) << run.out;

  const auto json = testing::json_of(run_qel({"status", "--json"}));
  EXPECT_EQ(json["home"], home().string());
  EXPECT_EQ(json["store"]["present"], false);
  EXPECT_EQ(json["store"]["origin_url"], nullptr);
  EXPECT_EQ(json["agents"], nlohmann::ordered_json::array());
  EXPECT_EQ(json["sync"]["state"], "unset");
  EXPECT_FALSE(fs::exists(seed_dir()));
}

// A home whose older layout waits to be imported: the status names those
// agents and `qel migrate`, and imports nothing itself; once migrated, the
// store is there and the line is gone.
TEST_F(Status, OlderLayoutWaitingPointsAtMigrate) {
  const std::vector<std::string> ids = testing::write_legacy_agents(2);
  const auto run = run_qel({"status"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.contains("no store yet (the older layout waits to be imported)")) << run.out;
  EXPECT_TRUE(run.out.contains("the older layout holds the files of agent-000, agent-001 (2 agents), not imported "
                               "yet; import them with: qel migrate\n"))
      << run.out;
  const auto json = testing::json_of(run_qel({"status", "--json"}));
  EXPECT_EQ(json["store"]["legacy_waiting"], nlohmann::ordered_json(ids));
  EXPECT_FALSE(fs::exists(seed_dir()));
  EXPECT_TRUE(fs::exists(tracked_dir() / "agent-000.log"));

  const auto migrated = run_qel({"migrate"});
  ASSERT_EQ(migrated.exit_code, 0) << migrated.err;
  const auto after = run_qel({"status"});
  EXPECT_FALSE(after.out.contains("qel migrate")) << after.out;
  EXPECT_EQ(testing::json_of(run_qel({"status", "--json"}))["store"]["legacy_waiting"],
            nlohmann::ordered_json::array());
}

TEST_F(Status, AgentRowsTellHeadChangesAndDistanceToOrigin) {
  // A commit made while the sync is off is ahead; one pushed from another
  // machine and fetched is behind.
  ASSERT_NO_FATAL_FAILURE(diverge_quill_from_origin({"second notes"}));
  // wren: never synced, a file not committed.
  ASSERT_NO_FATAL_FAILURE(commit_payload("wren", "w.md", "w\n", "wren's"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("wren", "stray.txt", "stray\n"));

  qel::testing::GitRecorder recorder;
  const auto run = run_qel({"status", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto json = testing::json_of(run);
  ASSERT_EQ(json["agents"].size(), 2u) << run.out;
  const auto& quill = json["agents"][0];
  EXPECT_EQ(quill["id"], "quill");
  EXPECT_EQ(quill["branch"], "a-quill");
  EXPECT_EQ(quill["worktree"], agent_worktree_dir("quill").string());
  EXPECT_EQ(quill["head"]["commit"], git_ok(agent_worktree_dir("quill"), {"rev-parse", "HEAD"}));
  EXPECT_EQ(quill["head"]["subject"], "second notes");
  EXPECT_TRUE(platform::parse_rfc3339(quill["head"]["time"].get<std::string>()).has_value()) << quill["head"];
  EXPECT_EQ(quill["uncommitted"], false);
  EXPECT_EQ(quill["origin"], (nlohmann::ordered_json{{"ahead", 1}, {"behind", 1}}));
  const auto& wren = json["agents"][1];
  EXPECT_EQ(wren["id"], "wren");
  EXPECT_EQ(wren["uncommitted"], true);
  EXPECT_EQ(wren["origin"], nullptr);  // never fetched
  EXPECT_EQ(json["store"]["present"], true);
  EXPECT_EQ(json["sync"]["state"], "declined");

  // Read-only and offline: no remote step, no worktree made or pruned, no
  // `git stash` run (reading refs/stash for the STASHED column is fine).
  for (std::string_view step : {"fetch", "push", "pull", " stash", "worktree add", "prune", "commit"}) {
    EXPECT_EQ(recorder.count(step), 0u) << step;
  }

  const auto human = run_qel({"status"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  const std::string short_head = quill["head"]["commit"].get<std::string>().substr(0, 7);
  EXPECT_TRUE(human.out.contains("AGENT  BRANCH   HEAD")) << human.out;
  EXPECT_TRUE(human.out.contains("quill  a-quill  " + short_head)) << human.out;
  EXPECT_TRUE(human.out.contains("no           1      1       second notes")) << human.out;
  EXPECT_TRUE(human.out.contains("yes          -      -       wren's")) << human.out;
}

// Two commits ahead of origin's copy and one behind it: the table's AHEAD
// and BEHIND columns say what --json says, each in its own column.
TEST_F(Status, AheadAndBehindStandInTheirOwnColumns) {
  ASSERT_NO_FATAL_FAILURE(diverge_quill_from_origin({"second notes", "third notes"}));

  const auto json_run = run_qel({"status", "--json"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  const auto origin = testing::json_of(json_run)["agents"][0]["origin"];
  EXPECT_EQ(origin, (nlohmann::ordered_json{{"ahead", 2}, {"behind", 1}}));
  const auto table = run_qel({"status"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  constexpr std::pair<std::string_view, std::string_view> kColumns[] = {{"AHEAD", "ahead"}, {"BEHIND", "behind"}};
  for (const auto& [column, member] : kColumns) {
    SCOPED_TRACE(column);
    EXPECT_EQ(agent_cell(table.out, "quill", column), fmt::format("{}", origin[std::string(member)].get<int>()))
        << table.out;
  }
}

// An agent that committed nothing yet sits on the store's first commit,
// dated at the Unix epoch: it "committed never", not 20,000 days ago.
TEST_F(Status, AgentThatCommittedNothingYetCommittedNever) {
  const auto made = run_qel({"worktree", "lark"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_NO_FATAL_FAILURE(commit_payload("wren", "w.md", "w\n", "wren's"));
  const auto human = run_qel({"status"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(agent_cell(human.out, "lark", "COMMITTED"), "never") << human.out;
  EXPECT_TRUE(agent_cell(human.out, "wren", "COMMITTED").ends_with(" ago") ||
              agent_cell(human.out, "wren", "COMMITTED") == "now")
      << human.out;
  // The record keeps the commit's own time.
  const auto json = testing::json_of(run_qel({"status", "--json"}));
  EXPECT_EQ(json["agents"][0]["id"], "lark");
  EXPECT_EQ(json["agents"][0]["head"]["time"], "1970-01-01T00:00:00Z");
}

// Every entry under `dir`, with the size and time of each file: what a look
// must leave as it was.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string line = entry.path().string();
    if (entry.is_regular_file()) {
      line += fmt::format(" {} {}", entry.file_size(), entry.last_write_time().time_since_epoch().count());
    }
    entries.push_back(std::move(line));
  }
  std::ranges::sort(entries);
  return entries;
}

// One git run per agent at the most: what git can tell of every worktree at
// once (the head commits, the commits no remote holds, the remote-tracking
// refs, the stash) comes from a few runs in the store.  And a look changes
// nothing under the home.
TEST_F(Status, OneGitRunPerAgentAndNothingChanged) {
  ASSERT_NO_FATAL_FAILURE(sync_lark_and_quill_then_commit_quill_alone());
  ASSERT_NO_FATAL_FAILURE(commit_payload("wren", "w.md", "w\n", "wren's"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("wren", "stray.txt", "stray\n"));
  const auto before = tree_of(home());

  qel::testing::GitRecorder recorder;
  const auto run = run_qel({"status", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto runs = recorder.runs();
  constexpr std::string_view kAgents[] = {"lark", "quill", "wren"};
  for (std::string_view id : kAgents) {
    SCOPED_TRACE(id);
    const std::string worktree = agent_worktree_dir(id).string();
    EXPECT_LE(std::ranges::count_if(runs,
                                    [&](const std::vector<std::string>& args) {
                                      return std::ranges::find(args, worktree) != args.end();
                                    }),
              1);
  }
  std::string calls;
  for (const auto& call : recorder.calls()) calls += call + "\n";
  EXPECT_LE(runs.size(), std::size(kAgents) + 8) << calls;
  EXPECT_EQ(tree_of(home()), before);

  const auto json = testing::json_of(run);
  ASSERT_EQ(json["agents"].size(), 3u) << run.out;
  struct Expected {
    std::string_view subject;
    bool uncommitted;
    nlohmann::ordered_json origin;
    std::size_t unpushed;
  };
  const Expected expected[] = {
      {"lark synced", false, {{"ahead", 0}, {"behind", 0}}, 0},
      {"second notes", false, {{"ahead", 1}, {"behind", 0}}, 1},
      {"wren's", true, nullptr, 1},
  };
  for (std::size_t k = 0; k < std::size(kAgents); ++k) {
    SCOPED_TRACE(kAgents[k]);
    const auto& agent = json["agents"][k];
    EXPECT_EQ(agent["id"], kAgents[k]);
    EXPECT_EQ(agent["head"]["subject"], expected[k].subject);
    EXPECT_EQ(agent["head"]["commit"], git_ok(agent_worktree_dir(kAgents[k]), {"rev-parse", "HEAD"}));
    EXPECT_EQ(agent["uncommitted"], expected[k].uncommitted);
    EXPECT_EQ(agent["origin"], expected[k].origin);
    EXPECT_EQ(agent["unpushed"], expected[k].unpushed);
  }
}

// AHEAD and BEHIND count against origin's copy of the agent's branch, also
// when the user gave the branch another upstream by hand.
TEST_F(Status, DistanceIsToOriginsCopyWhateverUpstreamTheBranchHas) {
  ASSERT_NO_FATAL_FAILURE(sync_lark_and_quill_then_commit_quill_alone());
  (void)git_ok(agent_worktree_dir("quill"), {"branch", "-q", "--set-upstream-to=origin/a-lark"});

  const auto json = testing::json_of(run_qel({"status", "--json"}));
  ASSERT_EQ(json["agents"].size(), 2u);
  EXPECT_EQ(json["agents"][1]["id"], "quill");
  EXPECT_EQ(json["agents"][1]["origin"], (nlohmann::ordered_json{{"ahead", 1}, {"behind", 0}}));
}

// Every worktree shares the store's origin, wired once and never changed by
// the library: a remote enabled later does not reach them, and both
// `sync enable` and `status` say so.
TEST_F(Status, OriginTheWorktreesKeepIsShownWhenTheSettingsNameAnother) {
  write_settings(enabled());
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));
  EXPECT_EQ(testing::json_of(run_qel({"status", "--json"}))["store"]["origin_url"], remote().string());
  EXPECT_FALSE(run_qel({"status"}).out.contains("worktree origin"));

  const auto enable = run_qel({"sync", "enable", "/srv/elsewhere.git"});
  ASSERT_EQ(enable.exit_code, 0) << enable.err;
  EXPECT_TRUE(enable.err.starts_with("qel: note: the agent worktrees keep origin " + remote().string())) << enable.err;
  // Then the warning that the new URL does not answer.
  EXPECT_EQ(testing::line_count(enable.err), 2u);
  EXPECT_TRUE(enable.err.contains("\nqel: warning: cannot reach /srv/elsewhere.git: ")) << enable.err;

  const auto status = run_qel({"status"});
  EXPECT_TRUE(status.out.contains("remote            /srv/elsewhere.git\n")) << status.out;
  EXPECT_TRUE(status.out.contains("worktree origin   " + remote().string() + " (not the remote above")) << status.out;
}

// STASHED counts what the sync put aside; UNPUSHED counts the commits no
// remote-tracking ref holds, the store's own first commit on main left out,
// also for an agent that never synced (no origin branch to compare with).
TEST_F(Status, StashedAndUnpushedColumns) {
  struct Expected {
    std::string_view agent;
    std::size_t stashed;
    std::size_t unpushed;
  };
  const auto check = [](std::span<const Expected> expected) {
    const auto json = testing::json_of(run_qel({"status", "--json"}));
    const auto human = run_qel({"status"});
    ASSERT_EQ(human.exit_code, 0) << human.err;
    ASSERT_EQ(json["agents"].size(), expected.size()) << json;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const Expected& want = expected[k];
      SCOPED_TRACE(want.agent);
      EXPECT_EQ(json["agents"][k]["id"], want.agent);
      EXPECT_EQ(json["agents"][k]["stashed"], want.stashed);
      EXPECT_EQ(json["agents"][k]["unpushed"], want.unpushed);
      EXPECT_EQ(agent_cell(human.out, want.agent, "STASHED"), std::to_string(want.stashed)) << human.out;
      EXPECT_EQ(agent_cell(human.out, want.agent, "UNPUSHED"), std::to_string(want.unpushed)) << human.out;
    }
  };

  // Nothing ever synced: no remote-tracking ref at all.
  ASSERT_NO_FATAL_FAILURE(commit_many("wren", 3));
  static constexpr Expected kNeverSynced[] = {{"wren", 0, 3}};
  ASSERT_NO_FATAL_FAILURE(check(kNeverSynced));

  write_settings(enabled());
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "quill notes"));
  ASSERT_NO_FATAL_FAILURE(put_aside("quill", "draft.md"));
  ASSERT_NO_FATAL_FAILURE(put_aside("quill", "todo.md"));
  ASSERT_NO_FATAL_FAILURE(commit_payload("lark", "l.md", "one\n", "lark synced"));
  SyncSettings off = enabled();
  off.state = SyncState::Declined;
  write_settings(off);
  ASSERT_NO_FATAL_FAILURE(commit_payload("lark", "l.md", "two\n", "lark not pushed"));
  static constexpr Expected kMixed[] = {{"lark", 0, 1}, {"quill", 2, 0}, {"wren", 0, 3}};
  ASSERT_NO_FATAL_FAILURE(check(kMixed));
}

// A failing or backing-off sync gets one line: the line of git's text that
// says what went wrong (or, for "remote-404", which keeps none of git's
// words, those of the failed run in the journal), and what to do.
TEST_F(Status, StoppedSyncSaysWhyAndWhatToDo) {
  const std::string now = platform::now_rfc3339();
  const std::string later = platform::rfc3339_plus_seconds(now, 10 * 60 + 20);
  constexpr std::string_view kNext = "; fix the remote, then `qel sync retry`";
  const std::string not_there =
      "fatal: '/srv/gone.git' does not appear to be a git repository\n"
      "fatal: Could not read from remote repository.\n\nPlease make sure you have the correct access rights\n"
      "and the repository exists.\n";
  const std::string not_found =
      "remote: Repository not found.\nfatal: repository 'http://127.0.0.1:9/agents.git/' not found\n";
  struct Case {
    std::string_view name;
    SyncState state;
    bool backing_off;
    std::string stored_reason;
    std::string journal_git_text;  // empty: no journal
    std::string line;              // empty: none
    std::string_view json_state;
    std::string json_reason;
    nlohmann::ordered_json json_git_text;
  };
  const Case cases[] = {
      {"failing", SyncState::Failing, false, "fatal: no route\n", "",
       "sync is failing: fatal: no route" + std::string(kNext), "failing", "fatal: no route", nullptr},
      {"backing off", SyncState::Enabled, true, "fatal: no route\n", "",
       "sync is backing off until " + later + " (in 10 min): fatal: no route" + std::string(kNext), "backing-off",
       "fatal: no route", nullptr},
      {"git's long text, shortened to the line that says what went wrong", SyncState::Enabled, true,
       "nonzero: " + not_there, "",
       "sync is backing off until " + later +
           " (in 10 min): fatal: '/srv/gone.git' does not appear to be a git repository" + std::string(kNext),
       "backing-off", "fatal: '/srv/gone.git' does not appear to be a git repository", nullptr},
      {"remote-404, with git's words from the journal", SyncState::Failing, false, "remote-404", not_found,
       "sync is failing: the remote repository was not found (git: remote: Repository not found.)" +
           std::string(kNext),
       "failing", "the remote repository was not found", "remote: Repository not found."},
      {"remote-404 and no journal", SyncState::Failing, false, "remote-404", "",
       "sync is failing: the remote repository was not found" + std::string(kNext), "failing",
       "the remote repository was not found", nullptr},
      {"enabled", SyncState::Enabled, false, "fatal: no route\n", "", "", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSettings settings = enabled();
    settings.state = c.state;
    settings.consecutive_failures = 1;
    settings.last_failure_reason = c.stored_reason;
    if (c.backing_off) settings.next_retry_after_ts = later;
    write_settings(settings);
    std::error_code ignored;
    fs::remove_all(home() / "journal", ignored);
    if (!c.journal_git_text.empty()) {
      SyncReport failed;
      failed.agent = "quill";
      failed.at = now;
      failed.ran = SyncRan::Ran;
      failed.push = SyncStep{.ok = false, .git_text = c.journal_git_text};
      fs::create_directories(home() / "journal");
      ASSERT_TRUE(platform::write_file(home() / "journal" / "quill.jsonl", sync_report_json(failed) + "\n"));
    }
    const auto run = run_qel({"status"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.contains("sync is "), !c.line.empty()) << run.out;
    if (!c.line.empty()) {
      EXPECT_TRUE(run.out.contains("\n" + c.line + "\n")) << run.out;
    }
    if (c.stored_reason == "remote-404") {
      const std::string beside = c.json_git_text.is_null() ? "remote-404\n" : "remote-404 (git: remote: Repository not found.)\n";
      EXPECT_TRUE(run.out.contains(beside)) << run.out;
    }
    const auto json = testing::json_of(run_qel({"status", "--json"}));
    if (c.json_state.empty()) {
      EXPECT_EQ(json["sync_problem"], nullptr);
    } else {
      EXPECT_EQ(json["sync_problem"], (nlohmann::ordered_json{{"state", c.json_state},
                                                              {"reason", c.json_reason},
                                                              {"git_text", c.json_git_text},
                                                              {"next_step", "fix the remote, then `qel sync retry`"}}));
    }
  }
}

TEST_F(Status, AccountingShowsFailureAndTimeToNextRetry) {
  SyncSettings failing = enabled();
  failing.state = SyncState::Failing;
  failing.consecutive_failures = 2;
  failing.recovered_aborts = 5;
  failing.last_failure_ts = platform::rfc3339_plus_seconds(platform::now_rfc3339(), -120);
  failing.last_failure_reason = "nonzero: fatal: first line\nsecond line";
  failing.next_retry_after_ts = platform::rfc3339_plus_seconds(platform::now_rfc3339(), 4 * 60 + 10);
  write_settings(failing);

  const auto run = run_qel({"status"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const std::string& line : {std::string("sync              failing"),
                                  "remote            " + remote().string(),
                                  std::string("failures          2 in a row; last ") + *failing.last_failure_ts +
                                      " (2 min ago): nonzero: fatal: first line second line",
                                  "next retry        not before " + *failing.next_retry_after_ts + " (in 4 min)",
                                  std::string("recovered aborts  5")}) {
    EXPECT_TRUE(run.out.contains(line + "\n")) << line << "\n" << run.out;
  }

  const auto json = testing::json_of(run_qel({"status", "--json"}));
  EXPECT_EQ(json["sync"], (nlohmann::ordered_json{{"state", "failing"},
                                                  {"remote_url", remote().string()},
                                                  {"consecutive_failures", 2},
                                                  {"recovered_aborts", 5},
                                                  {"last_failure_ts", *failing.last_failure_ts},
                                                  {"last_failure_reason", *failing.last_failure_reason},
                                                  {"next_retry_after_ts", *failing.next_retry_after_ts},
                                                  {"backing_off", true}}));
}

}  // namespace
}  // namespace qel
