// Files nested past MAX_PATH in an agent's worktree under a home of
// ordinary length, through the command as a user runs it: committed,
// synced, listed, shown as changed, put aside by a sync and brought back,
// and removed with the worktree.  Under Wine this is Git for Windows with
// the core.longpaths the library gives every git run; upstream git refuses
// such a path ("File name too long").
#include <gtest/gtest.h>

#include <string>

#include "command_home.hpp"
#include "common/owlery/directories.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

class LongPath : public qel::testing::CommandHome {
 protected:
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    write_settings(enabled());
  }
  static std::string read(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }
  static void write(const fs::path& path, std::string_view content) {
    const auto written = platform::write_file(path, content);
    ASSERT_TRUE(written) << written.error().message();
  }
  // Runs the command and expects it to succeed; gives its standard output.
  static std::string ok(const std::vector<std::string>& args) {
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
    return run.out;
  }
};

TEST_F(LongPath, DeepFilesGoThroughCommitSyncLogDiffStashAndRemove) {
  const auto shown = run_qel({"worktree", "quill"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const fs::path worktree = platform::path_from_text(shown.out.substr(0, shown.out.find('\n')));
  // Seven directories of 40 characters: the whole path passes 300, and the
  // part git works with, relative to the worktree, passes MAX_PATH itself
  // (a git.exe without core.longpaths takes a shorter one under Wine).
  std::string relative;
  for (int level = 0; level < 7; ++level) relative += "level" + std::to_string(level) + std::string(34, 'd') + "/";
  relative += "notes.md";
  const fs::path file = worktree / platform::path_from_text(relative);
  ASSERT_GT(platform::path_text(file).size(), 300u);
  ASSERT_GT(relative.size(), 260u);
  ASSERT_LT(platform::path_text(home()).size(), 100u);
  qel::detail::ensure_directory(file.parent_path(), "cannot create the deep directory");
  ASSERT_NO_FATAL_FAILURE(write(file, "first\n"));

  EXPECT_TRUE(ok({"commit", "quill", relative, "-m", "deep notes"}).contains("committed ")) << relative;
  // The commit's sync pushed it: the remote holds the file at its full path.
  EXPECT_EQ(git_ok(remote(), {"ls-tree", "-r", "--name-only", "a-quill"}), relative);
  EXPECT_EQ(git_ok(remote(), {"show", "a-quill:" + relative}), "first");
  EXPECT_TRUE(ok({"log", "quill"}).contains("deep notes"));

  ASSERT_NO_FATAL_FAILURE(write(file, "first\nchanged\n"));
  const std::string diff = ok({"diff", "quill"});
  EXPECT_TRUE(diff.contains(relative)) << diff;
  EXPECT_TRUE(diff.contains("+changed\n")) << diff;

  // The sync after a commit of another file puts the uncommitted change
  // aside; the restore brings it back.
  ASSERT_NO_FATAL_FAILURE(write(worktree / "other.md", "other\n"));
  EXPECT_TRUE(ok({"commit", "quill", "other.md", "-m", "other"}).contains("sync put aside"));
  EXPECT_EQ(read(file), "first\n");
  EXPECT_TRUE(ok({"stash", "list"}).contains("notes.md"));
  EXPECT_TRUE(ok({"stash", "restore", "quill", "0"}).contains("restored stash entry 0 of quill"));
  EXPECT_EQ(read(file), "first\nchanged\n");

  EXPECT_TRUE(ok({"commit", "quill", relative, "-m", "deep notes, changed"}).contains("committed "));
  EXPECT_EQ(git_ok(remote(), {"show", "a-quill:" + relative}), "first\nchanged");
  EXPECT_TRUE(ok({"remove", "quill"}).contains("removed quill"));
  EXPECT_FALSE(platform::exists_following_links(file));
  EXPECT_FALSE(platform::exists_following_links(worktree));
}

}  // namespace
}  // namespace qel
