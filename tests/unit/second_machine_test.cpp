// Two homes syncing to one bare remote, as two machines would: the second
// lists the first one's agents and goes on with one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/platform/timestamp.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/remote_agents.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::EnvGuard;
using qel::testing::git_ok;
using qel::testing::GitRecorder;
using qel::testing::StderrCapture;

class SecondMachine : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    qel::testing::TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote_));
  }

  // Runs `work` with QEL_HOME at the second machine's home, sync on to the
  // same remote.
  template <typename Work>
  void on_second_machine(Work work) {
    EnvGuard second(second_home_);
    if (!platform::exists_following_links(second_home_ / "settings.json")) {
      ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to(remote_));
    }
    work();
  }

  // The first machine (the fixture's home) commits `name` for `id`; the
  // commit is synced.  Gives the commit id.
  std::string commit_here(std::string_view id, std::string_view name, std::string_view content) {
    const auto worktree = ensure_worktree(id);
    EXPECT_TRUE(worktree) << worktree.error().debug();
    if (!worktree) return {};
    EXPECT_TRUE(platform::write_file(*worktree / name, content));
    const auto committed = commit_agent_payload(id, {std::string(name)}, fmt::format("{} by {}", name, id));
    EXPECT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
    return git_ok(*worktree, {"rev-parse", "HEAD"});
  }

  [[nodiscard]] std::string remote_head(std::string_view id) const {
    return git_ok(remote_, {"rev-parse", agent_branch(id)});
  }

  // ensure_worktree, and the lines it wrote to standard error.
  static std::pair<std::expected<fs::path, TrackedError>, std::string> ensure_worktree_saying(std::string_view id) {
    StderrCapture stderr_capture;
    auto worktree = ensure_worktree(id);
    return {std::move(worktree), stderr_capture.take()};
  }

  [[nodiscard]] std::string seed() const { return git_ok(seed_dir(), {"rev-parse", "main"}); }

  fs::path remote_ = scratch() / "agents.git";
  fs::path second_home_ = scratch() / "second-home";
};

TEST_F(SecondMachine, ListsTheFirstMachinesAgentsWithAndWithoutAWorktreeHere) {
  const std::string quill = commit_here("quill", "notes.md", "quill's notes\n");
  const std::string wren = commit_here("wren", "plan.md", "wren's plan\n");
  // Not agents' branches: left out of the listing.
  git_ok(remote_, {"branch", "other", agent_branch("quill")});
  const std::string message = git_ok(remote_, {"log", "-1", "--format=%B", agent_branch("wren")});

  on_second_machine([&] {
    ASSERT_TRUE(ensure_worktree("quill"));
    const auto listed = read_remote_agents();
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_EQ(listed->remote, remote_.string());
    ASSERT_EQ(listed->agents.size(), 2u);
    const RemoteAgent& first = listed->agents[0];
    const RemoteAgent& second = listed->agents[1];
    EXPECT_EQ(first.id, "quill");
    EXPECT_EQ(first.head.commit, quill);
    EXPECT_EQ(first.worktree, agent_worktree_dir("quill"));
    EXPECT_EQ(second.id, "wren");
    EXPECT_EQ(second.head.commit, wren);
    EXPECT_EQ(second.head.short_commit, wren.substr(0, second.head.short_commit.size()));
    EXPECT_EQ(second.head.subject, "plan.md by wren");
    EXPECT_EQ(second.head.time,
              platform::rfc3339_plus_seconds(git_ok(remote_, {"log", "-1", "--format=%cI", agent_branch("wren")}), 0));
    EXPECT_EQ(second.worktree, std::nullopt);
    // The stamp as the first machine wrote it.
    const CommitStamp written = parse_commit_stamp(message);
    EXPECT_EQ(second.stamp.machine, written.machine);
    EXPECT_EQ(second.stamp.project, written.project);
    ASSERT_TRUE(second.stamp.machine);
    EXPECT_TRUE(message.contains("Machine: " + *second.stamp.machine + "\n")) << message;
    ASSERT_TRUE(second.stamp.project);
    EXPECT_FALSE(second.stamp.project->empty());
    // Listing made no worktree and moved no branch of this home.
    EXPECT_FALSE(platform::exists_following_links(agent_worktree_dir("wren")));
    EXPECT_EQ(qel::testing::git_output(seed_dir(), {"rev-parse", "--verify", "-q", "refs/heads/a-wren"}).exit_code, 1);
  });

  // An agent removed from the remote goes from the next listing.
  git_ok(remote_, {"branch", "-D", agent_branch("quill")});
  on_second_machine([&] {
    const auto listed = read_remote_agents();
    ASSERT_TRUE(listed) << listed.error().debug();
    ASSERT_EQ(listed->agents.size(), 1u);
    EXPECT_EQ(listed->agents[0].id, "wren");
  });
}

