// remove_agent against work that appears while it runs: the remote's
// pre-receive hook writes into the worktree during the push that deletes the
// remote branch, after the check and before the worktree goes.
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

class RemoveRace : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    remote_ = scratch() / "remote.git";
    ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote_));
    const auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
    std::ofstream(worktree_ / "notes.md") << "notes\n";
    const auto committed = commit_agent_payload("quill", {"notes.md"}, "notes");  // and pushed
    ASSERT_TRUE(committed) << committed.error().debug();
  }
  // The remote runs `script` in the worktree when it receives a push, as a
  // writer would between remove_agent's check and its removal.
  void remote_receiving_runs(std::string_view script) {
    const fs::path hook = remote_ / "hooks" / "pre-receive";
    fs::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\n"
                        << "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX GIT_COMMON_DIR GIT_OBJECT_DIRECTORY "
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_QUARANTINE_PATH\n"
                        << "cd '" << worktree_.string() << "' || exit 1\n"
                        << script << "\n";
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path remote_;
  fs::path worktree_;
};

TEST_F(RemoveRace, WorkThatAppearsDuringTheRemotePushIsKept) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pushed back first, as the previous case left the remote without it.
    fs::remove(remote_ / "hooks" / "pre-receive");
    (void)git_ok(worktree_, {"push", "-q", "origin", "a-quill"});
    ASSERT_NO_FATAL_FAILURE(remote_receiving_runs(c.script));
    const auto removal = remove_agent("quill", {.remote = true});
    ASSERT_TRUE(removal) << removal.error().debug();
    EXPECT_FALSE(removal->removed);
    EXPECT_TRUE(removal->changed_while_removing);
    EXPECT_TRUE(removal->remote_branch_deleted);
    EXPECT_EQ(removal->check.uncommitted, c.uncommitted);
    EXPECT_GT(removal->check.unpushed_commits, 0u) << "the remote no longer holds the branch";

    std::ifstream late(worktree_ / "late.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(late), {}), "late\n");
    EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%s", "a-quill"}), c.uncommitted ? "notes" : "late");
    EXPECT_EQ(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname)", "refs/heads/a-quill"}), "refs/heads/a-quill");
    const auto agents = read_agent_statuses();
    ASSERT_TRUE(agents) << agents.error().debug();
    EXPECT_TRUE(std::ranges::any_of(*agents, [](const AgentStatus& agent) { return agent.id == "quill"; }));
    if (c.uncommitted) fs::remove(worktree_ / "late.md");
  }
}

}  // namespace
}  // namespace qel
