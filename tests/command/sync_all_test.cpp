// qel sync now --all: every agent in one conversation with the remote (one
// fetch, one push), each branch's outcome its own agent's, the run recorded
// once in the settings.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "command_home.hpp"
#include "qel/sync_report.hpp"

namespace qel {
namespace {

using testing::describe;
using testing::git_ok;
using testing::run_qel;

constexpr std::array<std::string_view, 3> kAgents{"ember", "quill", "wren"};

class SyncAll : public qel::testing::CommandHome {
 protected:
  // Each agent synced once, then one commit each made while the sync was
  // off: one unpushed commit per agent.
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    write_settings(enabled());
    for (std::string_view id : kAgents) ASSERT_NO_FATAL_FAILURE(commit_payload(id, "notes.md", "one\n", "first"));
    SyncSettings off = enabled();
    off.state = SyncState::Declined;
    write_settings(off);
    for (std::string_view id : kAgents) ASSERT_NO_FATAL_FAILURE(commit_payload(id, "notes.md", "two\n", "second"));
    write_settings(enabled());
  }
  [[nodiscard]] bool on_remote(std::string_view id) const {
    const auto remote_head = testing::git_output(remote(), {"rev-parse", "--verify", "-q", agent_branch(id)});
    return remote_head.success &&
           remote_head.stdout_bytes == git_ok(agent_worktree_dir(id), {"rev-parse", "HEAD"}) + "\n";
  }
  [[nodiscard]] static SyncReport last_run(std::string_view id) {
    const auto journal = read_sync_journal(id);
    EXPECT_TRUE(journal && !journal->empty());
    return journal && !journal->empty() ? journal->back() : SyncReport{};
  }
};

TEST_F(SyncAll, OneFetchAndOnePushForEveryAgent) {
  std::size_t fetches = 0;
  std::size_t pushes = 0;
  testing::QelRun run;
  {
    const testing::GitRecorder recorder;
    run = run_qel({"sync", "now", "--all"});
    fetches = recorder.count(" fetch ");
    pushes = recorder.count(" push ");
  }
  ASSERT_EQ(run.exit_code, 0) << describe({"sync", "now", "--all"}, run);
  EXPECT_EQ(run.out, "ember: synced, pushed 1 commit\nquill: synced, pushed 1 commit\nwren: synced, pushed 1 commit\n");
  EXPECT_EQ(fetches, 1u);
  EXPECT_EQ(pushes, 1u);
  for (std::string_view id : kAgents) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(on_remote(id));
    const SyncReport report = last_run(id);
    EXPECT_TRUE(report.succeeded());
    EXPECT_EQ(report.pushed, std::vector<std::string>{git_ok(agent_worktree_dir(id), {"rev-parse", "HEAD"})});
  }

  // Nothing left to send: the next run fetches once and pushes nothing.
  const testing::GitRecorder recorder;
  const auto again = run_qel({"sync", "now", "--all"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(recorder.count(" fetch "), 1u);
  EXPECT_EQ(recorder.count(" push "), 0u);
  EXPECT_TRUE(last_run("quill").in_sync);
  const std::string log = run_qel({"sync", "log", "quill"}).out;
  EXPECT_TRUE(log.ends_with("  in sync: nothing to push\n")) << log;
}

#ifndef _WIN32
// The remote refuses wren's branch alone (its update hook): wren's journal says so,
// the others are pushed, and the run counts one failure.
TEST_F(SyncAll, EachBranchsOutcomeIsItsOwnAgents) {
  const auto hook = remote() / "hooks" / "update";  // run once per ref: refuses that ref alone
  {
    std::ofstream script(hook);
    script << "#!/bin/sh\nif [ \"$1\" = refs/heads/a-wren ]; then echo \"wren is closed\" >&2; exit 1; fi\nexit 0\n";
  }
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  const auto run = run_qel({"sync", "now", "--all"});
  EXPECT_EQ(run.exit_code, 1) << describe({"sync", "now", "--all"}, run);
  EXPECT_TRUE(run.out.contains("ember: synced, pushed 1 commit\nquill: synced, pushed 1 commit\nwren: failed: "))
      << run.out;
  EXPECT_TRUE(on_remote("ember"));
  EXPECT_TRUE(on_remote("quill"));
  EXPECT_FALSE(on_remote("wren"));
  const SyncReport wren = last_run("wren");
  ASSERT_TRUE(wren.push.has_value());
  EXPECT_FALSE(wren.push->ok);
  EXPECT_TRUE(wren.push->git_text.contains("[remote rejected] (hook declined)")) << wren.push->git_text;
  EXPECT_TRUE(wren.push->git_text.contains("hook declined to update refs/heads/a-wren")) << wren.push->git_text;
  EXPECT_TRUE(wren.pushed.empty());
  EXPECT_TRUE(last_run("quill").push->ok);
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1u);
}

// Another machine pushes wren's branch between the store's fetch and its
// push: wren's refusal is a lost race, not a failing remote; wren alone is
// synced again (fetch, rebase, push) and nothing is counted.
TEST_F(SyncAll, ABranchThatLostARaceIsSyncedAgainOnItsOwn) {
  const auto other = scratch() / "other-machine";
  git_ok(scratch(), {"clone", "-q", "-b", "a-wren", remote().string(), other.string()});
  (void)testing::commit_file(other, "elsewhere.md", "from the other machine\n", "elsewhere");
  const std::string real = testing::shell_quote(testing::real_git().string());
  const std::string marker = testing::shell_quote((scratch() / "raced").string());
  std::optional<testing::FakeGit> racing;
  racing.emplace("case \" $* \" in *' push --porcelain '*) if [ ! -e " + marker + " ]; then touch " + marker + "; " +
                 real + " -C " + testing::shell_quote(other.string()) + " push -q origin a-wren; fi;; esac\nexec " +
                 real + " \"$@\"");
  const auto run = run_qel({"sync", "now", "--all"});
  racing.reset();
  ASSERT_TRUE(std::filesystem::exists(scratch() / "raced")) << "the push was never reached";
  EXPECT_EQ(run.exit_code, 0) << describe({"sync", "now", "--all"}, run);
  EXPECT_TRUE(run.out.contains("wren: synced, pushed 1 commit\n")) << run.out;
  EXPECT_TRUE(on_remote("wren"));
  EXPECT_EQ(git_ok(remote(), {"log", "-1", "--format=%s", "a-wren~1"}), "elsewhere");
  EXPECT_TRUE(last_run("wren").succeeded());
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
}
#endif

// A remote that is not there fails every agent's sync and counts once a run.
TEST_F(SyncAll, AFailingRemoteCountsOneFailurePerRun) {
  const auto gone = (scratch() / "gone.git").string();
  ASSERT_EQ(run_qel({"sync", "set-url", gone}).exit_code, 0);
  for (std::uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto run = run_qel({"sync", "now", "--all", "--force"});
    EXPECT_EQ(run.exit_code, 1) << describe({"sync", "now", "--all", "--force"}, run);
    for (std::string_view id : kAgents) {
      EXPECT_TRUE(run.out.contains(std::string(id) + ": failed: fatal: '" + gone + "' does not appear to be a git "
                                                                                  "repository"))
          << run.out;
      EXPECT_FALSE(last_run(id).succeeded());
    }
    const SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, round);
    EXPECT_EQ(after.state, SyncState::Enabled);
  }
}

}  // namespace
}  // namespace qel