TEST_F(SecondMachine, ContinuesAnAgentWhereTheFirstLeftIt) {
  (void)commit_here("wren", "plan.md", "step 1\n");
  const std::string last = commit_here("wren", "log.md", "wrote the plan\n");

  on_second_machine([&] {
    const auto [worktree, said] = ensure_worktree_saying("wren");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    EXPECT_TRUE(said.contains("tracked: wren's worktree continues the remote's a-wren at " + last.substr(0, 7)))
        << said;
    // Its files, its history, on its own branch.
    EXPECT_EQ(platform::read_file(*worktree / "plan.md").value_or(""), "step 1\n");
    EXPECT_EQ(platform::read_file(*worktree / "log.md").value_or(""), "wrote the plan\n");
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", "HEAD"}), last);
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-wren");
    // No upstream set: the store's configuration holds nothing new for it.
    EXPECT_EQ(qel::testing::git_output(*worktree, {"config", "--get", "branch.a-wren.remote"}).exit_code, 1);

    ASSERT_TRUE(platform::write_file(*worktree / "log.md", "wrote the plan\nand went on\n"));
    const auto committed = commit_agent_payload("wren", {"log.md"}, "went on");
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
  });
  // The push was a fast-forward: the first machine's commits are the new
  // one's history, unchanged.
  EXPECT_EQ(git_ok(remote_, {"rev-parse", agent_branch("wren") + "~1"}), last);
  EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", agent_branch("wren")}), "went on");
  EXPECT_EQ(git_ok(remote_, {"rev-list", "--count", agent_branch("wren")}), "4");  // seed, two, one
}

// A worktree of an agent that the remote does not hold starts from main, as
// without sync, and nothing is said about it.
TEST_F(SecondMachine, AgentTheRemoteLacksStartsFromMainSilently) {
  (void)commit_here("wren", "plan.md", "step 1\n");
  on_second_machine([&] {
    const auto [worktree, said] = ensure_worktree_saying("ember");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", "HEAD"}), seed());
    EXPECT_FALSE(said.contains("tracked:")) << said;
  });
}

// A branch that survived its worktree is attached again as it is, even
// when the remote's copy has moved on: the next sync rebases it.
TEST_F(SecondMachine, BranchLeftHereIsReattachedNotReplacedByTheRemotes) {
  (void)commit_here("wren", "plan.md", "step 1\n");
  std::string kept;
  on_second_machine([&] {
    const auto worktree = ensure_worktree("wren");
    ASSERT_TRUE(worktree);
    kept = git_ok(*worktree, {"rev-parse", "HEAD"});
    fs::remove_all(*worktree);
  });
  (void)commit_here("wren", "plan.md", "step 2\n");
  on_second_machine([&] {
    const auto [worktree, said] = ensure_worktree_saying("wren");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", "HEAD"}), kept);
    EXPECT_FALSE(said.contains("continues")) << said;
  });
}

