// What `qel commit` and `qel sync now` print about the sync after their own
// line, `qel sync log`, `qel sync now --all`, `qel sync set-url` and the
// check of `qel sync enable`.
#include <gtest/gtest.h>

#include <optional>

#include "command_home.hpp"
#include "common/owlery/layout.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

class SyncReportLines : public qel::testing::CommandHome {
 protected:
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("ember", "notes.md", "base\n", "base"));
  }
  // Another machine's commit of `name` on a-ember, pushed.
  std::string other_machine_commits(std::string_view name, std::string_view content) {
    const fs::path other = scratch() / "other";
    if (!fs::exists(other)) (void)git_ok(scratch(), {"clone", "-q", "-b", "a-ember", remote().string(), other.string()});
    (void)git_ok(other, {"pull", "-q", "--ff-only"});
    const std::string id = qel::testing::commit_file(other, name, content, "other machine");
    (void)git_ok(other, {"push", "-q", "origin", "a-ember"});
    return id;
  }
  [[nodiscard]] std::string worktree_text() const { return agent_worktree_dir("ember").string(); }
};

TEST_F(SyncReportLines, CommitTellsWhatTheSyncPutAsideAndReplaced) {
  // Stray files, and the remote's own change of notes.md.
  write_in_worktree("ember", "plan.md", "plan\n");
  const std::string remote_commit = other_machine_commits("notes.md", "remote lines\n");
  write_in_worktree("ember", "notes.md", "local lines\n");
  write_in_worktree("ember", "log.txt", "run 2\n");
  const std::vector<std::string> args{"commit", "ember", "log.txt", "notes.md", "-m", "run 2"};
  const auto run = run_qel(args);
  ASSERT_EQ(run.exit_code, 0) << describe(args, run);
  const std::string expected_lines[] = {
      "sync put aside plan.md (untracked); bring them back with: qel stash restore ember 0\n",
      "sync replaced the remote's version of notes.md; the remote's version: git -C " + worktree_text() + " show " +
          remote_commit.substr(0, 12) + ":notes.md\n",
  };
  EXPECT_TRUE(run.out.starts_with("committed ")) << run.out;
  for (const std::string& line : expected_lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(run.out.contains(line)) << run.out;
  }
  EXPECT_EQ(testing::line_count(run.out), 3u) << run.out;

  // The journal keeps both runs of this test's commits.
  const auto log = run_qel({"sync", "log", "ember"});
  EXPECT_EQ(log.exit_code, 0) << log.err;
  EXPECT_EQ(testing::line_count(log.out), 2u) << log.out;
  EXPECT_TRUE(log.out.contains("pushed 1 commit; put aside plan.md (untracked); replaced notes.md (remote version in " +
                               remote_commit.substr(0, 12) + ")"))
      << log.out;
  const auto json = testing::json_of(run_qel({"sync", "log", "ember", "--json"}));
  ASSERT_EQ(json["runs"].size(), 2u);
  EXPECT_EQ(json["runs"][1]["replaced"][0]["remote_commit"], remote_commit);
  EXPECT_EQ(json["runs"][1]["stashed"][0]["path"], "plan.md");
}

// The other machine deleted notes.md, this one changed it: the sync keeps
// the local file and says the remote had deleted it; there is no remote
// version to show, so no `git show` is offered (it would fail).
TEST_F(SyncReportLines, ModifyDeleteNamesTheSideThatDeletedTheFile) {
  const fs::path other = scratch() / "other";
  (void)git_ok(scratch(), {"clone", "-q", "-b", "a-ember", remote().string(), other.string()});
  (void)git_ok(other, {"rm", "-q", "notes.md"});
  (void)git_ok(other, {"-c", "user.name=o", "-c", "user.email=o@example.com", "commit", "-q", "-m", "deleted"});
  (void)git_ok(other, {"push", "-q", "origin", "a-ember"});
  const std::string deleting = git_ok(other, {"rev-parse", "HEAD"});
  write_in_worktree("ember", "notes.md", "local lines\n");
  const std::vector<std::string> args{"commit", "ember", "notes.md", "-m", "local"};
  const auto run = run_qel(args);
  ASSERT_EQ(run.exit_code, 0) << describe(args, run);
  EXPECT_TRUE(run.out.contains("sync kept notes.md, which the remote had deleted (in " + deleting.substr(0, 12) +
                               "); the local version stays on a-ember: delete it here too if the remote was right\n"))
      << run.out;
  EXPECT_FALSE(run.out.contains(" show ")) << run.out;
  EXPECT_EQ(git_ok(agent_worktree_dir("ember"), {"show", "HEAD:notes.md"}), "local lines");

  const auto log = run_qel({"sync", "log", "ember"});
  EXPECT_TRUE(log.out.contains("; kept notes.md (deleted on the remote in " + deleting.substr(0, 12) + ")")) << log.out;
  const auto json = testing::json_of(run_qel({"sync", "log", "ember", "--json"}));
  const auto& replaced = json["runs"].back()["replaced"];
  ASSERT_EQ(replaced.size(), 1u) << json.dump();
  EXPECT_EQ(replaced[0]["path"], "notes.md");
  EXPECT_EQ(replaced[0]["remote_commit"], deleting);
  EXPECT_EQ(replaced[0]["removed"], false);
  EXPECT_EQ(replaced[0]["remote_removed"], true);
}

