// Two agents of one home sync at the same moment, each with a stray file:
// both entries land on the one stash list every worktree shares, and each
// run still names its own.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <latch>
#include <thread>

#include "common/owlery/layout.hpp"
#include "common/sync/sync_run.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/stash.hpp"
#include "qel/sync_report.hpp"

namespace qel {

using detail::sync_branch_report;

namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;

constexpr std::array<std::string_view, 2> kAgents{"quill", "wren"};

class SharedStash : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(scratch() / "remote.git"));
    for (std::string_view id : kAgents) {
      const auto worktree = ensure_worktree(id);
      ASSERT_TRUE(worktree) << worktree.error().debug();
      std::ofstream(*worktree / "notes.md") << "notes\n";
      const auto committed = commit_agent_payload(id, {"notes.md"}, "notes");  // pushes the branch
      ASSERT_TRUE(committed) << committed.error().debug();
    }
  }
};

// Round after round, the two syncs start together: each report, its journal
// line and the agent's newest listed entry are the same entry, the one
// holding that agent's stray file, made on that agent's branch.
TEST_F(SharedStash, TwoAgentsSyncingAtOnceEachNameTheirOwnEntry) {
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::array<std::string, kAgents.size()> strays;
    for (std::size_t k = 0; k < kAgents.size(); ++k) {
      strays[k] = std::string(kAgents[k]) + "-" + std::to_string(round) + ".txt";
      std::ofstream(agent_worktree_dir(kAgents[k]) / strays[k]) << "stray\n";
    }
    std::array<std::expected<SyncReport, TrackedError>, kAgents.size()> reports;
    {
      std::latch start(kAgents.size());
      std::vector<std::jthread> syncs;
      for (std::size_t k = 0; k < kAgents.size(); ++k) {
        syncs.emplace_back([&, k] {
          start.arrive_and_wait();
          // The sync a commit runs, which stashes first (a sync on request
          // leaves the files where they are), under the agent's lock.
          const auto lock = lock_agent(kAgents[k], kAgentLockWait);
          reports[k] = sync_branch_report(agent_branch(kAgents[k]), agent_worktree_dir(kAgents[k]));
        });
      }
    }
    for (std::size_t k = 0; k < kAgents.size(); ++k) {
      const std::string id(kAgents[k]);
      SCOPED_TRACE(id);
      ASSERT_TRUE(reports[k]) << reports[k].error().debug();
      const SyncReport& report = *reports[k];
      ASSERT_TRUE(report.stash && report.stash->ok) << (report.stash ? report.stash->git_text : "no stash ran");
      EXPECT_EQ(report.stashed, (std::vector<StashedPath>{{strays[k], true}}));
      ASSERT_FALSE(report.stash_commit.empty());
      EXPECT_TRUE(git_ok(seed_dir(), {"log", "-1", "--format=%s", report.stash_commit}).starts_with("WIP on a-" + id + ": "));
      const auto own = list_stash_entries(id);
      ASSERT_TRUE(own && !own->empty());
      EXPECT_EQ(own->front().commit, report.stash_commit);
      const auto journal = read_sync_journal(id);
      ASSERT_TRUE(journal && !journal->empty());
      EXPECT_EQ(journal->back().stash_commit, report.stash_commit);
    }
  }
}

}  // namespace
}  // namespace qel