// Offline: the remote's path gone, a port nothing listens on, a back-off
// running.  The worktree starts from main and a line says why; the next
// commit that reaches the remote rebases onto the remote's branch.
TEST_F(SecondMachine, OfflineStartsFromMainAndSaysSo) {
  (void)commit_here("wren", "plan.md", "step 1\n");
  struct Case {
    std::string_view name;
    std::string_view said;
  };
  constexpr Case cases[] = {
      {"remote path gone", "cannot fetch a-wren from the remote (fatal: "},
      {"nothing listens", "cannot fetch a-wren from the remote (fatal: "},
      {"backing off", "the sync is backing off until 2999-01-01T00:00:00Z, so the remote was not asked for a-wren"},
  };
  const fs::path moved = scratch() / "agents-moved.git";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = scratch() / fmt::format("offline-{}", &c - cases);
    EnvGuard offline(home);
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = remote_.string();
    if (c.name == "nothing listens") settings.remote_url = "git://127.0.0.1:1/agents.git";
    if (c.name == "backing off") settings.next_retry_after_ts = "2999-01-01T00:00:00Z";
    ASSERT_TRUE(save_sync_settings(settings));
    if (c.name == "remote path gone") fs::rename(remote_, moved);

    const auto [worktree, said] = ensure_worktree_saying("wren");
    if (c.name == "remote path gone") fs::rename(moved, remote_);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", "HEAD"}), seed());
    EXPECT_TRUE(said.contains("tracked: wren's worktree starts from main: ")) << said;
    EXPECT_TRUE(said.contains(c.said)) << said;
  }

  // Back online, the first commit's sync puts this machine's commit on top
  // of the remote's: both files there, the first machine's commit kept.
  const std::string first = remote_head("wren");
  EnvGuard back(scratch() / "offline-0");
  ASSERT_TRUE(platform::write_file(agent_worktree_dir("wren") / "here.md", "from the second machine\n"));
  ASSERT_TRUE(commit_agent_payload("wren", {"here.md"}, "here"));
  EXPECT_EQ(git_ok(remote_, {"rev-parse", agent_branch("wren") + "~1"}), first);
  EXPECT_EQ(platform::read_file(agent_worktree_dir("wren") / "plan.md").value_or(""), "step 1\n");
}

// A remote that did not answer is asked once for a run of new worktrees,
// not once for each.
TEST_F(SecondMachine, RemoteThatDidNotAnswerIsNotAskedForEveryNewWorktree) {
  on_second_machine([&] {
    SyncSettings settings = load_sync_settings();
    settings.remote_url = (scratch() / "no-such-remote.git").string();
    ASSERT_TRUE(save_sync_settings(settings));
    GitRecorder recorder;
    StderrCapture stderr_capture;
    for (const char* id : {"ember", "quill", "wren"}) ASSERT_TRUE(ensure_worktree(id)) << id;
    const std::string said = stderr_capture.take();
    const auto runs = recorder.runs();
    const auto fetches = std::ranges::count_if(
        runs, [](const std::vector<std::string>& run) { return std::ranges::find(run, "fetch") != run.end(); });
    EXPECT_EQ(fetches, 1);
    EXPECT_TRUE(said.contains("tracked: wren's worktree starts from main: the remote did not answer a fetch less "
                              "than a minute ago"))
        << said;
  });
}

TEST_F(SecondMachine, ListingWithoutSyncOrRemoteSaysWhatToDo) {
  on_second_machine([&] {
    SyncSettings settings = load_sync_settings();
    settings.state = SyncState::Declined;
    ASSERT_TRUE(save_sync_settings(settings));
    const auto declined = read_remote_agents();
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind(), TrackedError::Kind::Stopped);
    EXPECT_TRUE(declined.error().message().contains("sync is declined, not enabled")) << declined.error().message();
    EXPECT_FALSE(platform::exists_following_links(seed_dir())) << "nothing is made without a remote to ask";

    settings.state = SyncState::Enabled;
    settings.remote_url = (scratch() / "no-such-remote.git").string();
    ASSERT_TRUE(save_sync_settings(settings));
    const auto unreachable = read_remote_agents();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), TrackedError::Kind::Stopped);
    EXPECT_TRUE(unreachable.error().message().contains("the fetch from the remote failed: fatal: "))
        << unreachable.error().message();
  });
}

}  // namespace
}  // namespace qel
