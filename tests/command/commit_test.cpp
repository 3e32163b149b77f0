// qel worktree and qel commit: an agent's payload committed from the shell.
#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "command_home.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

// Run from a project checkout, as an agent's tool would be: the stamp names
// the project.
class Commit : public qel::testing::CommandHome {
 protected:
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    const fs::path project = scratch() / "project";
    (void)git_ok(scratch(), {"init", "-q", project.string()});
    (void)testing::commit_file(project, "README", "project\n", "project start");
    in_project_.emplace(project);
  }

 private:
  std::optional<testing::CurrentDirGuard> in_project_;
};

TEST_F(Commit, CommitsTheNamedFilesWithStampAndSyncs) {
  write_settings(enabled());
  const auto made = run_qel({"worktree", "quill"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path worktree = agent_worktree_dir("quill");
  EXPECT_EQ(made.out, worktree.string() + "\n");
  ASSERT_TRUE(platform::write_file(worktree / "notes.md", "notes\n"));
  ASSERT_TRUE(platform::write_file(worktree / "left out.md", "not named\n"));

  const std::vector<std::string> args{"commit", "quill", "notes.md", "-m", "record notes"};
  const auto run = run_qel(args);
  ASSERT_EQ(run.exit_code, 0) << describe(args, run);
  EXPECT_EQ(run.err, "");
  const std::string head = git_ok(worktree, {"rev-parse", "--short", "HEAD"});
  // The file not named was put aside by the sync, and the line says how to get it back.
  EXPECT_EQ(run.out, "committed " + head + " for quill: record notes\n"
                     "sync put aside left out.md (untracked); bring them back with: qel stash restore quill 0\n");

  EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s|%an"}), "record notes|qel-bootstrap");
  const std::string stamp = git_ok(worktree, {"log", "-1", "--format=%b"});
  EXPECT_TRUE(stamp.contains("Project: project\n")) << stamp;
  EXPECT_TRUE(stamp.contains("Head-Subject: project start")) << stamp;
  EXPECT_EQ(git_ok(worktree, {"show", "--name-only", "--format=", "HEAD"}), "notes.md");
  EXPECT_EQ(git_ok(remote(), {"rev-parse", "a-quill"}), git_ok(worktree, {"rev-parse", "HEAD"}));  // synced
}

TEST_F(Commit, FailedCommitExitsWithOneAndOneLine) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view says;
  };
  const Case cases[] = {
      {"file missing", {"commit", "quill", "absent.md", "-m", "m"}, "cannot commit for quill: "},
      {"nothing to commit", {"commit", "quill", "same.md", "-m", "again"}, "nothing to commit (same.md unchanged)"},
  };
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "same.md", "same\n", "first"));
  const std::string before = git_ok(agent_worktree_dir("quill"), {"rev-parse", "HEAD"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_qel(c.args);
    EXPECT_EQ(run.exit_code, 1) << describe(c.args, run);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(std::string("qel: ") + std::string(c.says))) << run.err;
    EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
    EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"rev-parse", "HEAD"}), before);
  }
}

}  // namespace
}  // namespace qel
