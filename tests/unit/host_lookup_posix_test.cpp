// git looks the machine's name up to make a default e-mail address for a
// reflog entry when no identity is configured; where the resolver does not
// know the name (a container whose /etc/hosts lacks it) each look-up waits
// seconds.  A preloaded library makes every look-up from git wait 3 s and
// writes it down: no run of the library may make one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/remote_agents.hpp"
#include "qel/sync_settings.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using qel::testing::ScopedEnv;

class HostLookup : public qel::testing::TrackedHomeTest {
 protected:
  [[nodiscard]] std::string lookups() const {
    const auto bytes = platform::read_file(log_);
    return bytes ? std::string(*bytes) : std::string();
  }

  void write(std::string_view id, std::string_view name, std::string_view content) {
    std::ofstream(agent_worktree_dir(id) / name, std::ios::binary) << content;
  }

  // Set last, once the fixture's own git runs are done: only the library's
  // runs meet the slow resolver.
  void slow_down_lookups() {
    preload_.emplace("LD_PRELOAD", QEL_SLOW_NAME_LOOKUPS);
    log_env_.emplace("QEL_LOOKUP_LOG", log_.native());
    hostname_.emplace("QEL_LOOKUP_HOSTNAME", "box-without-domain");
  }

  void stop_slowing_down() {
    preload_.reset();
    log_env_.reset();
    hostname_.reset();
  }

  void TearDown() override { stop_slowing_down(); }

 private:
  fs::path log_ = scratch() / "lookups.log";
  std::optional<ScopedEnv> preload_, log_env_, hostname_;
};

TEST_F(HostLookup, NoGitRunOfTheLibraryLooksTheMachineUp) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote));
  // The older flat layout of one agent, imported when the store is made.
  const fs::path tracked = tracked_dir();
  fs::create_directories(tracked);
  std::ofstream(tracked / "ember.md", std::ios::binary) << "flat context\n";
  slow_down_lookups();

  const auto quill = ensure_worktree("quill");  // the store, the import, a worktree
  ASSERT_TRUE(quill) << quill.error().debug();
  EXPECT_EQ(lookups(), "") << "creating the store, importing and adding a worktree";
  ASSERT_TRUE(ensure_worktree("wren"));
  write("quill", "notes.md", "one\n");
  write("quill", "stray.tmp", "left out\n");  // stashed by the sync
  const auto committed = commit_agent_payload("quill", {"notes.md"}, "first");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(lookups(), "") << "committing and syncing";

  stop_slowing_down();
  EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", "a-quill"}), "first");
  EXPECT_EQ(git_ok(agent_worktree_dir("ember"), {"log", "-1", "--format=%s"}).starts_with("migrate: ember"), true);
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
}

// A second home's fetches into its store, the worktree that continues the
// remote's branch and the listing of the remote's agents look nothing up
// either.
TEST_F(HostLookup, SecondHomeContinuingAnAgentLooksTheMachineUpNever) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote));
  ASSERT_TRUE(ensure_worktree("wren"));
  write("wren", "plan.md", "one\n");
  ASSERT_TRUE(commit_agent_payload("wren", {"plan.md"}, "first"));

  qel::testing::EnvGuard second(scratch() / "second-home");
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to(remote));
  slow_down_lookups();
  const auto listed = read_remote_agents();
  ASSERT_TRUE(listed) << listed.error().debug();
  const auto wren = ensure_worktree("wren");
  ASSERT_TRUE(wren) << wren.error().debug();
  write("wren", "plan.md", "one\ntwo\n");
  ASSERT_TRUE(commit_agent_payload("wren", {"plan.md"}, "second"));
  EXPECT_EQ(lookups(), "") << "listing, continuing and committing in the second home";

  stop_slowing_down();
  EXPECT_EQ(git_ok(remote, {"log", "-2", "--format=%s", "a-wren"}), "second\nfirst");
}

}  // namespace
}  // namespace qel
