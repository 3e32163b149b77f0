// Two commits of one agent: the agent's lock is held from staging to the end
// of the sync, so that another thread or process can neither commit between
// this run's stash and its push nor find its own files stashed by it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/owlery/layout.hpp"
#include "common/platform/file_lock.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/sync_report.hpp"

namespace qel {

using detail::agent_lock_path;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;

// Puts the observer back as it was, however the test ends.
class ObserverGuard {
 public:
  explicit ObserverGuard(SyncObserver observer) : previous_(set_sync_observer(std::move(observer))) {}
  ~ObserverGuard() { (void)set_sync_observer(std::move(previous_)); }
  ObserverGuard(const ObserverGuard&) = delete;
  ObserverGuard& operator=(const ObserverGuard&) = delete;

 private:
  SyncObserver previous_;
};

class CommitLock : public qel::testing::SyncingAgentTest {
 protected:
  void SetUp() override {
    SyncingAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(commit_base());
  }
  // The subjects of the remote's commits after "base", newest first.
  [[nodiscard]] std::string remote_subjects() const {
    return git_ok(remote_, {"log", "--format=%s", base_ + "..a-quill"});
  }

};

// What another thread gets when it asks for quill's lock without waiting.
std::string lock_from_another_thread() {
  std::string outcome;
  std::thread([&] {
    const auto lock = lock_agent("quill", 0ms);
    outcome = lock ? "taken" : lock.error().debug();
  }).join();
  return outcome;
}

// The observer runs once the sync is over, still under the commit's lock:
// another thread asking for it then is refused, while the observer's own
// thread holds it and gets it again at once.
TEST_F(CommitLock, SyncObserverRunsUnderTheCommitsLock) {
  std::vector<std::string> others;
  std::vector<bool> own;
  const ObserverGuard guard([&](const SyncReport& report) {
    if (report.agent != "quill") return;
    others.push_back(lock_from_another_thread());
    own.push_back(lock_agent("quill", 0ms).has_value());
  });
  ASSERT_NO_FATAL_FAILURE(commit("one.md", "one\n", "one"));
  EXPECT_EQ(others, std::vector<std::string>{R"(Busy("quill"))"});
  EXPECT_EQ(own, std::vector<bool>{true});
  EXPECT_EQ(lock_from_another_thread(), "taken") << "the lock outlived the commit";
}

// An observer that commits for the same agent on its own thread: the nested
// commit runs at once, its sync tells the observer again, and both commits
// reach the remote, oldest first.
TEST_F(CommitLock, ObserverCommittingForTheSameAgentRunsNested) {
  std::vector<std::string> told;
  std::optional<std::string> nested;
  const ObserverGuard guard([&](const SyncReport& report) {
    told.push_back(report.pushed.empty() ? "nothing pushed" : "pushed");
    if (nested) return;
    std::ofstream(worktree_ / "nested.md") << "nested\n";
    const auto committed = commit_agent_payload("quill", {"nested.md"}, "nested");
    nested = committed ? "committed" : committed.error().debug();
  });
  ASSERT_NO_FATAL_FAILURE(commit("outer.md", "outer\n", "outer"));
  EXPECT_EQ(nested, "committed");
  EXPECT_EQ(told, (std::vector<std::string>{"pushed", "pushed"}));
  EXPECT_EQ(remote_subjects(), "nested\nouter");
}

// The observer may replace itself while it runs (the call in progress
// finishes on its own copy).
TEST_F(CommitLock, ObserverReplacingItselfFinishesItsCall) {
  int calls = 0;
  std::string agent;
  const ObserverGuard guard([&](const SyncReport& report) {
    ++calls;
    (void)set_sync_observer({});
    agent = report.agent;  // still running on the replaced function
  });
  ASSERT_NO_FATAL_FAILURE(commit("one.md", "one\n", "one"));
  ASSERT_NO_FATAL_FAILURE(commit("two.md", "two\n", "two"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(agent, "quill");
}

#ifndef _WIN32
// Another process during the push: the remote's pre-receive hook asks for
// the agent's lock with flock -n, then holds the push until the test lets
// it go, and notes what the store's branch is by then.  A second commit
// started meanwhile waits for the lock, so its commit lands after the first
// run's push, and its file, written after the first run's stash, is never
// stashed.
TEST_F(CommitLock, SecondCommitDuringThePushWaitsForTheFirstRun) {
  const fs::path pushing = scratch() / "pushing";
  const fs::path go = scratch() / "go";
  const fs::path seen = scratch() / "seen";
  const fs::path hook = remote_ / "hooks" / "pre-receive";
  fs::create_directories(hook.parent_path());
  std::ofstream(hook) << "#!/bin/sh\n"
                      << "cat >/dev/null\n"
                      << "[ -e '" << pushing.string() << "' ] && exit 0\n"
                      << "if flock -n '" << agent_lock_path("quill").string() << "' true; then lock=free; "
                      << "else lock=busy; fi\n"
                      << "touch '" << pushing.string() << "'\n"
                      << "i=0; while [ ! -e '" << go.string() << "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                      << "i=$((i + 1)); done\n"
                      << "unset GIT_DIR GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_QUARANTINE_PATH\n"
                      << "head=$(git --git-dir='" << seed_dir().string() << "' log -1 --format=%s a-quill)\n"
                      << "echo \"$lock $head\" > '" << seen.string() << "'\n"
                      << "exit 0\n";
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);

  std::ofstream(worktree_ / "sb0.md") << "first\n";
  std::optional<std::string> first;
  std::thread first_run([&] {
    const auto committed = commit_agent_payload("quill", {"sb0.md"}, "first");
    first = committed ? "committed" : committed.error().debug();
  });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(pushing) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  const bool reached = fs::exists(pushing);
  std::string asked = "not asked";
  std::optional<std::string> second;
  std::thread second_run;
  if (reached) {
    asked = lock_from_another_thread();
    std::ofstream(worktree_ / "sb1.md") << "second\n";
    second_run = std::thread([&] {
      const auto committed = commit_agent_payload("quill", {"sb1.md"}, "second");
      second = committed ? "committed" : committed.error().debug();
    });
    // Time for the second commit to land, were the lock free.
    std::this_thread::sleep_for(500ms);
  }
  std::ofstream(go) << "go\n";
  first_run.join();
  if (second_run.joinable()) second_run.join();
  ASSERT_TRUE(reached) << "the first run's push never reached the remote";

  EXPECT_EQ(asked, R"(Busy("quill"))");
  std::string seen_line;
  std::getline(std::ifstream(seen), seen_line);
  EXPECT_EQ(seen_line, "busy first") << "the lock during the push, and the store's branch after it";
  EXPECT_EQ(first, "committed");
  EXPECT_EQ(second, "committed");
  EXPECT_EQ(remote_subjects(), "second\nfirst");
  EXPECT_EQ(git_ok(remote_, {"show", "a-quill:sb1.md"}), "second");
  EXPECT_EQ(git_ok(worktree_, {"stash", "list"}), "") << "a run stashed the other's file";
}
#endif

}  // namespace
}  // namespace qel
