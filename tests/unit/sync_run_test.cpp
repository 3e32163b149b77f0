// The post-commit sync against local bare remotes.
#include "common/sync/sync_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "common/git/agent_names.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/accounting.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "support/random_file.hpp"
#include "support/scoped_env.hpp"
#include "support/wait_for_path.hpp"

namespace qel {

using detail::abort_stuck_rebase;
using detail::backoff_delay;
using detail::commit_in_agent_worktree;
using detail::kMaxAgentIdLength;
using detail::linked_gitdir_rebase_in_progress;
using detail::pull_rebase;
using detail::push_branch;
using detail::rebase_in_progress;
using detail::sync_after_commit;
using detail::sync_branch;
using detail::sync_branch_report;

namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using qel::testing::git_output;
using qel::testing::GitRecorder;
using qel::testing::GitRule;
using qel::testing::StderrCapture;
using qel::testing::wait_for_path;
using namespace std::chrono_literals;

class SyncRun : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    remote_ = scratch() / "remote.git";
    ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote_));
    ASSERT_NO_FATAL_FAILURE(enable(remote_.string()));
    const auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }
  void enable(std::string url) {
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = std::move(url);
    ASSERT_TRUE(save_sync_settings(settings));
  }
  void commit(std::string_view content, std::string_view message) {
    std::ofstream(worktree_ / "test.md") << content;
    const auto committed = commit_agent_payload("quill", {"test.md"}, message);
    ASSERT_TRUE(committed) << committed.error().debug();
  }
  std::string settings_bytes() { return platform::read_file(sync_settings_path()).value_or("<none>"); }
  // Another clone of the remote commits `name` on a-quill and pushes it.
  void other_clone_pushes(std::string_view name, std::string_view content, std::string_view message) {
    const fs::path other = scratch() / "other";
    (void)git_ok(scratch(), {"clone", "-q", "-b", "a-quill", remote_.string(), other.string()});
    (void)qel::testing::commit_file(other, name, content, message);
    (void)git_ok(other, {"push", "-q", "origin", "a-quill"});
  }

  fs::path remote_;
  fs::path worktree_;
};

void expect_clean(const SyncSettings& settings) {
  EXPECT_EQ(settings.consecutive_failures, 0u);
  EXPECT_EQ(settings.last_failure_ts, std::nullopt);
  EXPECT_EQ(settings.last_failure_reason, std::nullopt);
  EXPECT_EQ(settings.next_retry_after_ts, std::nullopt);
}

