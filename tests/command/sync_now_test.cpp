// qel sync now AGENT: one agent's sync at once, honouring a pending back-off
// unless --force; prints what the accounting recorded.
#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "command_home.hpp"
#include "common/platform/timestamp.hpp"

namespace qel {
namespace {

using testing::describe;
using testing::git_ok;
using testing::git_output;
using testing::run_qel;

// Every test starts with quill holding one local commit that the remote lacks, so a push is
// visible as the remote branch a-quill reaching quill's HEAD. From there a test writes the sync
// settings, runs the command as a user would, and checks four things against each other: the exit
// code, the printed text, the settings read back from disk and the remote's branch.
class SyncNow : public qel::testing::CommandHome {
 protected:
  // The base set-up runs first because the commit needs its home. A skip raised in there only
  // returns from the base method, so without the IsSkipped check this one would go on and commit
  // in a home that was not fully set up.
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    // Committed while the sync was off: the worktree has no origin yet and
    // the remote has no branch.
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));
  }
  // A missing branch is an expected answer here, so the remote is asked through git_output, whose
  // failure simply makes the result false. The newline is added because stdout_bytes is git's raw
  // output, while git_ok gives the commit id without its line end.
  bool remote_has_head() {
    const auto remote_head = git_output(remote(), {"rev-parse", "--verify", "-q", "a-quill"});
    return remote_head.success &&
           remote_head.stdout_bytes == git_ok(agent_worktree_dir("quill"), {"rev-parse", "HEAD"}) + "\n";
  }
};

