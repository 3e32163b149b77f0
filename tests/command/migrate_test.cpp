// qel migrate: opens the store, importing the older flat layout; a progress
// line only when standard error is a terminal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/store.hpp"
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

}  // namespace
}  // namespace qel