TEST_F(SyncRun, FirstPushCreatesTheRemoteBranchAndTheNextGoesOnTop) {
  GitRecorder recorder;
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  EXPECT_EQ(git_ok(remote_, {"rev-parse", "a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
  expect_clean(load_sync_settings());  // the failed first fetch is not recorded
  // Order of the remote conversation.
  const auto calls = recorder.calls();
  std::vector<std::string> sync_steps;
  for (const auto& call : calls) {
    for (std::string_view step : {" stash ", " fetch ", " rebase ", " push "}) {
      if (call.contains(step)) sync_steps.emplace_back(step);
    }
  }
  EXPECT_EQ(sync_steps, (std::vector<std::string>{" stash ", " fetch ", " push "}));

  ASSERT_NO_FATAL_FAILURE(commit("two\n", "second"));
  EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", "a-quill", "-2"}), "second\nfirst");
  expect_clean(load_sync_settings());
}

// git's fetch reads every worktree's record and dies on one another add is
// still writing.  Here lark's record is half made (its commondir empty)
// when quill's fetch runs, and made whole while that run ends (the run
// waits 300 ms after it): the fetch runs again, and the sync goes on.
TEST_F(SyncRun, FetchThatMeetsAnotherAddsHalfMadeRecordRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  ASSERT_TRUE(ensure_worktree("lark"));
  const fs::path commondir = seed_dir() / "worktrees" / "lark" / "commondir";
  const std::string whole = platform::read_file(commondir).value_or("");
  ASSERT_FALSE(whole.empty());
  const fs::path fetched_once = scratch() / "fetched-once";
  GitRecorder recorder({GitRule("* fetch origin *").run_git().touch(fetched_once).sleep(300ms)});
  std::ofstream(commondir, std::ios::binary | std::ios::trunc).flush();
  std::thread lark_add_ends([&] {
    // Whether the first fetch came shows in the count of fetches below.
    (void)wait_for_path(fetched_once, 20s);
    std::ofstream(commondir, std::ios::binary | std::ios::trunc) << whole;
  });
  ASSERT_NO_FATAL_FAILURE(commit("two\n", "second"));
  lark_add_ends.join();
  EXPECT_EQ(recorder.count(" fetch origin "), 2u);
  EXPECT_EQ(git_ok(remote_, {"rev-parse", "a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
  expect_clean(load_sync_settings());
}

TEST_F(SyncRun, ConflictingRemoteCommitLosesToTheLocalOne) {
  ASSERT_NO_FATAL_FAILURE(commit("base\n", "base"));
  // Someone else pushes a different version of the same line.
  other_clone_pushes("test.md", "theirs\n", "remote change");

  ASSERT_NO_FATAL_FAILURE(commit("ours\n", "local change"));
  EXPECT_EQ(git_ok(remote_, {"show", "a-quill:test.md"}), "ours");
  EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", "a-quill", "-3"}), "local change\nremote change\nbase");
  expect_clean(load_sync_settings());
}

// The first run of each git command of the sync, its arguments exactly.
std::vector<std::string> run_of(const GitRecorder& recorder, std::string_view subcommand) {
  for (const auto& run : recorder.runs()) {
    if (std::ranges::find(run, subcommand) != run.end()) return run;
  }
  return {};
}

TEST_F(SyncRun, StashAndRebaseRunUnderTheBootstrapIdentity) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  GitRecorder recorder;
  ASSERT_NO_FATAL_FAILURE(commit("two\n", "second"));
  const std::vector<std::string> identity{"-c", "user.name=qel-bootstrap", "-c", "user.email=qel-bootstrap@localhost"};
  for (std::string_view subcommand : {"stash", "rebase"}) {
    SCOPED_TRACE(subcommand);
    const auto run = run_of(recorder, subcommand);
    ASSERT_GE(run.size(), 8u);
    // Right after "-c core.longpaths=true -C <worktree>", before the subcommand.
    EXPECT_EQ(std::vector<std::string>(run.begin() + 4, run.begin() + 8), identity);
    EXPECT_GE(std::ranges::find(run, subcommand) - run.begin(), 8);
  }
}

// git starts `maintenance run --auto` after a fetch and after a rebase
// unless told not to: a process per step that the store upkeep after the
// commit makes needless.  Neither the sync nor the git it starts runs one,
// whether the remote moved (the rebase replays) or not.  The remote's own
// receive-pack runs its upkeep after a push (`gc --auto` in git 2.39,
// `maintenance run --auto` in later gits) as the remote's config says, out of
// the pusher's reach: that remote is told not to, so that only the sync's
// side is in the trace.
TEST_F(SyncRun, SyncStartsNoAutomaticMaintenance) {
  (void)git_ok(remote_, {"config", "receive.autogc", "false"});
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  for (const bool remote_moved : {false, true}) {
    SCOPED_TRACE(remote_moved ? "the remote moved" : "the remote did not move");
    if (remote_moved) other_clone_pushes("theirs.md", "theirs\n", "remote change");
    const fs::path trace = scratch() / (remote_moved ? "trace-moved" : "trace-still");
    {
      const qel::testing::ScopedEnv traced("GIT_TRACE", trace.native());
      ASSERT_NO_FATAL_FAILURE(commit(remote_moved ? "three\n" : "two\n", "next"));
    }
    EXPECT_EQ(git_ok(remote_, {"rev-parse", "a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
    const std::string traced = platform::read_file(trace).value_or("");
    EXPECT_TRUE(traced.contains("built-in: git fetch")) << traced;
    EXPECT_FALSE(traced.contains("maintenance run")) << traced;
    EXPECT_FALSE(traced.contains("gc --auto")) << traced;
  }
}

// Two machines share an agent's branch; the other one changes the tree in a
// way that "-X theirs" cannot settle.  The local commit wins, nothing is left
// half-done, and later commits sync as usual.
TEST_F(SyncRun, ConflictsThatTheirsCannotSettleKeepEveryLocalCommit) {
  using Change = std::function<void(const fs::path&)>;
  const auto write = [](const fs::path& file, std::string_view content) {
    ASSERT_TRUE(platform::write_file(file, content));
  };
  const auto remove = [](const fs::path& file) { ASSERT_TRUE(fs::remove(file)); };
  struct Case {
    const char* id;
    Change remote;  // in the other machine's clone, before its commit
    Change local;   // in the agent's worktree
    std::vector<std::string> local_files;
    Change check;   // expectations on a fresh clone of the remote branch
  };
  const Case cases[] = {
      {"modify-delete", [](const fs::path& other) { (void)git_ok(other, {"rm", "-q", "notes.md"}); },
       [&](const fs::path& worktree) { write(worktree / "notes.md", "ours\n"); }, {"notes.md"},
       [](const fs::path& check) { EXPECT_EQ(platform::read_file(check / "notes.md").value_or(""), "ours\n"); }},
      {"delete-modify",
       [&](const fs::path& other) {
         write(other / "notes.md", "theirs\n");
         (void)git_ok(other, {"add", "notes.md"});
       },
       [&](const fs::path& worktree) { remove(worktree / "notes.md"); }, {"notes.md"},
       [](const fs::path& check) { EXPECT_FALSE(fs::exists(check / "notes.md")); }},
      {"rename-delete", [](const fs::path& other) { (void)git_ok(other, {"mv", "notes.md", "moved.md"}); },
       [&](const fs::path& worktree) { remove(worktree / "notes.md"); }, {"notes.md"},
       [](const fs::path& check) {
         EXPECT_FALSE(fs::exists(check / "notes.md"));
         EXPECT_FALSE(fs::exists(check / "moved.md"));
       }},
      {"file-directory",
       [&](const fs::path& other) {
         (void)git_ok(other, {"rm", "-q", "notes.md"});
         fs::create_directory(other / "notes.md");
         write(other / "notes.md" / "x", "in\n");
         (void)git_ok(other, {"add", "notes.md"});
       },
       [&](const fs::path& worktree) { write(worktree / "notes.md", "ours\n"); }, {"notes.md"},
       [](const fs::path& check) {
         EXPECT_EQ(platform::read_file(check / "notes.md" / "x").value_or(""), "in\n");
         // The local version is kept somewhere in the tree, under a name of git's choosing.
         bool ours_kept = false;
         for (auto it = fs::recursive_directory_iterator(check); it != fs::recursive_directory_iterator(); ++it) {
           if (it->path().filename() == ".git") {
             it.disable_recursion_pending();
           } else if (it->is_regular_file()) {
             ours_kept = ours_kept || platform::read_file(it->path()).value_or("") == "ours\n";
           }
         }
         EXPECT_TRUE(ours_kept);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto worktree = ensure_worktree(c.id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    const std::string branch = agent_branch(c.id);
    std::ofstream(*worktree / "notes.md") << "base\n";
    ASSERT_TRUE(commit_agent_payload(c.id, {"notes.md"}, "base"));

    const fs::path other = scratch() / (std::string("other-") + c.id);
    (void)git_ok(scratch(), {"clone", "-q", "-b", branch, platform::path_text(remote_), platform::path_text(other)});
    ASSERT_NO_FATAL_FAILURE(c.remote(other));
    (void)git_ok(other, {"-c", "user.name=o", "-c", "user.email=o@example.invalid", "commit", "-qm", "remote change"});
    (void)git_ok(other, {"push", "-q", "origin", branch});

    ASSERT_NO_FATAL_FAILURE(c.local(*worktree));
    const auto committed = commit_agent_payload(c.id, c.local_files, "local change");
    ASSERT_TRUE(committed) << committed.error().debug();

    EXPECT_FALSE(rebase_in_progress(*worktree));
    EXPECT_EQ(git_ok(remote_, {"rev-parse", branch}), git_ok(*worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
    EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", branch, "-3"}), "local change\nremote change\nbase");
    expect_clean(load_sync_settings());
    const fs::path check = scratch() / (std::string("check-") + c.id);
    (void)git_ok(scratch(), {"clone", "-q", "-b", branch, platform::path_text(remote_), platform::path_text(check)});
    c.check(check);

    // The agent goes on: a later commit of another file lands and syncs.
    std::ofstream(*worktree / "later.md") << "later\n";
    ASSERT_TRUE(commit_agent_payload(c.id, {"later.md"}, "later"));
    EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", branch}), "later");
    expect_clean(load_sync_settings());
  }
}

// Two unsynced local commits that each change a file the remote deleted:
// the rebase stops twice, and the settlement must go round a second time
// for both commits to reach the remote.
TEST_F(SyncRun, EveryStopOfSeveralLocalCommitsIsSettled) {
  std::ofstream(worktree_ / "one.md") << "base\n";
  std::ofstream(worktree_ / "two.md") << "base\n";
  ASSERT_TRUE(commit_agent_payload("quill", {"one.md", "two.md"}, "base"));
  const fs::path other = scratch() / "other";
  (void)git_ok(scratch(), {"clone", "-q", "-b", "a-quill", platform::path_text(remote_), platform::path_text(other)});
  (void)git_ok(other, {"rm", "-q", "one.md", "two.md"});
  (void)git_ok(other, {"-c", "user.name=o", "-c", "user.email=o@example.invalid", "commit", "-qm", "remote delete"});
  (void)git_ok(other, {"push", "-q", "origin", "a-quill"});

  // Committed without a sync in between: both wait for the next run.
  for (const char* name : {"one", "two"}) {
    std::ofstream(worktree_ / (std::string(name) + ".md")) << "ours " << name << "\n";
    const auto committed =
        commit_in_agent_worktree("quill", {std::string(name) + ".md"}, std::string("local ") + name, 5s);
    ASSERT_TRUE(committed) << committed.error().debug();
  }
  sync_branch("a-quill", worktree_);

  EXPECT_FALSE(rebase_in_progress(worktree_));
  EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", "a-quill", "-4"}), "local two\nlocal one\nremote delete\nbase");
  EXPECT_EQ(git_ok(remote_, {"show", "a-quill:one.md"}), "ours one");
  EXPECT_EQ(git_ok(remote_, {"show", "a-quill:two.md"}), "ours two");
  expect_clean(load_sync_settings());
}

// A step of the settlement fails on a modify/delete stop: the rebase is
// aborted in the same run, the branch keeps its own head, and the next run
// finds nothing left to recover.
TEST_F(SyncRun, SettlementFailingPartWayLeavesNoRebaseBehind) {
  struct Step {
    const char* rule;  // the run that fails
    const char* part;  // what its command line holds
  };
  const Step failing_steps[] = {{"* update-index -z --index-info", " update-index "},
                                {"* checkout-index *", " checkout-index "},
                                {"* rebase --continue", " rebase --continue"}};
  int round = 0;
  for (const auto& step : failing_steps) {
    SCOPED_TRACE(step.rule);
    const std::string id = "settle" + std::to_string(round++);
    const std::string branch = agent_branch(id);
    const auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    std::ofstream(*worktree / "notes.md") << "base\n";
    ASSERT_TRUE(commit_agent_payload(id, {"notes.md"}, "base"));
    const fs::path other = scratch() / ("other-" + id);
    (void)git_ok(scratch(), {"clone", "-q", "-b", branch, platform::path_text(remote_), platform::path_text(other)});
    (void)git_ok(other, {"rm", "-q", "notes.md"});
    (void)git_ok(other, {"-c", "user.name=o", "-c", "user.email=o@example.invalid", "commit", "-qm", "remote delete"});
    (void)git_ok(other, {"push", "-q", "origin", branch});
    std::ofstream(*worktree / "notes.md") << "ours\n";
    ASSERT_TRUE(commit_in_agent_worktree(id, {"notes.md"}, "local change", 5s));
    const std::string head = git_ok(*worktree, {"rev-parse", "HEAD"});
    const std::uint32_t aborts_before = load_sync_settings().recovered_aborts;
    {
      GitRecorder recorder({GitRule(step.rule).write_stderr("fatal: planted failure\n").exit(128)});
      sync_branch(branch, *worktree);
      ASSERT_EQ(recorder.count(step.part), 1u) << "the failing step never ran";
    }
    EXPECT_FALSE(rebase_in_progress(*worktree));
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
    EXPECT_EQ(git_ok(*worktree, {"rev-parse", branch}), head);
    EXPECT_EQ(git_ok(*worktree, {"status", "--porcelain", "--untracked-files=no"}), "");
    // The next run: nothing to abort, and it settles the stop itself.
    GitRecorder next;
    sync_branch(branch, *worktree);
    EXPECT_EQ(next.count("rebase --abort"), 0u);
    EXPECT_EQ(load_sync_settings().recovered_aborts, aborts_before);
    EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", branch, "-3"}), "local change\nremote delete\nbase");
  }
}

// A branch from the caller becomes a git argument: anything but an agent's
// branch runs no git at all, so "--upload-pack=<command>" runs nothing.
TEST_F(SyncRun, BranchThatIsNotAnAgentsRunsNoGit) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  const std::string bad_branches[] = {"--upload-pack=touch pwned;git-upload-pack", "-a-quill", "a-", "a-../x",
                                      "quill", "", "a-quill x", "a-" + std::string(kMaxAgentIdLength + 1, 'q')};
  const std::string before = settings_bytes();
  for (const std::string& branch : bad_branches) {
    SCOPED_TRACE(branch);
    GitRecorder recorder;
    {
      StderrCapture err;
      sync_branch(branch, worktree_);
      EXPECT_TRUE(err.take().starts_with("cannot sync branch ")) << "the refusal names itself";
    }
    const auto pulled = pull_rebase(branch, worktree_);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().stderr_text().starts_with("cannot sync branch ")) << pulled.error().debug();
    const auto pushed = push_branch(branch, worktree_);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().stderr_text(), pulled.error().stderr_text());
    EXPECT_TRUE(recorder.calls().empty()) << recorder.calls().front();
    EXPECT_FALSE(fs::exists(worktree_ / "pwned"));
    EXPECT_FALSE(fs::exists(scratch() / "pwned"));
    EXPECT_EQ(settings_bytes(), before);  // a caller's mistake is no sync failure
  }
}

// A server that refuses every push: each run is one more failure, and
// the back-off grows, although the rebase before the push works.
TEST_F(SyncRun, PushRefusedRunAfterRunBacksOffFurther) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  // No pack is small enough for it (a hook would need a shell on Windows).
  (void)git_ok(remote_, {"config", "receive.maxInputSize", "1"});
  for (std::uint32_t run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    SyncSettings settings = load_sync_settings();
    settings.next_retry_after_ts.reset();  // step over the back-off
    ASSERT_TRUE(save_sync_settings(settings));
    GitRecorder recorder;
    ASSERT_NO_FATAL_FAILURE(commit("v" + std::to_string(run) + "\n", "change " + std::to_string(run)));
    EXPECT_EQ(recorder.count(" rebase -X theirs "), 1u);  // the rebase ran, and worked
    const SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, run);
    ASSERT_TRUE(after.last_failure_ts && after.next_retry_after_ts);
    EXPECT_EQ(*after.next_retry_after_ts, platform::rfc3339_plus_seconds(*after.last_failure_ts, backoff_delay(run - 1)));
  }
}

// A rebase that fails and a push that fails are two failures of one run.
TEST_F(SyncRun, FailedRebaseAndFailedPushCountTwice) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  GitRecorder recorder({GitRule("* rebase -X theirs *").write_stderr("cannot rebase\n").exit(1),
                        GitRule("* push origin *").write_stderr("cannot push\n").exit(1)});
  ASSERT_NO_FATAL_FAILURE(commit("two\n", "second"));
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, 2u);
  EXPECT_EQ(after.last_failure_reason, "nonzero: cannot push");
}

TEST_F(SyncRun, UnreachableRemoteFailsOnlyInTheSettingsThenBacksOff) {
  ASSERT_NO_FATAL_FAILURE(enable((scratch() / "gone.git").string()));
  // Wired before: point the existing origin at the missing remote too.
  (void)git_ok(worktree_, {"remote", "set-url", "origin", (scratch() / "gone.git").string()});
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));

  const SyncSettings failed = load_sync_settings();
  EXPECT_EQ(failed.state, SyncState::Enabled);
  EXPECT_EQ(failed.consecutive_failures, 1u);  // the push; a failed fetch is not recorded
  ASSERT_TRUE(failed.last_failure_ts && failed.last_failure_reason && failed.next_retry_after_ts);
  EXPECT_TRUE(failed.last_failure_reason->starts_with("nonzero: ")) << *failed.last_failure_reason;
  EXPECT_EQ(*failed.next_retry_after_ts, platform::rfc3339_plus_seconds(*failed.last_failure_ts, 60));

  // Inside the back-off: the commit lands, no git talks to the remote and
  // the settings are not written.
  const std::string before = settings_bytes();
  GitRecorder recorder;
  ASSERT_NO_FATAL_FAILURE(commit("two\n", "second"));
  EXPECT_EQ(recorder.count(" stash "), 0u);
  EXPECT_EQ(recorder.count(" fetch "), 0u);
  EXPECT_EQ(recorder.count(" push "), 0u);
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%s"}), "second");
}

// Another clone pushed a-quill/x before quill's first push: the remote can
// no longer hold a-quill.  The refusal is quill's alone: the journal tells
// which branch stands in the way, and the failure count and back-off stay
// as they were, for every other agent's sync goes on.
TEST_F(SyncRun, RemoteBranchUnderTheAgentsNameRefusesThePushWithoutABackOff) {
  const fs::path other = scratch() / "other";
  (void)git_ok(scratch(), {"init", "-q", other.string()});
  (void)qel::testing::commit_file(other, "x.md", "x\n", "another clone's branch");
  (void)git_ok(other, {"push", "-q", remote_.string(), "HEAD:refs/heads/a-quill/x"});
  SyncSettings settings = load_sync_settings();
  settings.consecutive_failures = 2;
  settings.last_failure_ts = "2026-01-01T00:00:00Z";
  settings.last_failure_reason = "timeout";
  settings.next_retry_after_ts = "2026-01-01T00:05:00Z";  // over: the run goes ahead
  ASSERT_TRUE(save_sync_settings(settings));
  const std::string before = settings_bytes();

  GitRecorder recorder;
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  EXPECT_EQ(recorder.count(" push origin "), 1u);  // no race to win: pushed once
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_FALSE(git_output(remote_, {"rev-parse", "--verify", "-q", "refs/heads/a-quill"}).success);
  const auto journal = read_sync_journal("quill");
  ASSERT_TRUE(journal && !journal->empty());
  const SyncReport& report = journal->back();
  ASSERT_TRUE(report.push.has_value());
  EXPECT_FALSE(report.push->ok);
  EXPECT_EQ(push_blocked_by(report), "a-quill/x");

  // Once that branch is gone the next sync pushes and clears the record.
  (void)git_ok(remote_, {"update-ref", "-d", "refs/heads/a-quill/x"});
  ASSERT_NO_FATAL_FAILURE(commit("two\n", "second"));
  EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", "-2", "a-quill"}), "second\nfirst");
  EXPECT_EQ(push_blocked_by(read_sync_journal("quill")->back()), std::nullopt);
  expect_clean(load_sync_settings());
}

// A copy of origin's a-quill/x left on this machine stops the fetch from
// updating origin/a-quill: the stale copy goes, and the sync rebases on what
// the remote has.
TEST_F(SyncRun, StaleCopyOfABranchUnderTheAgentsNameGivesWayToTheFetch) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  other_clone_pushes("theirs.md", "theirs\n", "remote change");
  // As a fetch of every branch leaves it while the remote had a-quill/x
  // instead of a-quill for a while.
  (void)git_ok(worktree_, {"update-ref", "-d", "refs/remotes/origin/a-quill"});
  (void)git_ok(worktree_, {"update-ref", "refs/remotes/origin/a-quill/x", "HEAD"});

  ASSERT_NO_FATAL_FAILURE(commit("two\n", "second"));
  EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", "-3", "a-quill"}), "second\nremote change\nfirst");
  EXPECT_EQ(git_ok(worktree_, {"for-each-ref", "refs/remotes/origin/a-quill/"}), "");
  expect_clean(load_sync_settings());
}

TEST_F(SyncRun, RetryTimeReachedLetsTheRunProceed) {
  SyncSettings settings = load_sync_settings();
  settings.consecutive_failures = 2;
  settings.next_retry_after_ts = platform::now_rfc3339();  // equal or earlier than the run's own clock
  ASSERT_TRUE(save_sync_settings(settings));
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", "a-quill"}), "first");
  expect_clean(load_sync_settings());
}

TEST_F(SyncRun, StrayChangesAreStashedBeforeTheRebase) {
  std::ofstream(worktree_ / "scratch.txt") << "untracked";
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  EXPECT_FALSE(fs::exists(worktree_ / "scratch.txt"));
  EXPECT_NE(git_ok(worktree_, {"stash", "list"}), "");
  EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", "a-quill"}), "first");
}

// The stash's limit grows with the worktree's bytes and the push's with
// what it sends (a second and two per MiB): with 5 MiB committed and not
// yet pushed and 5 MiB of stray bytes, a stash and a push that each take
// 32 s fit their 40 s, where a fixed 30 s ended both.
TEST_F(SyncRun, StashAndPushLimitsGrowWithWhatTheyCarry) {
  SyncSettings off = load_sync_settings();
  off.state = SyncState::Declined;
  ASSERT_TRUE(save_sync_settings(off));
  qel::testing::write_random_file(worktree_ / "big.bin", 5 << 20, 1);
  ASSERT_TRUE(commit_agent_payload("quill", {"big.bin"}, "big"));
  ASSERT_NO_FATAL_FAILURE(enable(remote_.string()));
  qel::testing::write_random_file(worktree_ / "stray.bin", 5 << 20, 2);

  GitRecorder recorder({GitRule("* stash *").sleep(32s).run_git(), GitRule("* push *").sleep(32s).run_git()});
  StderrCapture stderr_capture;
  const SyncReport report = sync_branch_report("a-quill", worktree_);
  const std::string err = stderr_capture.take();
  EXPECT_TRUE(report.succeeded()) << (report.push ? report.push->git_text : "no push");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(worktree_ / "stray.bin"));  // stashed
  EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", "a-quill"}), "big");
}

// A stash or push that runs out of time says so, and after how long: the
// stash on a WARNING line and as a failed step of the report (the push goes
// on; the settings keep only the push), the push in the report and in the
// settings.  The temporary packs that killed gits left
// before the run go (said on a tracked: line); one written during the run,
// which a git still running may own, stays.
TEST_F(SyncRun, StepEndedByItsLimitSaysSoAndTakesOlderTemporaryPacks) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  const fs::path packs = seed_dir() / "objects" / "pack";
  struct Case {
    const char* name;
    const char* pattern;
  };
  constexpr Case cases[] = {{"stash", "* stash *"}, {"push", "* push *"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old_pack = packs / "tmp_pack_Old123";
    const fs::path old_index = packs / "tmp_idx_Old123";
    const fs::path other_file = packs / "other_Old123";
    const fs::path during = packs / "tmp_pack_During";
    for (const fs::path& file : {old_pack, old_index, other_file}) {
      std::ofstream(file) << std::string(1 << 20, 'x');
      fs::last_write_time(file, fs::file_time_type::clock::now() - 120s);
    }
    std::ofstream(worktree_ / "stray.txt") << "stray\n";

    GitRecorder recorder({GitRule(c.pattern).touch(during).sleep(40s)});
    StderrCapture stderr_capture;
    const SyncReport report = sync_branch_report("a-quill", worktree_);
    const std::string err = stderr_capture.take();

    EXPECT_FALSE(fs::exists(old_pack));
    EXPECT_FALSE(fs::exists(old_index));
    EXPECT_TRUE(fs::exists(other_file));
    EXPECT_TRUE(fs::exists(during));
    EXPECT_TRUE(err.contains("tracked: removed 2 temporary pack files (2 MiB) that killed gits left in " +
                             git_path_text(packs) + "\n"))
        << err;
    if (std::string_view(c.name) == "stash") {
      EXPECT_TRUE(err.contains("WARNING: the sync's stash in " + git_path_text(worktree_) + " timed out after 30 s (0 MiB in the worktree); ")) << err;
      ASSERT_TRUE(report.stash);
      EXPECT_EQ(*report.stash, (SyncStep{false, "timed out after 30 s"}));
      ASSERT_TRUE(report.push);
      EXPECT_TRUE(report.push->ok);
      EXPECT_FALSE(report.succeeded());
    } else {
      ASSERT_TRUE(report.push);
      EXPECT_EQ(*report.push, (SyncStep{false, "timed out after 30 s"}));
      EXPECT_TRUE(report.push->timed_out());
      EXPECT_EQ(load_sync_settings().last_failure_reason, "timeout");
    }
    for (const fs::path& file : {other_file, during, worktree_ / "stray.txt"}) fs::remove(file);
  }
}

TEST_F(SyncRun, LeftOverRebaseIsAbortedFirstAndCounted) {
  ASSERT_NO_FATAL_FAILURE(commit("one\n", "first"));
  const fs::path git_dir = seed_dir() / "worktrees" / "quill";
  fs::create_directories(git_dir / "rebase-merge");
  GitRecorder recorder;
  sync_after_commit("a-quill", worktree_);

  const auto calls = recorder.calls();
  const auto position = [&](std::string_view part) {
    return std::ranges::find_if(calls, [&](const std::string& call) { return call.contains(part); }) - calls.begin();
  };
  EXPECT_LT(position("rebase --abort"), position(" stash "));
  EXPECT_EQ(recorder.count("rebase --abort"), 1u);
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.recovered_aborts, 1u);
  EXPECT_EQ(settings.consecutive_failures, 0u);  // the push succeeded last
}

TEST_F(SyncRun, DisabledSyncRunsNoGitAndWritesNothing) {
  for (SyncState state : {SyncState::Unset, SyncState::Declined, SyncState::RemindLater, SyncState::Failing}) {
    SCOPED_TRACE(std::string(sync_state_text(state)));
    SyncSettings settings = load_sync_settings();
    settings.state = state;
    ASSERT_TRUE(save_sync_settings(settings));
    const std::string before = settings_bytes();
    GitRecorder recorder;
    sync_after_commit("a-quill", worktree_);
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(settings_bytes(), before);
  }
}

// A rebase left behind is found under a .git directory as under the git
// directory a .git file names, as rebase-merge or rebase-apply, each a
// directory or a file; it is aborted and counted once.
TEST(SyncRunGitdir, LeftOverRebaseIsFoundWhereverItLies) {
  qel::testing::TempDir temp;
  qel::testing::EnvGuard home(temp.path() / "home");
  qel::testing::FakeGit git("exit 0");  // answers the abort
  const fs::path worktree = temp.path() / "wt";
  const fs::path linked = temp.path() / "linked";
  std::uint32_t expected_aborts = 0;
  for (const bool dot_git_is_a_file : {false, true}) {
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
      for (const bool as_directory : {true, false}) {
        SCOPED_TRACE(fmt::format("{} as a {} under a .git {}", name, as_directory ? "directory" : "file",
                                 dot_git_is_a_file ? "file" : "directory"));
        fs::remove_all(worktree);
        fs::remove_all(linked);
        fs::create_directories(worktree);
        const fs::path git_dir = dot_git_is_a_file ? linked : worktree / ".git";
        fs::create_directories(git_dir);
        if (dot_git_is_a_file) std::ofstream(worktree / ".git") << "gitdir: " << linked.string() << "\n";
        if (as_directory) {
          fs::create_directories(git_dir / name);
        } else {
          std::ofstream(git_dir / name) << "x";
        }
        EXPECT_TRUE(rebase_in_progress(worktree));
        EXPECT_TRUE(abort_stuck_rebase(worktree));
        EXPECT_EQ(load_sync_settings().recovered_aborts, ++expected_aborts);
      }
    }
  }
  fs::remove_all(worktree);
  fs::create_directories(worktree / ".git");
  EXPECT_FALSE(abort_stuck_rebase(worktree));
  EXPECT_EQ(load_sync_settings().recovered_aborts, expected_aborts);
}