TEST_F(SyncNow, RunsOnlyWhenEnabledAndNotBackingOffUnlessForced) {
  const std::string later = platform::rfc3339_plus_seconds(platform::now_rfc3339(), 600);
  struct Case {
    std::string_view name;
    SyncState state;
    bool backing_off;
    std::vector<std::string> args;
    int exit_code;
    bool pushed;
    std::string says;  // on stdout when it ran, else on stderr
  };
  const Case cases[] = {
      {"enabled", SyncState::Enabled, false, {"sync", "now", "quill"}, 0, true, "synced quill with "},
      {"backing off", SyncState::Enabled, true, {"sync", "now", "quill"}, 1, false, "backing off until " + later},
      {"backing off, forced", SyncState::Enabled, true, {"sync", "now", "quill", "--force"}, 0, true, "synced quill"},
      {"declined", SyncState::Declined, false, {"sync", "now", "quill", "--force"}, 1, false, "sync is declined"},
      {"failing", SyncState::Failing, false, {"sync", "now", "quill"}, 1, false, "qel sync retry"},
      {"unset", SyncState::Unset, false, {"sync", "now", "quill"}, 1, false, "qel sync enable URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)git_output(remote(), {"update-ref", "-d", "refs/heads/a-quill"});
    SyncSettings settings = enabled();
    settings.state = c.state;
    if (c.backing_off) {
      settings.consecutive_failures = 3;
      settings.next_retry_after_ts = later;
    }
    write_settings(settings);

    const auto run = run_qel(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << describe(c.args, run);
    EXPECT_EQ(remote_has_head(), c.pushed);
    EXPECT_TRUE((c.exit_code == 0 ? run.out : run.err).contains(c.says)) << describe(c.args, run);
    const SyncSettings after = load_sync_settings();
    if (c.pushed) {
      EXPECT_EQ(after.consecutive_failures, 0u);
      EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
      EXPECT_TRUE(run.out.contains("failures          0 in a row\n")) << run.out;
    } else {
      EXPECT_EQ(after, settings);  // nothing ran, nothing recorded
    }
  }
}

TEST_F(SyncNow, FailureIsRecordedPrintedAndExitsWithOne) {
  SyncSettings settings = enabled();
  // The worktree has no origin yet, so this run is the one that wires it, to a path where no
  // repository exists.
  settings.remote_url = (scratch() / "missing.git").string();
  write_settings(settings);

  const auto run = run_qel({"sync", "now", "quill", "--json"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  // git's line that says what went wrong, and the next step.
  EXPECT_EQ(run.err, "qel: sync of quill failed: fatal: '" + *settings.remote_url +
                         "' does not appear to be a git repository; fix the remote (qel sync set-url URL), then: qel sync "
                         "now quill --force\n")
      << run.err;
  EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
  const auto json = testing::json_of(run);
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, 1u);
  // An ASSERT, since the value is dereferenced below.
  ASSERT_TRUE(after.next_retry_after_ts.has_value());
  EXPECT_EQ(json["agent"], "quill");
  EXPECT_EQ(json["start"], "ran");
  EXPECT_EQ(json["succeeded"], false);
  EXPECT_EQ(json["sync"]["consecutive_failures"], 1);
  EXPECT_EQ(json["sync"]["next_retry_after_ts"], *after.next_retry_after_ts);
  EXPECT_EQ(json["sync"]["last_failure_reason"], *after.last_failure_reason);
  EXPECT_EQ(json["sync"]["backing_off"], true);

  // The back-off it set now holds the next run back.
  const auto again = run_qel({"sync", "now", "quill"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(again.err.contains("backing off until " + *after.next_retry_after_ts + " (in ")) << again.err;
  // Still 1: a run held back by the back-off is not counted as another failure.
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1u);
}

// A remote that answers "Repository not found" switches the sync to failing,
// which no sync lifts; `qel sync retry` does, and the next sync goes through.
TEST_F(SyncNow, RetryLiftsAMissingRemoteOnceItIsBack) {
  write_settings(enabled());
  {
    // Push and fetch both get this answer, so the outcome does not depend on which remote step
    // comes first. The enclosing block ends the recorder's life, and the later runs reach the real
    // remote again.
    const auto not_found = [](std::string pattern) {
      return qel::testing::GitRule(std::move(pattern)).write_stderr("remote: Repository not found.\n").exit(128);
    };
    qel::testing::GitRecorder gone({not_found("* push *"), not_found("* fetch *")});
    const auto run = run_qel({"sync", "now", "quill"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.err,
              "qel: sync of quill failed: the remote repository was not found (git: remote: Repository not found.); "
              "fix the remote (qel sync set-url URL), then: qel sync retry\n");
  }
  EXPECT_EQ(load_sync_settings().state, SyncState::Failing);
  // Even --force leaves the failing state alone, and nothing reaches the remote although it
  // answers again by now.
  const auto stuck = run_qel({"sync", "now", "quill", "--force"});
  EXPECT_EQ(stuck.exit_code, 1);
  EXPECT_TRUE(stuck.err.contains("sync is failing")) << stuck.err;
  EXPECT_FALSE(remote_has_head());

  const auto retry = run_qel({"sync", "retry"});
  ASSERT_EQ(retry.exit_code, 0) << retry.err;
  const auto run = run_qel({"sync", "now", "quill"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(remote_has_head());
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.state, SyncState::Enabled);
  EXPECT_EQ(after.last_failure_reason, std::nullopt);
}

// The origin is wired once and never changed: after `sync enable` with
// another remote, the run still goes to the first, and says so.
TEST_F(SyncNow, NamesTheOriginTheRunUsedNotTheRemoteEnabledSince) {
  ASSERT_EQ(run_qel({"sync", "enable", remote().string()}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "two\n", "second notes"));  // wires origin
  const auto second = scratch() / "second.git";
  // The second remote must be a real repository: the later rev-parse in it then fails because the
  // branch is absent, not because the repository is.
  ASSERT_NO_FATAL_FAILURE(testing::init_bare_remote(second));
  ASSERT_EQ(run_qel({"sync", "enable", second.string()}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "three\n", "third notes"));

  const auto run = run_qel({"sync", "now", "quill"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(remote_has_head());
  EXPECT_FALSE(git_output(second, {"rev-parse", "--verify", "-q", "a-quill"}).success);
  EXPECT_TRUE(run.out.starts_with("synced quill with " + remote().string() + "\n")) << run.out;
  // The two addresses part here: the remote line follows the settings, the worktree origin line
  // follows what git really uses.
  EXPECT_TRUE(run.out.contains("remote            " + second.string() + "\n")) << run.out;
  EXPECT_TRUE(run.out.contains("worktree origin   " + remote().string() + " (not the remote above")) << run.out;

  const auto json = testing::json_of(run_qel({"sync", "now", "quill", "--json"}));
  EXPECT_EQ(json["origin_url"], remote().string());
  EXPECT_EQ(json["sync"]["remote_url"], second.string());
}

TEST_F(SyncNow, AgentWithoutWorktreeIsAFailedOperation) {
  // With the sync enabled, only the missing worktree can be the reason for the refusal. The last
  // check makes sure that a mistyped agent name does not create a worktree.
  write_settings(enabled());
  const auto run = run_qel({"sync", "now", "wren"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "qel: no agent wren (the agents are listed by: qel status)\n");
  EXPECT_FALSE(std::filesystem::exists(agent_worktree_dir("wren")));
}

// On a full disk the commit's stash fails, the changed file it left stops
// the rebase, and the push still goes through (nothing new on the remote).
// No such run is a success: the commit, which has landed, names the failed
// steps, and so does the journal.  A sync on request runs no stash when
// nothing needs rebasing: it syncs, the files left where they are.
TEST_F(SyncNow, StepsThatFailedBeforeAPushThatWorkedAreNamed) {
  write_settings(enabled());
  ASSERT_EQ(run_qel({"sync", "now", "quill"}).exit_code, 0);  // the remote has the branch now
  write_in_worktree("quill", "notes.md", "changed, not committed\n");
  write_in_worktree("quill", "other.md", "to commit\n");
  const std::string full_disk = "error: unable to write file: No space left on device";
  const qel::testing::GitRecorder stash_fails(
      {qel::testing::GitRule("* stash --include-untracked*").write_stderr(full_disk + "\n").exit(128)});
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;    // where the failed steps are named
    std::string says;  // the line's start
  };
  const Case cases[] = {
      {{"sync", "now", "quill"}, 0, true, "synced quill with "},
      {{"sync", "now", "--all"}, 0, true, "quill: synced, pushed 0 commits"},
      {{"commit", "quill", "other.md", "-m", "more"}, 0, true, "sync pushed, but its stash failed: " + full_disk},
      {{"sync", "log", "quill"}, 0, true, "pushed 1 commit; but stash failed: " + full_disk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const auto run = run_qel(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << describe(c.args, run);
    EXPECT_TRUE((c.on_stdout ? run.out : run.err).contains(c.says)) << describe(c.args, run);
    EXPECT_EQ(platform::read_file(agent_worktree_dir("quill") / "notes.md"), "changed, not committed\n");
  }
  EXPECT_EQ(testing::json_of(run_qel({"sync", "now", "quill", "--json"}))["succeeded"], true);
  EXPECT_TRUE(remote_has_head());
}

}  // namespace
}  // namespace qel
