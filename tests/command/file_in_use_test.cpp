// A worktree file that git cannot remove while the sync puts stray files
// aside: git saves the stash entry, then fails to clear the worktree and
// exits 1.  `qel commit` and `qel sync now` name the entry's files and the
// file in use, and say what to close and what to run again.  Windows: a
// file another program holds open without delete sharing; POSIX: a file
// made immutable (chattr +i), the same failure of git's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "command_home.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "support/windows_api.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

// FileHeldOpen keeps `file` from being removed while it lives, as a program
// that has it open does.  held() tells whether that worked here.
class FileHeldOpen {
 public:
  explicit FileHeldOpen(const fs::path& file) : file_(file) {
#ifdef _WIN32
    // Read and let others read: no FILE_SHARE_DELETE, so DeleteFileW fails
    // with a sharing violation, as it does for a log another program writes.
    handle_ = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = handle_ != INVALID_HANDLE_VALUE;
#else
    held_ = std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) == 0;
#endif
  }
  ~FileHeldOpen() { release(); }
  FileHeldOpen(const FileHeldOpen&) = delete;
  FileHeldOpen& operator=(const FileHeldOpen&) = delete;
  [[nodiscard]] bool held() const { return held_; }
  void release() {
    if (!held_) return;
    held_ = false;
#ifdef _WIN32
    ::CloseHandle(handle_);
#else
    (void)std::system(("chattr -i '" + file_.string() + "'").c_str());
#endif
  }

 private:
  fs::path file_;
  bool held_ = false;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

