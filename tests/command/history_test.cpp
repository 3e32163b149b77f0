// qel log, qel show and qel diff: an agent's history and its uncommitted
// changes, read without changing anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "command_home.hpp"
#include "common/owlery/layout.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

// Two commits of quill made from a project checkout: the first synced to
// the remote, the second made after the sync was turned off.
class History : public qel::testing::CommandHome {
 protected:
  // Order matters here: the project needs its commit and must be the current directory before
  // quill commits, because the stamp is taken from the checkout the process stands in.
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    project_ = scratch() / "project";
    (void)git_ok(scratch(), {"init", "-q", "-b", "trunk", project_.string()});
    project_head_ = testing::commit_file(project_, "README", "project\n", "project start");
    in_project_.emplace(project_);
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "first\n", "record notes"));
    // Default settings replace the enabled ones, so the next commit stays local: HEAD~1 is on the
    // remote and HEAD is not, which gives the log test one commit of each kind.
    write_settings(SyncSettings{});
    // The text after the blank line is the commit's body; the log is expected to give "more notes"
    // alone as the subject.
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "first\nsecond\n", "more notes\n\nwith a body"));
    worktree_ = agent_worktree_dir("quill");
  }

  fs::path project_;
  std::string project_head_;
  fs::path worktree_;

 private:
  // Optional because the directory to enter does not exist until SetUp has made it; as a member,
  // the guard lasts for the whole test.
  std::optional<testing::CurrentDirGuard> in_project_;
};

TEST_F(History, LogListsOwnCommitsNewestFirstWithStampAndRemote) {
  const auto run = run_qel({"log", "quill", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto doc = testing::json_of(run);
  EXPECT_EQ(doc["agent"], "quill");
  // Fatal, since the loop below indexes both entries.
  ASSERT_EQ(doc["commits"].size(), 2u) << run.out;  // the store's seed is no commit of quill's
  struct Expected {
    std::string commit;
    std::string_view subject;
    bool on_remote;
  };
  const Expected expected[] = {
      {git_ok(worktree_, {"rev-parse", "HEAD"}), "more notes", false},
      {git_ok(worktree_, {"rev-parse", "HEAD~1"}), "record notes", true},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].subject);
    const auto& commit = doc["commits"][i];
    EXPECT_EQ(commit["commit"], expected[i].commit);
    EXPECT_EQ(commit["subject"], expected[i].subject);
    EXPECT_EQ(commit["on_remote"], expected[i].on_remote);
    // The time must be in UTC to the second, in the shape 2001-02-03T04:05:06Z.
    EXPECT_TRUE(std::regex_match(commit["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << commit["time"];
    // Both commits carry the same stamp, because the project gets a single commit and does not
    // move between them.
    EXPECT_EQ(commit["stamp"]["project"], "project");
    EXPECT_EQ(commit["stamp"]["branch"], "trunk");
    EXPECT_EQ(commit["stamp"]["head"], project_head_);
    EXPECT_EQ(commit["stamp"]["head_subject"], "project start");
    EXPECT_FALSE(commit["stamp"]["machine"].get<std::string>().empty());
  }

  const auto one = run_qel({"log", "quill", "-n", "1", "--json"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(testing::json_of(one)["commits"].size(), 1u);

  const auto text = run_qel({"log", "quill"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("COMMIT ")) << text.out;
  // One header line and one line for each of the two commits.
  EXPECT_EQ(testing::line_count(text.out), 3u) << text.out;
  const std::string newest = git_ok(worktree_, {"rev-parse", "--short=7", "HEAD"});
  // Checks the order of the columns in the newest row: short hash, "no" for not on the remote,
  // project, branch, and the subject last on the line.
  EXPECT_TRUE(std::regex_search(text.out, std::regex(newest + " .* no .*project +trunk .*more notes\n"))) << text.out;
}

TEST_F(History, ShowGivesOneCommitAndRefusesWhatIsNoRevision) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string_view says;  // in the standard output on success, the error otherwise
  };
  // Without a revision the newest commit is shown, hence the added line "+second". HEAD:notes.md
  // does resolve in git, but to a file's content and not a commit, so it is refused like an
  // unknown name. After "--" the "-n" arrives as a revision argument and is turned down as a usage
  // error, with 2 rather than 1.
  const Case cases[] = {
      {{"show", "quill"}, 0, "+second"},
      {{"show", "quill", "HEAD~1"}, 0, "record notes"},
      {{"show", "quill", "nosuchrev"}, 1, "qel: cannot show nosuchrev of quill: "},
      {{"show", "quill", "HEAD:notes.md"}, 1, "qel: cannot show HEAD:notes.md of quill: "},
      {{"show", "quill", "--", "-n"}, 2, "not a revision"},
  };
  for (const Case& c : cases) {
    const auto run = run_qel(c.args);
    SCOPED_TRACE(describe(c.args, run));
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE((c.exit_code == 0 ? run.out : run.err).contains(c.says));
  }
}

TEST_F(History, DiffNamesTrackedChangesAndUntrackedFiles) {
  const auto clean = run_qel({"diff", "quill"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, "no uncommitted changes in quill\n");

  // Only the second line differs from the committed "first\nsecond\n", so the diff must hold
  // exactly that replacement; draft.md was never added and is listed by name after it.
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "first\nchanged\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "draft.md", "idea\n"));
  const auto run = run_qel({"diff", "quill"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.contains("-second\n+changed\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with("untracked files:\n    draft.md\n")) << run.out;
}

// Reading creates nothing and changes nothing: no home for an unknown
// agent, and the same refs and files for a known one.
TEST_F(History, ReadsChangeNothingAndAnUnknownAgentIsNamed) {
  const std::vector<std::vector<std::string>> reads = {
      {"log", "quill"}, {"log", "quill", "--json"}, {"show", "quill"}, {"diff", "quill"}};
  // The refs show any commit, branch or stash that a read might leave behind; the porcelain status
  // shows changes to files and index.
  const std::string refs_before = git_ok(worktree_, {"for-each-ref"});
  const std::string status_before = git_ok(worktree_, {"status", "--porcelain"});
  for (const auto& args : reads) {
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
  }
  EXPECT_EQ(git_ok(worktree_, {"for-each-ref"}), refs_before);
  EXPECT_EQ(git_ok(worktree_, {"status", "--porcelain"}), status_before);

  const fs::path other_home = scratch() / "other-home";
  // `remove` is no read, but for an unknown agent it has to refuse with the same message and leave
  // as little behind.
  for (const auto& verb : {"log", "show", "diff", "remove"}) {
    const std::vector<std::string> args{"--home", other_home.string(), verb, "nosuch"};
    const auto run = run_qel(args);
    SCOPED_TRACE(describe(args, run));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "qel: no agent nosuch (the agents are listed by: qel status)\n");
  }
  // Checked after the loop, so it fails if any of the four commands created the home it was
  // pointed at.
  EXPECT_FALSE(fs::exists(other_home));
}

}  // namespace
}  // namespace qel