TEST_F(SyncReportLines, SyncThatDidNotWorkSaysWhyAndWhatNext) {
  struct Case {
    std::string_view name;
    std::string url;         // the remote the settings and origin name
    bool backing_off;
    bool not_found;          // the server answers "Repository not found"
    std::string says;        // a line of the commit's output
  };
  const Case cases[] = {
      {"remote gone", (scratch() / "gone.git").string(), false, false,
       "sync failed: fatal: '" + (scratch() / "gone.git").string() + "' does not appear to be a git repository; "
       "the commit is kept here; fix the remote (qel sync set-url URL), then: qel sync now ember --force"},
      // The sync is failing from then on: only `qel sync retry` lifts it.
      {"remote not found", remote().string(), false, true,
       "sync failed: the remote repository was not found (git: remote: Repository not found.); the commit is kept "
       "here and no agent syncs until: fix the remote (qel sync set-url URL), then: qel sync retry"},
      {"backing off", remote().string(), true, false,
       "sync not run: backing off until 2999-01-01T00:00:00Z; to sync now: qel sync now ember --force"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSettings settings = enabled();
    settings.remote_url = c.url;
    if (c.backing_off) settings.next_retry_after_ts = "2999-01-01T00:00:00Z";
    write_settings(settings);
    (void)git_ok(agent_worktree_dir("ember"), {"remote", "set-url", "origin", c.url});
    const std::string name = "f" + std::to_string(round++) + ".txt";
    write_in_worktree("ember", name, "x\n");
    const std::vector<std::string> args{"commit", "ember", name, "-m", "one"};
    std::optional<qel::testing::GitRecorder> server;
    if (c.not_found) {
      const auto not_found = [](std::string pattern) {
        return qel::testing::GitRule(std::move(pattern)).write_stderr("remote: Repository not found.\n").exit(128);
      };
      server.emplace(std::vector<qel::testing::GitRule>{not_found("* push *"), not_found("* fetch *")});
    }
    const auto run = run_qel(args);
    server.reset();
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);  // the commit stands
    EXPECT_TRUE(run.out.contains(c.says + "\n")) << run.out;
  }
}