class FileInUse : public qel::testing::CommandHome {
 protected:
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("ember", "notes.md", "base\n", "base"));
    ASSERT_NO_FATAL_FAILURE(commit_payload("ember", "plan.md", "plan\n", "plan"));
    // Stray files: a tracked change, an untracked file, and the agent's log.
    write_in_worktree("ember", "plan.md", "edited plan\n");
    write_in_worktree("ember", "scratch.tmp", "scratch\n");
    write_in_worktree("ember", "agent.log", "line 1\n");
    // The remote moved on: the sync must rebase.
    const fs::path other = scratch() / "other";
    (void)git_ok(scratch(), {"clone", "-q", "-b", "a-ember", remote().string(), other.string()});
    (void)qel::testing::commit_file(other, "other.md", "other machine\n", "other machine");
    (void)git_ok(other, {"push", "-q", "origin", "a-ember"});
  }
  [[nodiscard]] static fs::path worktree() { return agent_worktree_dir("ember"); }
  [[nodiscard]] std::string remote_head() const { return git_ok(remote(), {"rev-parse", "a-ember"}); }

  // The commit whose sync meets the file in use: what it prints, and what
  // the journal and the stash list say of the entry it made.  `lead` is how
  // its sync line starts ("sync failed: " or "sync pushed, but "), `next`
  // the command it gives to run once the file is closed.
  void commit_meets_file_in_use(std::string_view lead, std::string_view next) {
    write_in_worktree("ember", "notes.md", "run 2\n");
    const std::vector<std::string> args{"commit", "ember", "notes.md", "-m", "run 2"};
    const auto run = run_qel(args);
    ASSERT_EQ(run.exit_code, 0) << describe(args, run);  // the commit stands
    const std::string entry = git_ok(worktree(), {"rev-parse", "refs/stash"});
    EXPECT_TRUE(run.out.contains("sync put aside agent.log (untracked), plan.md (changed), scratch.tmp (untracked); "
                                 "bring them back with: qel stash restore ember 0\n"))
        << run.out;
    const std::string told = std::string(lead) + "git could not remove agent.log from the worktree while putting files "
                             "aside (git: warning: failed to remove agent.log: ";
    EXPECT_TRUE(run.out.contains("\n" + told)) << run.out;
    EXPECT_TRUE(run.out.contains("): another program holds it open, or it is protected; the stash entry holds every "
                                 "file put aside, and agent.log and the changed files are still in the worktree too; "))
        << run.out;
    EXPECT_TRUE(run.out.contains("close the program that holds agent.log, then: " + std::string(next) + "\n"))
        << run.out;
    EXPECT_FALSE(run.out.contains("fix the remote")) << run.out;
    EXPECT_FALSE(run.err.contains("fix the remote")) << run.err;

    // The journal names the entry git made, and what it holds.
    const auto json = testing::json_of(run_qel({"sync", "log", "ember", "--json"}));
    const auto& last = json["runs"].back();
    EXPECT_EQ(last["stash_commit"], entry) << last.dump();
    ASSERT_EQ(last["stashed"].size(), 3u) << last.dump();
    EXPECT_EQ(last["stashed"][0]["path"], "agent.log");
    EXPECT_EQ(last["stashed"][1]["path"], "plan.md");
    EXPECT_EQ(last["stashed"][2]["path"], "scratch.tmp");
    // What went into the entry is there to be restored.
    EXPECT_EQ(git_ok(worktree(), {"show", entry + "^3:scratch.tmp"}), "scratch");
    EXPECT_EQ(git_ok(worktree(), {"show", entry + ":plan.md"}), "edited plan");
  }

  // The sync settings as the test set them: no failure, no back-off.
  void expect_nothing_counted() const {
    const SyncSettings now = load_sync_settings();
    EXPECT_EQ(now, enabled()) << now.consecutive_failures << " failures, last: "
                              << now.last_failure_reason.value_or("none");
  }

  // The command the sync line gave, once the file is closed: the commit
  // reaches the remote.
  void next_command_syncs(const std::vector<std::string>& args) {
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
    EXPECT_EQ(remote_head(), git_ok(worktree(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(git_ok(worktree(), {"show", "HEAD:notes.md"}), "run 2");
    EXPECT_EQ(git_ok(worktree(), {"show", "HEAD:other.md"}), "other machine");
  }
};

TEST_F(FileInUse, FileHeldOpenIsNamedWithWhatTheEntryHoldsAndTheCommandToRunAgain) {
  FileHeldOpen held(worktree() / "agent.log");
  if (!held.held()) GTEST_SKIP() << "cannot hold a file against removal here (chattr +i needs root on ext4 or xfs)";
  ASSERT_NO_FATAL_FAILURE(commit_meets_file_in_use("sync failed: ", "qel sync now ember"));
  // Not the remote's failure: nothing counted, no back-off for the others.
  expect_nothing_counted();
  // git stopped after the entry: the file in use and the tracked change are
  // still in the worktree, the untracked file only in the entry.
  EXPECT_TRUE(fs::exists(worktree() / "agent.log"));
  EXPECT_EQ(platform::read_file(worktree() / "plan.md").value_or(""), "edited plan\n");
  EXPECT_FALSE(fs::exists(worktree() / "scratch.tmp"));
  EXPECT_NE(remote_head(), git_ok(worktree(), {"rev-parse", "HEAD"}));
  const auto log = run_qel({"sync", "log", "ember"});
  EXPECT_TRUE(log.out.contains("failed: agent.log in use (the stash could not remove it from the worktree); put aside "
                               "agent.log (untracked), plan.md (changed), scratch.tmp (untracked)\n"))
      << log.out;

  // Still held: sync now says the same, and fails.
  const std::vector<std::string> again{"sync", "now", "ember"};
  const auto refused = run_qel(again);
  EXPECT_EQ(refused.exit_code, 1) << describe(again, refused);
  EXPECT_TRUE(refused.err.contains("sync of ember failed: git could not remove agent.log from the worktree"))
      << refused.err;
  EXPECT_TRUE(refused.err.contains("close the program that holds agent.log, then: qel sync now ember\n"))
      << refused.err;
  EXPECT_FALSE(refused.err.contains("fix the remote")) << refused.err;
  expect_nothing_counted();

  held.release();
  next_command_syncs({"sync", "now", "ember"});
}

// The same failure from a stash that saved its entry and cleared the
// worktree, then exited 1: the report still names the entry, and the push
// that followed is told apart.
TEST_F(FileInUse, StashThatFailsAfterSavingItsEntryIsReportedAsItsEntry) {
  {
    testing::GitRecorder git({testing::GitRule("* stash --include-untracked")
                                  .run_git()
                                  .write_stderr("warning: failed to remove agent.log: Permission denied\n")
                                  .exit(1)});
    ASSERT_NO_FATAL_FAILURE(commit_meets_file_in_use("sync pushed, but ", "qel sync now ember"));
    EXPECT_EQ(remote_head(), git_ok(worktree(), {"rev-parse", "HEAD"}));
  }
  const auto log = run_qel({"sync", "log", "ember"});
  EXPECT_TRUE(log.out.contains("pushed 1 commit; but stash failed: warning: failed to remove agent.log: Permission "
                               "denied; put aside agent.log (untracked), plan.md (changed), scratch.tmp (untracked)"))
      << log.out;
  next_command_syncs({"sync", "now", "ember"});
}

}  // namespace
}  // namespace qel
