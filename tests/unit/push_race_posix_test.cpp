// Two machines push the same agent's branch: the remote moves between this
// run's fetch and its push.  The run fetches, rebases and pushes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "support/git_recorder.hpp"
#include "qel/sync_report.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;

class PushRace : public qel::testing::SyncingAgentTest {
 protected:
  void SetUp() override {
    SyncingAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(commit_base());
    other_ = scratch() / "other";
    (void)git_ok(scratch(), {"clone", "-q", "-b", "a-quill", remote_.string(), other_.string()});
  }
  // The store's reference-transaction hook sees this machine's fetch update
  // origin/a-quill, after the fetch and before the push: the other machine
  // pushes from there, on the first `times` such updates.
  void other_machine_pushes_after_fetch(int times) {
    const fs::path hook = seed_dir() / "hooks" / "reference-transaction";
    fs::create_directories(hook.parent_path());
    const fs::path count = scratch() / "races";
    std::ofstream(hook) << "#!/bin/sh\n"
                        << "[ \"$1\" = committed ] || exit 0\n"
                        << "grep -q ' refs/remotes/origin/a-quill$' || exit 0\n"
                        << "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX GIT_COMMON_DIR\n"
                        << "n=$(cat '" << count.string() << "' 2>/dev/null || echo 0)\n"
                        << "[ \"$n\" -ge " << times << " ] && exit 0\n"
                        << "n=$((n + 1)); echo $n > '" << count.string() << "'\n"
                        << "cd '" << other_.string() << "' || exit 0\n"
                        << "echo \"race $n\" > race$n.md && git add race$n.md &&\n"
                        << "git -c user.name=Other -c user.email=other@example.com commit -q -m \"race $n\" &&\n"
                        << "git push -q origin a-quill >/dev/null 2>&1\n"
                        << "exit 0\n";
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  }

  fs::path other_;
};

struct RaceCase {
  int races;               // pushes by the other machine during this run
  bool lands;              // this run's commit reaches the remote
  std::string_view remote_log;  // subjects on the remote after "base", newest first
};

constexpr RaceCase kRaces[] = {
    {1, true, "local\nrace 1"},
    {2, true, "local\nrace 2\nrace 1"},
    // Three tries in all: a third lost race ends the run, but the remote
    // is fine: nothing is counted, and the next run tries again.
    {3, false, "race 3\nrace 2\nrace 1"},
};

TEST_F(PushRace, PushThatLostARaceIsTriedAgainInTheSameRun) {
  for (const RaceCase& race : kRaces) {
    SCOPED_TRACE(race.races);
    // Each case from the same start: every side at "base", no failures.
    (void)git_ok(remote_, {"update-ref", "refs/heads/a-quill", base_});
    (void)git_ok(worktree_, {"reset", "-q", "--hard", base_});
    (void)git_ok(other_, {"reset", "-q", "--hard", base_});
    // This machine's fetch updates origin/a-quill, which sets the hook off.
    (void)git_ok(worktree_, {"update-ref", "-d", "refs/remotes/origin/a-quill"});
    // An earlier failure on record, its back-off over: a won race clears
    // it, a lost one leaves it as it was.
    SyncSettings settings = load_sync_settings();
    settings.consecutive_failures = 2;
    settings.last_failure_reason = "nonzero: earlier";
    settings.last_failure_ts = "2020-01-01T00:00:00Z";
    settings.next_retry_after_ts = "2020-01-01T00:05:00Z";
    ASSERT_TRUE(save_sync_settings(settings));
    fs::remove(scratch() / "races");
    other_machine_pushes_after_fetch(race.races);

    ASSERT_NO_FATAL_FAILURE(commit("local.md", "local\n", "local"));
    const std::string head = git_ok(worktree_, {"rev-parse", "HEAD"});
    EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", base_ + "..a-quill"}), race.remote_log);
    EXPECT_EQ(git_ok(remote_, {"rev-parse", "a-quill"}) == head, race.lands);
    // Nothing doubled: the local commit exists once on this machine's branch.
    EXPECT_EQ(git_ok(worktree_, {"log", "--format=%s", "--grep=^local$"}), "local");
    const SyncSettings after = load_sync_settings();
    if (race.lands) {
      EXPECT_EQ(after.consecutive_failures, 0u);
      EXPECT_EQ(after.last_failure_reason, std::nullopt);
      EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
    } else {
      EXPECT_EQ(after, settings);  // untouched: no back-off holds the other agents
    }
    const auto journal = read_sync_journal("quill");
    ASSERT_TRUE(journal && !journal->empty());
    EXPECT_EQ(journal->back().push_race_lost, !race.lands);
    EXPECT_EQ(journal->back().push_attempts, std::min(race.races + 1, 3));
  }
}

