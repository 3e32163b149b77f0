// qel remove: an agent's worktree and branch go, unless something of it is
// saved nowhere else; the remote branch only with --remote.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "command_home.hpp"
#include "common/owlery/layout.hpp"
#include "support/git_recorder.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

class Remove : public qel::testing::CommandHome {
 public:
  bool has_ref(const fs::path& repo, const std::string& ref) {
    return testing::git_output(repo, {"rev-parse", "-q", "--verify", ref}).exit_code == 0;
  }
  // Set-ups, each for its own agent.
  void synced(const std::string& id) {
    write_settings(enabled());
    commit_payload(id, "notes.md", "notes\n", "notes");
  }
  void never_synced(const std::string& id) {
    write_settings(SyncSettings{});
    commit_payload(id, "notes.md", "notes\n", "notes");
  }
  void synced_then_changed(const std::string& id) {
    synced(id);
    write_in_worktree(id, "draft.md", "idea\n");
  }
  void synced_then_stashed(const std::string& id) {
    synced_then_changed(id);
    (void)git_ok(agent_worktree_dir(id),
                 {"-c", "user.name=t", "-c", "user.email=t@example.com", "stash", "push", "-u", "-m", "aside"});
  }
};

TEST_F(Remove, RefusesWhatWouldBeLostUnlessForcedAndTouchesTheRemoteOnlyOnRequest) {
  struct Case {
    std::string_view id;
    void (Remove::*set_up)(const std::string&);
    std::vector<std::string> flags;
    bool removed;
    std::string_view says;  // the error of a refusal, else in the result line
    bool remote_branch_after;
  };
  const Case cases[] = {
      {"unpushed",
       &Remove::never_synced,
       {},
       false,
       "qel: cannot remove unpushed: it has 1 commit not on the remote (",
       false},
      {"changed",
       &Remove::synced_then_changed,
       {},
       false,
       "qel: cannot remove changed: it has uncommitted changes (",
       true},
      {"stashed", &Remove::synced_then_stashed, {}, false, "qel: cannot remove stashed: it has 1 stash entry (", true},
      {"clean", &Remove::synced, {}, true, "removed clean: worktree ", true},
      {"forced", &Remove::never_synced, {"--force"}, true, "(forced: 1 commit not on the remote dropped)", false},
      {"forced-changed",
       &Remove::synced_then_changed,
       {"--force"},
       true,
       "(forced: uncommitted changes dropped)",
       true},
      {"remote", &Remove::synced, {"--remote"}, true, "and the branch on the remote", false},
  };
  for (const Case& c : cases) {
    const std::string id(c.id);
    SCOPED_TRACE(id);
    ASSERT_NO_FATAL_FAILURE((this->*c.set_up)(id));
  }
  for (const Case& c : cases) {
    const std::string id(c.id);
    const fs::path worktree = agent_worktree_dir(id);
    const std::string head = git_ok(worktree, {"rev-parse", "HEAD"});
    std::vector<std::string> args{"remove", id};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto run = run_qel(args);
    SCOPED_TRACE(describe(args, run));
    const std::string branch = "refs/heads/a-" + id;
    if (c.removed) {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_TRUE(run.out.contains(c.says));
      EXPECT_FALSE(fs::exists(worktree));
      EXPECT_FALSE(has_ref(seed_dir(), branch));
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_TRUE(run.err.starts_with(c.says));
      EXPECT_TRUE(run.err.contains("qel remove " + id + " --force"));
      EXPECT_EQ(git_ok(worktree, {"rev-parse", "HEAD"}), head);
      EXPECT_TRUE(has_ref(seed_dir(), branch));
    }
    EXPECT_EQ(has_ref(remote(), branch), c.remote_branch_after);
  }
  // A removed agent can start again.
  const auto again = run_qel({"worktree", "clean"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

// A file written while the removal runs, here during the push that deletes
// the remote branch, is kept: the removal looks again right before it
// deletes anything, refuses and says what it did delete.
TEST_F(Remove, FileWrittenWhileItRunsIsKept) {
  ASSERT_NO_FATAL_FAILURE(synced("late"));
  const fs::path late = agent_worktree_dir("late") / "late.md";
  const testing::GitRecorder writer({testing::GitRule("* push origin --delete *").touch(late).run_git()});
  const std::vector<std::string> args{"remove", "late", "--remote"};
  const auto run = run_qel(args);
  SCOPED_TRACE(describe(args, run));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("qel: cannot remove late: it changed while it was being removed: it has "));
  EXPECT_TRUE(run.err.contains("uncommitted changes"));
  EXPECT_TRUE(run.err.contains("its branch on the remote was deleted"));
  EXPECT_TRUE(fs::exists(late));
  EXPECT_TRUE(has_ref(seed_dir(), "refs/heads/a-late"));
  EXPECT_FALSE(has_ref(remote(), "refs/heads/a-late"));
  EXPECT_TRUE(run_qel({"status"}).out.contains("\nlate  "));
}

// A file the removal cannot delete stops it with the agent in place: the
// status lists it, and once the file can go a second removal finishes.
TEST_F(Remove, FileThatCannotBeDeletedLeavesTheAgentToRemoveAgain) {
  ASSERT_NO_FATAL_FAILURE(synced("stuck"));
  const fs::path deep = agent_worktree_dir("stuck") / "deep";
  fs::create_directories(deep);
  ASSERT_NO_FATAL_FAILURE(commit_payload("stuck", "deep/kept.md", "kept\n", "kept"));
  {
    testing::ImmutableDirectory frozen(deep);
    if (!frozen.locked()) GTEST_SKIP() << "cannot make a directory undeletable here";
    const auto run = run_qel({"remove", "stuck"});
    SCOPED_TRACE(describe({"remove", "stuck"}, run));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("qel: cannot remove stuck: cannot delete ")) << run.err;
    EXPECT_TRUE(run_qel({"status"}).out.contains("\nstuck  "));
  }
  const auto again = run_qel({"remove", "stuck"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_FALSE(fs::exists(deep.parent_path()));
  EXPECT_FALSE(has_ref(seed_dir(), "refs/heads/a-stuck"));
}

}  // namespace
}  // namespace qel
