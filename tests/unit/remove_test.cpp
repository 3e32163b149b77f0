// remove_agent against a real git in a private home: a removal that cannot
// delete every file stops with the agent still whole in git.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/owlery/layout.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/agent_status.hpp"
#include "qel/remove.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using qel::testing::ImmutableDirectory;

class RemoveAgent : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(scratch() / "remote.git"));
  }
  // An agent whose two files, one in a directory, are committed and pushed.
  fs::path agent_with_files(const std::string& id) {
    const auto worktree = ensure_worktree(id);
    EXPECT_TRUE(worktree) << worktree.error().debug();
    if (!worktree) return {};
    fs::create_directories(*worktree / "deep");
    std::ofstream(*worktree / "notes.md") << "notes\n";
    std::ofstream(*worktree / "deep" / "kept.md") << "kept\n";
    const auto committed = commit_agent_payload(id, {"notes.md", "deep/kept.md"}, "notes");
    EXPECT_TRUE(committed) << committed.error().debug();
    return *worktree;
  }
  static bool listed(const std::string& id) {
    const auto agents = read_agent_statuses();
    EXPECT_TRUE(agents) << agents.error().debug();
    return agents && std::ranges::any_of(*agents, [&](const AgentStatus& agent) { return agent.id == id; });
  }
};

// A file it cannot delete (POSIX: in an immutable directory; Windows: held
// open), or the worktree's directory itself, stops the removal with the
// agent still one: the status lists it, unforced its committed files are
// back, and a removal once the file can go finishes.
TEST_F(RemoveAgent, FileThatCannotBeDeletedKeepsTheAgent) {
  struct Case {
    std::string_view id;
    bool force;
    bool directory;  // the worktree's directory cannot go, else a file in it
  };
  constexpr Case cases[] = {
      {"file", false, false}, {"forced-file", true, false}, {"dir", false, true}, {"forced-dir", true, true}};
  for (const Case& c : cases) {
    const std::string id(c.id);
    SCOPED_TRACE(id);
    const fs::path worktree = agent_with_files(id);
    ASSERT_FALSE(worktree.empty());
    {
      ImmutableDirectory frozen(c.directory ? worktree.parent_path() : worktree / "deep");
      if (!frozen.locked()) GTEST_SKIP() << "cannot make a directory undeletable here";
      const auto removal = remove_agent(id, {.force = c.force});
      ASSERT_FALSE(removal) << "removed: " << removal->removed;
      EXPECT_EQ(removal.error().kind(), TrackedError::Kind::Stopped) << removal.error().debug();
      EXPECT_TRUE(removal.error().message().starts_with("cannot "));
      EXPECT_TRUE(removal.error().message().contains(git_path_text(worktree))) << removal.error().message();
      EXPECT_TRUE(listed(id));
      EXPECT_EQ(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname)", "refs/heads/a-" + id}), "refs/heads/a-" + id);
      if (!c.force) {
        EXPECT_TRUE(fs::exists(worktree / "notes.md"));
        EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");
      }
      const auto again = ensure_worktree(id);
      ASSERT_TRUE(again) << again.error().debug();
      EXPECT_EQ(*again, worktree);
    }
    const auto removal = remove_agent(id, {.force = c.force});
    ASSERT_TRUE(removal) << removal.error().debug();
    EXPECT_TRUE(removal->removed);
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_FALSE(listed(id));
    EXPECT_EQ(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname)", "refs/heads/a-" + id}), "");
  }
}

}  // namespace
}  // namespace qel