// Which refusals count as a lost race: those are pushed three times in all,
// any other once.
TEST_F(PushRace, OnlyARemoteThatMovedIsTriedAgain) {
  struct Refusal {
    std::string_view name;
    std::string_view git_says;
    std::size_t pushes;
    std::uint32_t counted;  // failures recorded: none for a lost race
  };
  static constexpr Refusal kRefusals[] = {
      {"fetch first", " ! [rejected]        a-quill -> a-quill (fetch first)\nerror: failed to push some refs\n", 3, 0},
      {"non-fast-forward", " ! [rejected]        a-quill -> a-quill (non-fast-forward)\n", 3, 0},
      {"moved while received",
       "remote: error: cannot lock ref 'refs/heads/a-quill': is at 1111 but expected 2222\n"
       " ! [remote rejected] a-quill -> a-quill (failed to update ref)\n",
       3, 0},
      {"created while received",
       "remote: error: cannot lock ref 'refs/heads/a-quill': reference already exists\n"
       " ! [remote rejected] a-quill -> a-quill (failed to update ref)\n",
       3, 0},
      {"locked by the other push",
       "remote: error: cannot lock ref 'refs/heads/a-quill': Unable to create "
       "'/srv/agents.git/refs/heads/a-quill.lock': File exists.\n"
       " ! [remote rejected] a-quill -> a-quill (failed to update ref)\n",
       3, 0},
      {"hook declined", " ! [remote rejected] a-quill -> a-quill (pre-receive hook declined)\n", 1, 1},
      {"unreachable", "fatal: Could not read from remote repository.\n", 1, 1},
  };
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    std::ofstream(worktree_ / "local.md") << refusal.name;
    qel::testing::GitRecorder recorder(
        {qel::testing::GitRule("* push origin *").write_stderr(std::string(refusal.git_says)).exit(1)});
    const auto committed = commit_agent_payload("quill", {"local.md"}, std::string(refusal.name));
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(recorder.count(" push origin "), refusal.pushes);
    EXPECT_EQ(load_sync_settings().consecutive_failures, refusal.counted);
    SyncSettings settings = load_sync_settings();
    settings.consecutive_failures = 0;
    settings.next_retry_after_ts.reset();
    ASSERT_TRUE(save_sync_settings(settings));
  }
}

// The remote's branch moves after the remote took this push in and before
// it updates the branch, as when the other machine's push lands meanwhile:
// whichever git runs, its refusal is read as a lost race ("cannot lock ref
// ... but expected"; git 2.39 adds "failed to update ref", later gits
// "incorrect old value provided").
TEST_F(PushRace, BranchMovedWhileThePushIsReceivedIsTriedAgain) {
  std::ofstream(other_ / "race.md") << "race\n";
  (void)git_ok(other_, {"add", "race.md"});
  (void)git_ok(other_, {"-c", "user.name=Other", "-c", "user.email=other@example.com", "commit", "-q", "-m", "race"});
  (void)git_ok(other_, {"push", "-q", "origin", "HEAD:refs/heads/keep"});
  const std::string race = git_ok(other_, {"rev-parse", "HEAD"});
  const fs::path armed = scratch() / "armed";
  std::ofstream(armed) << "";
  const fs::path hook = remote_ / "hooks" / "pre-receive";
  fs::create_directories(hook.parent_path());
  // Outside the push's quarantine, where git lets a hook write refs.
  std::ofstream(hook) << "#!/bin/sh\ncat >/dev/null\n"
                      << "rm '" << armed.string() << "' 2>/dev/null || exit 0\n"
                      << "unset GIT_QUARANTINE_PATH GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES\n"
                      << "git update-ref refs/heads/a-quill " << race << "\n";
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);

  qel::testing::GitRecorder recorder;
  ASSERT_NO_FATAL_FAILURE(commit("local.md", "local\n", "local"));
  EXPECT_FALSE(fs::exists(armed));
  EXPECT_EQ(recorder.count(" push origin "), 2u);
  EXPECT_EQ(git_ok(remote_, {"log", "--format=%s", base_ + "..a-quill"}), "local\nrace");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
}

}  // namespace
}  // namespace qel
