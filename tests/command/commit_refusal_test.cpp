// Commits and syncs the command refuses on its own, before the library
// creates anything, and the short texts it gives instead of git's.
#include <gtest/gtest.h>

#include <filesystem>

#include "command_home.hpp"
#include "common/owlery/layout.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

class CommitRefusal : public qel::testing::CommandHome {};

// Every entry under the home, so that "nothing was created" is checked
// against the whole tree, not one path.
std::vector<fs::path> entries_under(const fs::path& home) {
  std::vector<fs::path> entries;
  if (!fs::exists(home)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(home)) entries.push_back(entry.path());
  std::ranges::sort(entries);
  return entries;
}

TEST_F(CommitRefusal, RefusedBeforeAnythingIsCreated) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view says;
  };
  const Case cases[] = {
      {"new agent, file missing",
       {"commit", "ghost", "a.txt", "-m", "x"},
       "qel: cannot commit for ghost: no agent ghost yet, so no a.txt to commit (make its worktree with: qel "
       "worktree ghost"},
      {"empty message",
       {"commit", "quill", "notes.md", "-m", ""},
       "qel: cannot commit for quill: the message is empty"},
      {"blank message",
       {"commit", "quill", "notes.md", "-m", " \n\t"},
       "qel: cannot commit for quill: the message is empty"},
      {"existing agent, file missing",
       {"commit", "quill", "absent.md", "-m", "x"},
       "qel: cannot commit for quill: no absent.md in "},
      {"sync now, no such agent",
       {"sync", "now", "nosuch"},
       "qel: no agent nosuch (the agents are listed by: qel status)"},
  };
  // A fresh home for the cases that must leave no home behind, then an
  // agent for the others.
  for (const Case& c : cases) {
    if (c.args[1] == "quill") continue;
    SCOPED_TRACE(c.name);
    const auto run = run_qel(c.args);
    EXPECT_EQ(run.exit_code, 1) << describe(c.args, run);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.says)) << run.err;
    EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
    EXPECT_FALSE(fs::exists(home())) << "the home was created";
  }
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "notes\n", "first"));
  const auto before = entries_under(home());
  const std::string head = git_ok(agent_worktree_dir("quill"), {"rev-parse", "HEAD"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_qel(c.args);
    EXPECT_EQ(run.exit_code, 1) << describe(c.args, run);
    EXPECT_TRUE(run.err.starts_with(c.says)) << run.err;
    EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
    EXPECT_EQ(entries_under(home()), before);
    EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"rev-parse", "HEAD"}), head);
  }
}

// A name missing from the worktree may be a tracked file the agent deleted:
// committing it commits the deletion.
TEST_F(CommitRefusal, DeletedTrackedFileCommitsItsDeletion) {
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "notes\n", "first"));
  fs::remove(agent_worktree_dir("quill") / "notes.md");
  const auto run = run_qel({"commit", "quill", "notes.md", "-m", "notes retired"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"log", "-1", "--format=%s"}), "notes retired");
  EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"ls-tree", "--name-only", "HEAD", "--", "notes.md"}), "");
}

TEST_F(CommitRefusal, UnchangedFileSaysNothingToCommit) {
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "notes\n", "first"));
  const auto run = run_qel({"commit", "quill", "notes.md", "-m", "again"});
  EXPECT_EQ(run.exit_code, 1);
  // Run from no checkout: the stamp's warning and the note come first.
  EXPECT_TRUE(run.err.ends_with("\nqel: nothing to commit (notes.md unchanged)\n")) << run.err;
  EXPECT_FALSE(run.err.contains("git failed")) << run.err;
}

// The test runs from its scratch directory, in no git checkout: the
// library's warning stays as it is, and the command says why after it.
TEST_F(CommitRefusal, OutsideACheckoutTheCommandSaysWhyTheStampIsShort) {
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "notes\n"));
  const auto run = run_qel({"commit", "quill", "notes.md", "-m", "notes"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err,
            "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n"
            "qel: note: " +
                fs::current_path().string() +
                " is not in a git checkout, so the stamp names the machine and this directory only (commit "
                "from the project's checkout to stamp its branch and head)\n");
}

}  // namespace
}  // namespace qel
