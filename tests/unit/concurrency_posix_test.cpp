// Several processes using one home at once: one agent committing from two
// processes, and the settings file updated from two processes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/children.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync/accounting.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "support/wait_for_path.hpp"

namespace qel {

using detail::Prune;
using detail::count_aborted_rebase;
using detail::prune_worktrees;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::in_children;
using qel::testing::wait_for_path;

class Concurrency : public qel::testing::TrackedHomeTest {};

// Each process commits its own file with its own message, round after round,
// while the other does the same for the same agent; every commit must hold
// exactly its own file and message, and all of them must reach the remote.
TEST_F(Concurrency, TwoProcessesCommittingForOneAgentKeepEachCommitWhole) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();

  constexpr int kRounds = 12;
  const int failed = in_children(2, [&](int process) {
    bool all = true;
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = fmt::format("p{}.md", process);
      // Held from writing to committing: the other's sync stashes stray files.
      const auto lock = lock_agent("quill", kAgentLockWait);
      if (!lock) return false;
      std::ofstream(*worktree / name) << fmt::format("process {} round {}\n", process, round);
      const auto committed = commit_agent_payload("quill", {name}, fmt::format("p{} round {}", process, round));
      if (!committed) {
        std::fprintf(stderr, "p%d round %d: %s\n", process, round, committed.error().debug().c_str());
        all = false;
      }
    }
    return all;
  });
  EXPECT_EQ(failed, 0);

  // Every commit after the seed: its subject names the file it changed, and
  // nothing else.
  const std::string log = git_ok(*worktree, {"log", "--format=%H %s", "--no-merges", "HEAD~" + std::to_string(2 * kRounds) + "..HEAD"});
  std::set<std::string> subjects;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::string id = line.substr(0, line.find(' '));
    const std::string subject = line.substr(line.find(' ') + 1);
    subjects.insert(subject);
    const std::string file = subject.substr(0, 2) + ".md";
    EXPECT_EQ(git_ok(*worktree, {"show", "--name-only", "--format=", id}), file) << subject;
  }
  EXPECT_EQ(subjects.size(), 2u * kRounds);
  EXPECT_EQ(git_ok(*worktree, {"rev-list", "--count", "HEAD"}), std::to_string(2 * kRounds + 1));
  EXPECT_EQ(git_ok(remote, {"rev-parse", "a-quill"}), git_ok(*worktree, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_ok(*worktree, {"status", "--porcelain"}), "");
}