// Another clone pushed a-vic/x: the remote cannot hold a-vic besides.  The
// commit and the sync say so in one line naming the branch to delete, and
// the failure record and back-off stay as they were, for the other agents.
TEST_F(SyncReportLines, RemoteBranchUnderTheAgentsNameIsNamedInOneLineWithoutABackOff) {
  const fs::path other = scratch() / "other";
  (void)git_ok(scratch(), {"clone", "-q", "-b", "a-ember", remote().string(), other.string()});
  (void)git_ok(other, {"push", "-q", "origin", "HEAD:refs/heads/a-vic/x"});
  SyncSettings settings = enabled();
  settings.consecutive_failures = 1;
  settings.last_failure_ts = "2026-01-01T00:00:00Z";
  settings.last_failure_reason = "timeout";
  settings.next_retry_after_ts = "2026-01-01T00:01:00Z";  // over: the runs go ahead
  write_settings(settings);
  const std::string worktree = agent_worktree_dir("vic").string();
  const std::string told =
      "the remote has a branch a-vic/x, which stops every push of a-vic (git cannot hold a branch and one under its "
      "name); the commit is kept here and no back-off started; delete a-vic/x on the remote once nothing there needs "
      "it (git -C " + worktree + " push origin --delete a-vic/x), then: qel sync now vic";

  write_in_worktree("vic", "notes.md", "vic\n");
  const std::vector<std::string> commit{"commit", "vic", "notes.md", "-m", "vic notes"};
  const auto committed = run_qel(commit);
  ASSERT_EQ(committed.exit_code, 0) << describe(commit, committed);
  EXPECT_TRUE(committed.out.contains("\nsync failed: " + told + "\n")) << committed.out;
  EXPECT_EQ(testing::line_count(committed.out), 2u) << committed.out;
  EXPECT_EQ(load_sync_settings(), settings);

  const auto now = run_qel({"sync", "now", "vic"});
  EXPECT_EQ(now.exit_code, 1) << now.out;
  EXPECT_EQ(now.err, "qel: sync of vic failed: " + told + "\n");
  EXPECT_EQ(load_sync_settings(), settings);
  const auto log = run_qel({"sync", "log", "vic"});
  EXPECT_TRUE(log.out.contains("failed: the remote's branch a-vic/x stops every push of a-vic\n")) << log.out;

  (void)git_ok(agent_worktree_dir("vic"), {"push", "-q", "origin", "--delete", "a-vic/x"});
  const auto after = run_qel({"sync", "now", "vic"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(git_ok(remote(), {"rev-parse", "a-vic"}), git_ok(agent_worktree_dir("vic"), {"rev-parse", "HEAD"}));
}

// A push that its limit ended is no fault of the remote that git could
// name: the line says it timed out and after how long, and what to do; the
// log says the same.
TEST_F(SyncReportLines, PushThatTimesOutSaysAfterHowLong) {
  write_in_worktree("ember", "slow.txt", "x\n");
  const std::vector<std::string> args{"commit", "ember", "slow.txt", "-m", "slow"};
  std::optional<qel::testing::GitRecorder> server;
  server.emplace(std::vector<qel::testing::GitRule>{qel::testing::GitRule("* push *").sleep(40s)});
  const auto run = run_qel(args);
  server.reset();
  EXPECT_EQ(run.exit_code, 0) << describe(args, run);
  EXPECT_TRUE(run.out.contains("sync failed: git timed out after 30 s pushing; the commit is kept here and the next "
                               "commit syncs again; if the remote is reachable, try now: qel sync now ember --force\n"))
      << run.out;
  const auto log = run_qel({"sync", "log", "ember"});
  EXPECT_TRUE(log.out.contains("failed: timed out after 30 s\n")) << log.out;

  // `qel sync now` fails with the same words, and no advice to fix the remote.
  server.emplace(std::vector<qel::testing::GitRule>{qel::testing::GitRule("* push *").sleep(40s)});
  const std::vector<std::string> now{"sync", "now", "ember", "--force"};
  const auto again = run_qel(now);
  server.reset();
  EXPECT_EQ(again.exit_code, 1) << describe(now, again);
  EXPECT_TRUE(again.err.contains("sync of ember failed: git timed out after 30 s; if the remote is reachable, try "
                                 "again: qel sync now ember --force\n"))
      << describe(now, again);
}

// `qel sync now --all` run by a timer: an agent that the back-off or a
// remote found missing held did not sync as asked, and the exit status
// says so; with sync off there was nothing to sync.
TEST_F(SyncReportLines, SyncAllFailsWhenAnAgentThatShouldHaveSyncedDidNot) {
  struct Case {
    std::string_view name;
    SyncState state;
    std::optional<std::string> retry_after;
    int exit_code;
    std::string_view says;  // ember's line
    std::string_view next;  // the end of the error line
  };
  const Case cases[] = {
      {"backing off", SyncState::Enabled, "2999-01-01T00:00:00Z", 1,
       "ember: not run: backing off until 2999-01-01T00:00:00Z\n", "then: qel sync now --all --force\n"},
      {"failing", SyncState::Failing, std::nullopt, 1, "ember: not run: sync failing\n",
       "fix it (qel sync set-url URL), then: qel sync retry\n"},
      {"declined", SyncState::Declined, std::nullopt, 0, "ember: not run: sync off\n", ""},
      {"enabled", SyncState::Enabled, std::nullopt, 0, "ember: synced, pushed 0 commits\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSettings settings = enabled();
    settings.state = c.state;
    settings.next_retry_after_ts = c.retry_after;
    write_settings(settings);
    const auto run = run_qel({"sync", "now", "--all"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with(c.says)) << run.out;
    EXPECT_TRUE(run.err.ends_with(c.next)) << run.err;
  }
}

TEST_F(SyncReportLines, SetUrlMovesEveryOriginAndEnableWarnsOfAnUnreachableUrl) {
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "q\n", "quill"));
  const fs::path second = scratch() / "second.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(second));
  const auto moved = run_qel({"sync", "set-url", second.string()});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.err, "");
  for (std::string_view id : {"ember", "quill"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(git_ok(agent_worktree_dir(id), {"remote", "get-url", "origin"}), second.string());
  }
  EXPECT_EQ(load_sync_settings().remote_url, second.string());

  // Every agent at once, one line each, to the new remote.
  const auto all = run_qel({"sync", "now", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // The new remote lacks each branch whole: the store's first commit and the agent's.
  EXPECT_EQ(all.out, "ember: synced, pushed 2 commits\nquill: synced, pushed 2 commits\n");
  EXPECT_EQ(git_ok(second, {"log", "-1", "--format=%s", "a-quill"}), "quill");

  struct Case {
    std::string url;
    bool warns;
  };
  const Case cases[] = {{second.string(), false}, {(scratch() / "no such thing").string(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto run = run_qel({"sync", "enable", c.url});
    EXPECT_EQ(run.exit_code, 0) << run.err;  // a warning, never a refusal
    EXPECT_EQ(run.err.contains("qel: warning: cannot reach " + c.url + ": "), c.warns) << run.err;
    EXPECT_EQ(load_sync_settings().remote_url, c.url);
  }
}

}  // namespace
}  // namespace qel