TEST(SyncRunGitdir, LinkedGitDirectoryLines) {
  qel::testing::TempDir temp;
  const fs::path worktree = temp.path() / "wt";
  const fs::path stuck = temp.path() / "stuck dir";
  const fs::path calm = temp.path() / "calm";
  fs::create_directories(worktree);
  fs::create_directories(stuck / "rebase-apply");
  fs::create_directories(calm);
  struct Case {
    const char* name;
    std::string dot_git;  // content of the .git file; "<dir>" makes it a directory
    bool in_progress;
  };
  const Case cases[] = {
      {"blanks around the path", "gitdir:   " + stuck.string() + "  \n", true},
      {"crlf and a second line", "gitdir: " + calm.string() + "\r\ngitdir: " + stuck.string() + "\r\n", true},
      {"leading blanks on the line", "  gitdir: " + stuck.string(), true},
      {"no rebase there", "gitdir: " + calm.string() + "\n", false},
      {"other key", "worktree: " + stuck.string() + "\n", false},
      {"missing directory", "gitdir: " + (temp.path() / "nowhere").string() + "\n", false},
      {"a .git directory", "<dir>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(worktree / ".git");
    if (c.dot_git == "<dir>") {
      fs::create_directories(worktree / ".git" / "rebase-merge");
    } else {
      std::ofstream(worktree / ".git") << c.dot_git;
    }
    EXPECT_EQ(linked_gitdir_rebase_in_progress(worktree), c.in_progress);
  }
}

}  // namespace
}  // namespace qel
