// remove_agent against a real git in a private home: work that appears
// while it runs is kept, and a removal that cannot delete every file stops
// with the agent still whole in git.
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
    ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote_));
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
  // The remote runs `script` in `worktree` when it receives a push, as a
  // writer would between remove_agent's check and its removal.
  void remote_receiving_runs(const fs::path& worktree, std::string_view script) {
    const fs::path hook = remote_ / "hooks" / "pre-receive";
    fs::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\n"
                        << "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX GIT_COMMON_DIR GIT_OBJECT_DIRECTORY "
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_QUARANTINE_PATH\n"
                        << "cd '" << worktree.string() << "' || exit 1\n"
                        << script << "\n";
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path remote_ = scratch() / "remote.git";
};

#ifndef _WIN32  // the remote's hook is a shell script
// A file written, or committed by hand, during the push that deletes the
// remote branch (after the check, before the removal) is kept: the removal
// refuses, saying the agent changed meanwhile, and the agent stays listed.
TEST_F(RemoveAgent, WorkThatAppearsDuringTheRemotePushIsKept) {
  struct Case {
    std::string_view name;
    std::string_view script;
    bool uncommitted;  // what the second look finds
  };
  constexpr Case cases[] = {
      {"file written", "echo late > late.md", true},
      {"file written and committed by hand",
       "echo late > late.md && git add late.md && git -c user.name=t -c user.email=t@example.com commit -q -m late",
       false},
  };
  const fs::path worktree = agent_with_files("quill");
  ASSERT_FALSE(worktree.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pushed back first, as the previous case left the remote without it.
    fs::remove(remote_ / "hooks" / "pre-receive");
    (void)git_ok(worktree, {"push", "-q", "origin", "a-quill"});
    ASSERT_NO_FATAL_FAILURE(remote_receiving_runs(worktree, c.script));
    const auto removal = remove_agent("quill", {.remote = true});
    ASSERT_TRUE(removal) << removal.error().debug();
    EXPECT_FALSE(removal->removed);
    EXPECT_TRUE(removal->changed_while_removing);
    EXPECT_TRUE(removal->remote_branch_deleted);
    EXPECT_EQ(removal->check.uncommitted, c.uncommitted);
    EXPECT_GT(removal->check.unpushed_commits, 0u) << "the remote no longer holds the branch";

    std::ifstream late(worktree / "late.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(late), {}), "late\n");
    EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s", "a-quill"}), c.uncommitted ? "notes" : "late");
    EXPECT_EQ(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname)", "refs/heads/a-quill"}), "refs/heads/a-quill");
    EXPECT_TRUE(listed("quill"));
    if (c.uncommitted) fs::remove(worktree / "late.md");
  }
}
#endif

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
      EXPECT_EQ(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname)", "refs/heads/a-" + id}),
                "refs/heads/a-" + id);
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
