// qel migrate: opens the store, importing the older flat layout; a progress
// line only when standard error is a terminal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/store.hpp"
#include "support/git_recorder.hpp"
#include "command_home.hpp"
#include "legacy_layout.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::run_qel;

class Migrate : public qel::testing::CommandHome {};

TEST_F(Migrate, ImportsEveryAgentAndReportsTheCountWithoutAProgressLineOffTerminal) {
  const auto ids = testing::write_legacy_agents(3);
  const auto run = run_qel({"migrate"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format("imported 3 agents from the legacy layout; store {}\n", seed_dir().string()));
  // The library's own line, and nothing of a progress line.
  EXPECT_TRUE(run.err.contains("migrated 3 agents to forked layout\n")) << run.err;
  EXPECT_FALSE(run.err.contains("importing")) << run.err;
  EXPECT_FALSE(run.err.contains('\r')) << run.err;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(git_ok(agent_worktree_dir(id), {"log", "-1", "--format=%s"}),
              fmt::format("migrate: {} \u2014 import legacy flat layout", id));
    EXPECT_FALSE(fs::exists(tracked_dir() / (id + ".log")));
  }
}

TEST_F(Migrate, OpensTheStoreWhenThereIsNothingToImport) {
  ASSERT_FALSE(tracked_store_present());
  const auto run = run_qel({"migrate"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("imported 0 agents from the legacy layout")) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(tracked_store_present());
}

// Legacy files whose import commit cannot be made (here staging outlasts the
// limit) fail the command, naming the agent and the files, at every run
// until they are committed.
TEST_F(Migrate, FailsNamingTheAgentWhoseImportCommitCannotBeMade) {
  fs::create_directories(tracked_dir());
  { std::ofstream(tracked_dir() / "big.log", std::ios::binary) << "big log\n"; }
  const fs::path worktree = agent_worktree_dir("big");
  const std::string failure =
      "qel: cannot commit the imported legacy files of big (daemon.log): they wait uncommitted in the agents' "
      "worktrees; see the warnings above, then run `qel migrate` again\n";
  {
    // The one run that stages daemon.log and info.json.
    const std::string staging =
        "-c core.longpaths=true -C " + platform::path_text(worktree) + " *add -f --pathspec-from-file=- *";
    testing::GitRecorder slow({testing::GitRule(staging).sleep(std::chrono::seconds(3))});
    const std::string warnings[] = {
        "WARNING: migration commit failed for big: git failed: git timed out (files moved on disk but not committed)\n",
        fmt::format("WARNING: cannot commit the imported legacy files of big (daemon.log, info.json): git failed: "
                    "git timed out; they stay in {} uncommitted, and the next opening of the store tries again\n",
                    platform::path_text(worktree)),
    };
    for (const auto& warning : warnings) {
      SCOPED_TRACE(warning);
      const auto run = run_qel({"migrate"});
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_EQ(run.err, warning + failure);
      EXPECT_EQ(git_ok(worktree, {"rev-list", "--count", "HEAD"}), "1");
    }
  }
  const auto run = run_qel({"migrate"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // (The stamp may warn of a slow git on a loaded machine: only the import's lines count.)
  EXPECT_TRUE(run.err.ends_with("migrated 1 agents to forked layout\n")) << run.err;
  EXPECT_FALSE(run.err.contains("big")) << run.err;
  EXPECT_EQ(git_ok(worktree, {"show", "HEAD:daemon.log"}), "big log");
}

// Agents whose import fails before any commit (here no worktree can be made,
// as on a full disk) fail the command, each named, and the next run imports
// them.
TEST_F(Migrate, FailsNamingEveryAgentItCouldNotImport) {
  const auto ids = testing::write_legacy_agents(3);
  {
    testing::GitRecorder full(
        {testing::GitRule("* worktree add *").write_stderr("fatal: No space left on device\n").exit(128)});
    const auto run = run_qel({"migrate"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    std::string named;
    for (const auto& id : ids) named += (named.empty() ? "" : ", ") + id;
    EXPECT_TRUE(run.err.ends_with("qel: cannot import the legacy files of " + named +
                                  "; see the warnings above, then run `qel migrate` again\n"))
        << run.err;
    EXPECT_FALSE(run.err.contains("migrated ")) << run.err;
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(tracked_dir() / (id + ".log"))) << id;
  }
  const auto run = run_qel({"migrate"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.contains("migrated 3 agents to forked layout\n")) << run.err;
}

}  // namespace
}  // namespace qel
