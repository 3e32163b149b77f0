// qel status: the home, the store, the sync accounting and every agent
// worktree; creates nothing and reaches no remote.
#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
#include "common/sync/timestamp.hpp"
#include "common/tracked/worktree.hpp"
#include "command_home.hpp"

namespace qel {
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
};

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

TEST_F(Status, AgentRowsTellHeadChangesAndDistanceToOrigin) {
  write_settings(enabled());
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));  // synced
  // A commit made while the sync is off is ahead; one pushed from another
  // machine and fetched is behind.
  SyncSettings off = enabled();
  off.state = SyncState::Declined;
  write_settings(off);
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "two\n", "second notes"));
  ASSERT_NO_FATAL_FAILURE(push_from_elsewhere("a-quill"));
  (void)git_ok(agent_worktree_dir("quill"), {"fetch", "-q", "origin", "a-quill"});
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
  EXPECT_TRUE(parse_rfc3339(quill["head"]["time"].get<std::string>()).has_value()) << quill["head"];
  EXPECT_EQ(quill["uncommitted"], false);
  EXPECT_EQ(quill["origin"], (nlohmann::ordered_json{{"ahead", 1}, {"behind", 1}}));
  const auto& wren = json["agents"][1];
  EXPECT_EQ(wren["id"], "wren");
  EXPECT_EQ(wren["uncommitted"], true);
  EXPECT_EQ(wren["origin"], nullptr);  // never fetched
  EXPECT_EQ(json["store"]["present"], true);
  EXPECT_EQ(json["sync"]["state"], "declined");

  // Read-only and offline: no remote step, no worktree made or pruned.
  for (std::string_view step : {"fetch", "push", "pull", "stash", "worktree add", "prune", "commit"}) {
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

TEST_F(Status, AccountingShowsFailureAndTimeToNextRetry) {
  SyncSettings failing = enabled();
  failing.state = SyncState::Failing;
  failing.consecutive_failures = 2;
  failing.recovered_aborts = 5;
  failing.last_failure_ts = rfc3339_plus_seconds(now_rfc3339(), -120);
  failing.last_failure_reason = "nonzero: fatal: first line\nsecond line";
  failing.next_retry_after_ts = rfc3339_plus_seconds(now_rfc3339(), 4 * 60 + 10);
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
