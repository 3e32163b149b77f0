// A worktree whose .git file was rewritten to name another repository: every
// command that would run git in it refuses, naming the file, and writes
// nothing to that repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_home.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

class ForeignWorktree : public qel::testing::CommandHome {
 protected:
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    // Synced, so that a sync would wire origin, stash and rebase.
    ASSERT_NO_FATAL_FAILURE(write_settings(enabled()));
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "notes\n", "first"));
    // The other repository: a branch checked out, a change not committed.
    victim_ = scratch() / "victim";
    fs::create_directories(victim_);
    (void)git_ok(victim_, {"init", "-q", "-b", "work"});
    (void)testing::commit_file(victim_, "own.md", "own\n", "the victim's own commit");
    ASSERT_TRUE(platform::write_file(victim_ / "own.md", "own, edited\n"));
    ASSERT_TRUE(platform::write_file(agent_worktree_dir("quill") / ".git",
                                     "gitdir: " + platform::path_text(victim_ / ".git") + "\n"));
  }
  fs::path victim_;
};

TEST_F(ForeignWorktree, EveryCommandRefusesAndTheOtherRepositoryStaysAsItWas) {
  ASSERT_TRUE(platform::write_file(agent_worktree_dir("quill") / "notes.md", "notes, edited\n"));
  const std::string before = testing::repository_state(victim_);
  const std::string dot_git = git_path_text(agent_worktree_dir("quill") / ".git");
  const std::vector<std::vector<std::string>> commands = {
      {"commit", "quill", "notes.md", "-m", "second"},
      {"worktree", "quill"},
      {"sync", "now", "quill", "--force"},
      {"sync", "now", "--all", "--force"},
      {"log", "quill"},
      {"show", "quill"},
      {"diff", "quill"},
      {"status"},
      {"stash", "restore", "quill"},
      {"remove", "quill", "--force"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(describe(args, {}));
    const auto run = run_qel(args);
    EXPECT_NE(run.exit_code, 0) << describe(args, run);
    // `sync now --all` tells each agent's outcome on standard output.
    const std::string told = run.out + run.err;
    EXPECT_TRUE(told.contains("the worktree of agent \"quill\" is not the store's: " + dot_git + " leads to "))
        << told;
    EXPECT_TRUE(told.contains("no git was run in it")) << told;
    EXPECT_EQ(testing::repository_state(victim_), before);
  }
  // Nothing of the agent went either.
  EXPECT_TRUE(fs::exists(agent_worktree_dir("quill") / "notes.md"));
  EXPECT_NE(git_ok(seed_dir(), {"rev-parse", "--verify", "refs/heads/a-quill"}), "");
}

// Written back as the message says, the worktree is the store's again.
TEST_F(ForeignWorktree, TheLinkTheMessageGivesMendsIt) {
  const auto refused = run_qel({"commit", "quill", "notes.md", "-m", "second"});
  ASSERT_NE(refused.exit_code, 0);
  const std::string record = git_path_text(seed_dir() / "worktrees" / "quill");
  ASSERT_TRUE(refused.err.contains("write \"gitdir: " + record + "\" into ")) << refused.err;
  ASSERT_TRUE(platform::write_file(agent_worktree_dir("quill") / ".git", "gitdir: " + record + "\n"));
  ASSERT_TRUE(platform::write_file(agent_worktree_dir("quill") / "notes.md", "notes, edited\n"));
  const std::vector<std::string> commit = {"commit", "quill", "notes.md", "-m", "second"};
  const auto run = run_qel(commit);
  EXPECT_EQ(run.exit_code, 0) << describe(commit, run);
  EXPECT_EQ(git_ok(remote(), {"log", "-1", "--format=%s", "a-quill"}), "second");
}

}  // namespace
}  // namespace qel