// While another process holds an agent's lock, a short wait for it ends in
// Busy naming the agent, and a commit waits until the holder lets go.
TEST_F(Concurrency, AgentLockHeldByAnotherProcessIsWaitedForWithinTheBound) {
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const fs::path held = scratch() / "held";
  constexpr auto kHold = 1500ms;
  const int failed = in_children(2, [&](int process) {
    if (process == 0) {
      const auto lock = lock_agent("quill", kAgentLockWait);
      if (!lock) return false;
      std::ofstream(held) << "held\n";
      std::this_thread::sleep_for(kHold);
      return true;
    }
    if (!wait_for_path(held, 60s)) {
      std::fprintf(stderr, "the other process never took the lock\n");
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto refused = lock_agent("quill", 200ms);
    if (refused || refused.error().debug() != R"(Busy("quill"))") {
      std::fprintf(stderr, "short wait: %s\n", refused ? "got the lock" : refused.error().debug().c_str());
      return false;
    }
    std::ofstream(*worktree / "late.md") << "late\n";
    const auto committed = commit_agent_payload("quill", {"late.md"}, "after the holder");
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!committed || waited < kHold - 100ms) {
      std::fprintf(stderr, "commit: %s after %lld ms\n", committed ? "ok" : committed.error().debug().c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
      return false;
    }
    return true;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(git_ok(*worktree, {"log", "-1", "--format=%s"}), "after the holder");
}

// Two processes opening a fresh home at once: exactly one store with one
// seed commit, and both get their worktree on it.
TEST_F(Concurrency, TwoProcessesOpeningAFreshHomeShareOneStore) {
  constexpr std::string_view kIds[] = {"left", "right"};
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    qel::testing::EnvGuard own_home(scratch() / fmt::format("home-{}", round));
    EXPECT_EQ(in_children(2,
                          [&](int index) {
                            const auto worktree = ensure_worktree(kIds[index]);
                            if (!worktree) std::fprintf(stderr, "%s\n", worktree.error().debug().c_str());
                            return worktree.has_value();
                          }),
              0);
    const fs::path store = seed_dir();
    ASSERT_EQ(git_ok(store, {"rev-list", "--count", "main"}), "1");
    const std::string seed = git_ok(store, {"rev-parse", "main"});
    for (std::string_view id : kIds) {
      EXPECT_EQ(git_ok(store, {"rev-list", "--max-parents=0", agent_branch(id)}), seed) << id;
    }
  }
}

// A prune in one process must never run while another process adds a
// worktree: it could take the record the add is still writing.  Every
// `worktree add` and `worktree prune` is timed; no prune of one process may
// overlap an add of the other.
TEST_F(Concurrency, PrunesNeverOverlapAnotherProcessesWorktreeAdd) {
  ASSERT_TRUE(ensure_worktree("seed-agent"));
  const fs::path log = scratch() / "worktree-runs.log";
  const std::string quoted_log = qel::testing::shell_quote(log.string());
  const std::string real = qel::testing::shell_quote(qel::testing::real_git().string());
  qel::testing::FakeGit timed(fmt::format(
      R"sh(case "$*" in *" worktree add "*|*" worktree prune"*)
  start=$(date +%s%N); {} "$@"; status=$?; end=$(date +%s%N)
  case "$*" in *" add "*) kind=add;; *) kind=prune;; esac
  echo "$PPID $kind $start $end" >> {}; exit $status;; esac
exec {} "$@")sh",
      real, quoted_log, real));
  EXPECT_EQ(in_children(2,
                        [](int process) {
                          for (int n = 0; n < 8; ++n) {
                            if (!ensure_worktree(fmt::format("p{}-{}", process, n))) return false;
                            // Requests prune only when a worktree is gone.
                            prune_worktrees(seed_dir(), Prune::Always);
                          }
                          return true;
                        }),
            0);
  struct Run {
    std::string process;
    std::string kind;
    long long start;
    long long end;
  };
  std::vector<Run> runs;
  std::ifstream in(log);
  for (Run run; in >> run.process >> run.kind >> run.start >> run.end;) runs.push_back(run);
  ASSERT_GE(runs.size(), 32u);
  for (const auto& add : runs) {
    if (add.kind != "add") continue;
    for (const auto& prune : runs) {
      if (prune.kind != "prune" || prune.process == add.process) continue;
      EXPECT_TRUE(prune.end <= add.start || prune.start >= add.end)
          << "a prune of process " << prune.process << " ran inside an add of process " << add.process;
    }
  }
}

// Many adds at once from several processes, as when an import's threads
// and other processes' commits make worktrees: git reads every worktree's
// record while it adds one and dies on a record another add has begun but
// not yet written ("failed to read worktrees/<id>/commondir"), and each
// add must still succeed.  On a 2-core machine about one run in two met
// such a record before such adds ran again; on a 15-core one one in five.
TEST_F(Concurrency, WorktreeAddsFromSeveralProcessesAtOnceAllSucceed) {
  ASSERT_TRUE(ensure_worktree("seed-agent"));
  constexpr int kProcesses = 8;
  constexpr int kEach = 24;
  EXPECT_EQ(in_children(kProcesses,
                        [](int process) {
                          bool all = true;
                          for (int n = 0; n < kEach; ++n) {
                            const auto added = ensure_worktree(fmt::format("p{}-{}", process, n));
                            if (!added) std::fprintf(stderr, "%s\n", added.error().debug().c_str());
                            all = all && added.has_value();
                          }
                          return all;
                        }),
            0);
  for (int process = 0; process < kProcesses; ++process) {
    for (int n = 0; n < kEach; ++n) {
      const std::string id = fmt::format("p{}-{}", process, n);
      SCOPED_TRACE(id);
      EXPECT_EQ(git_ok(agent_worktree_dir(id), {"rev-parse", "--abbrev-ref", "HEAD"}), agent_branch(id));
    }
  }
}

// Read-modify-write of the settings from two processes loses no update.
TEST_F(Concurrency, TwoProcessesCountingAbortedRebasesLoseNoUpdate) {
  constexpr int kEach = 200;
  EXPECT_EQ(in_children(2,
                        [](int) {
                          for (int n = 0; n < kEach; ++n) count_aborted_rebase();
                          return true;
                        }),
            0);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 2u * kEach);
}

}  // namespace
}  // namespace qel
