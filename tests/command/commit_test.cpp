// qel worktree and qel commit: an agent's payload committed from the shell.
#include <fmt/format.h>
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
using testing::run_qel_with_input;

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

// Another commit's sync put the named file aside (the post-commit sync
// stashes what the worktree holds uncommitted): the refusal says where it
// went and how it comes back, and that restore brings it back to commit.
TEST_F(Commit, NamedFileASyncPutAsideNamesItsStashEntry) {
  write_settings(enabled());
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "base.md", "base\n", "base"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "sb1.md", "second run's file\n"));
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "sb0.md", "first run's file\n", "first"));
  ASSERT_FALSE(fs::exists(agent_worktree_dir("quill") / "sb1.md")) << "the sync left sb1.md in place";

  const std::vector<std::string> args = {"commit", "quill", "sb1.md", "-m", "second"};
  const auto refused = run_qel(args);
  EXPECT_EQ(refused.exit_code, 1) << describe(args, refused);
  EXPECT_EQ(refused.err, fmt::format("qel: cannot commit for quill: sb1.md is not in {}: a sync put it aside in "
                                     "stash entry 0 of quill (bring it back with: qel stash restore quill 0, then "
                                     "commit again)\n",
                                     platform::path_text(agent_worktree_dir("quill"))));

  const auto restored = run_qel({"stash", "restore", "quill", "0"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  const auto committed = run_qel(args);
  EXPECT_EQ(committed.exit_code, 0) << describe(args, committed);
  EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"show", "HEAD:sb1.md"}), "second run's file");
}

// Names and text reach the library as typed: CLI11 would read "[x]" given
// to the list of names as the file x, "[x,other]" as two files and "[]" as
// none; the message, the help's words and the agent id are text as well.
TEST_F(Commit, ArgumentsReachTheLibraryAsTyped) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::string message;
  };
  const Case cases[] = {
      {"bracketed name", {"[x]"}, "one"},
      {"bracketed list", {"[x,other]"}, "two"},
      {"empty brackets", {"[]"}, "three"},
      {"braces", {"{a,b}"}, "four"},
      {"at sign", {"@file"}, "five"},
      {"bracket at the end only", {"x]"}, "six"},
      {"bracketed message", {"m1.md"}, "[x,other]"},
      {"empty bracketed message", {"m2.md"}, "[]"},
#ifndef _WIN32
      // A control character Windows does not allow in a file name.
      {"name ending in the guard", {"[g]\x1f"}, "seven"},
#endif
  };
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "x", "stray\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "other", "stray\n"));
  const fs::path worktree = agent_worktree_dir("quill");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"commit", "quill"};
    for (const auto& file : c.files) {
      ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", file, file + "\n"));
      args.push_back(file);
    }
    args.insert(args.end(), {"-m", c.message});
    const auto run = run_qel(args);
    ASSERT_EQ(run.exit_code, 0) << describe(args, run);
    EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}), c.message);
    // NUL-separated, so that git quotes no name.
    std::string committed;
    for (const auto& file : c.files) committed += file + '\0';
    std::string listed = git_ok(worktree, {"diff-tree", "-z", "--no-commit-id", "--name-only", "-r", "HEAD"});
    if (!listed.ends_with('\0')) listed += '\0';
    EXPECT_EQ(listed, committed);
  }
  EXPECT_EQ(git_ok(worktree, {"status", "--porcelain", "--", "x", "other"}), "?? other\n?? x");

  // The words of `qel help` are text too: "[commit]" names no command.
  const auto help = run_qel({"help", "[commit]"});
  EXPECT_EQ(help.exit_code, 1) << help.out;
  EXPECT_EQ(help.err, "qel: no command \"[commit]\" (the commands are listed by: qel help)\n");
  // An id is checked as typed, and the refusal quotes it so.
  const auto id = run_qel({"worktree", "[quill]"});
  EXPECT_EQ(id.exit_code, 2);
  EXPECT_TRUE(id.err.contains("[quill]") && !id.err.contains("\x1f")) << id.err;
}

// A commit holds what was staged before as well as the named files: the
// output names each such path, and a directory named covers its files.
TEST_F(Commit, OutputNamesThePathsStagedBeforeThatWereNotNamed) {
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "kept.md", "staged by hand\n"));
  fs::create_directories(agent_worktree_dir("quill") / "old");
  fs::create_directories(agent_worktree_dir("quill") / "sub");
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "old/x.md", "staged by hand\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "named\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "sub/y.md", "under a named directory\n"));
  const fs::path worktree = agent_worktree_dir("quill");
  (void)git_ok(worktree, {"add", "kept.md", "old/x.md"});

  const std::vector<std::string> args{"commit", "quill", "notes.md", "./sub/", "-m", "notes"};
  const auto run = run_qel(args);
  ASSERT_EQ(run.exit_code, 0) << describe(args, run);
  const std::string head = git_ok(worktree, {"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(run.out, "committed " + head + " for quill: notes\n"
                     "also committed, staged before and not named: kept.md, old/x.md\n");
  EXPECT_EQ(git_ok(worktree, {"show", "--name-only", "--format=", "HEAD"}), "kept.md\nnotes.md\nold/x.md\nsub/y.md");
  // Quiet leaves out the confirmation, not what the commit took unasked.
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "later.md", "staged by hand\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "named again\n"));
  (void)git_ok(worktree, {"add", "later.md"});
  const auto quiet = run_qel({"-q", "commit", "quill", "notes.md", "-m", "again"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "also committed, staged before and not named: later.md\n");
}

// --files-from takes names from a file or standard input, one a line or
// NUL-separated, each as written; the names on the command line come first.
TEST_F(Commit, FilesFromReadsTheNamesAsWritten) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;  // after "commit quill"
    std::string list;               // the list file's bytes, or standard input's when the source is "-"
    std::vector<std::string> committed;
  };
  const Case cases[] = {
      {"lines on standard input", {"--files-from", "-"}, "a.md\nb c.md\n", {"a.md", "b c.md"}},
      {"CR LF lines in a file", {"--files-from", "LIST"}, "c.md\r\n[x]\r\n\r\n", {"[x]", "c.md"}},
      {"NUL-separated", {"--files-from", "-", "--null"}, std::string("-n\0{a,b}\0", 9), {"-n", "{a,b}"}},
      {"with names on the command line", {"d.md", "--files-from", "LIST"}, "e.md", {"d.md", "e.md"}},
  };
  const fs::path worktree = agent_worktree_dir("quill");
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "x", "stray\n"));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& file : c.committed) ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", file, c.list));
    const fs::path list = scratch() / ("list-" + std::to_string(round));
    ASSERT_TRUE(platform::write_file(list, c.list));
    std::vector<std::string> args{"commit", "quill"};
    for (const auto& arg : c.args) args.push_back(arg == "LIST" ? platform::path_text(list) : arg);
    args.insert(args.end(), {"-m", "round " + std::to_string(round++)});
    const auto run = run_qel_with_input(args, c.list);
    ASSERT_EQ(run.exit_code, 0) << describe(args, run);
    std::string expected;
    for (const auto& file : c.committed) expected += (expected.empty() ? "" : "\n") + file;
    EXPECT_EQ(git_ok(worktree, {"show", "--name-only", "--format=", "HEAD"}), expected);
  }
  EXPECT_EQ(git_ok(worktree, {"status", "--porcelain", "--", "x"}), "?? x");
}

TEST_F(Commit, FilesFromThatNamesNothingIsRefused) {
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "a.md", "a\n"));
  const fs::path missing = scratch() / "no-such-list";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {"no list file", {"commit", "quill", "--files-from", platform::path_text(missing), "-m", "m"}, 1,
       "qel: cannot commit for quill: cannot read the names in " + platform::path_text(missing) + ": "},
      {"empty list", {"commit", "quill", "--files-from", "-", "-m", "m"}, 1,
       "qel: cannot commit for quill: - names no file"},
      {"--null alone", {"commit", "quill", "a.md", "--null", "-m", "m"}, 2, "qel: commit: --null: it needs --files-from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_qel_with_input(c.args, "\n\n");
    EXPECT_EQ(run.exit_code, c.exit_code) << describe(c.args, run);
    EXPECT_TRUE(run.err.starts_with(c.says)) << run.err;
    EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
  }
  EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"rev-list", "--count", "HEAD"}), "1");
}

// More names than a command line holds (Windows: 32,767 characters; qel
// itself could not be started with them) reach the library through
// standard input.  Depends on the machine's speed: 5,000 files are written
// and staged in one git run (about 1 s here, 10 s under Wine).
TEST_F(Commit, FiveThousandNamesFromStandardInputAreCommitted) {
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "first.md", "made\n"));
  std::string list;
  std::string expected;
  for (int i = 0; i < 5'000; ++i) {
    const std::string name = fmt::format("payload-{:033}.txt", i);
    ASSERT_TRUE(platform::write_file(agent_worktree_dir("quill") / name, name + "\n"));
    list += name + '\0';
    expected += (expected.empty() ? "" : "\n") + name;
  }
  const std::vector<std::string> args{"commit", "quill", "--files-from", "-", "--null", "-m", "many"};
  const auto run = run_qel_with_input(args, list);
  ASSERT_EQ(run.exit_code, 0) << describe(args, run);
  EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"show", "--name-only", "--format=", "HEAD"}), expected);
}

// Names outside ASCII go to git and come back on the command's output as the
// same UTF-8 bytes, standard error included (on Windows the arguments travel
// as UTF-16 and the output, a pipe here, must not be in a code page).
TEST_F(Commit, NamesOutsideAsciiAreCommittedAndPrintedAsUtf8) {
  const std::string latin = "caf\xC3\xA9-notes.md";                                           // café-notes.md
  const std::string cyrillic = "\xD0\xB7\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB8.md";  // заметки.md
  const std::string han = "\xE6\x97\xA5\xE8\xA8\x98.md";                                      // 日記.md
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", latin, "one\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", cyrillic, "two\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", han, "three\n"));
  const fs::path worktree = agent_worktree_dir("quill");

  const std::vector<std::string> args{"commit", "quill", latin, cyrillic, "-m", "notes for " + latin};
  const auto run = run_qel(args);
  ASSERT_EQ(run.exit_code, 0) << describe(args, run);
  const std::string head = git_ok(worktree, {"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(run.out, "committed " + head + " for quill: notes for " + latin + "\n");
  EXPECT_EQ(git_ok(worktree, {"-c", "core.quotePath=false", "show", "--name-only", "--format=%s", "HEAD"}),
            "notes for " + latin + "\n\n" + latin + "\n" + cyrillic);

  const auto diff = run_qel({"diff", "quill"});
  ASSERT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_EQ(diff.out, "untracked files:\n    " + han + "\n");

  const std::string absent = "absent-" + cyrillic;
  const auto refused = run_qel({"commit", "quill", absent, "-m", "m"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "qel: cannot commit for quill: no " + absent + " in " + platform::path_text(worktree) +
                             " (write it there first; names are relative to the worktree)\n");
}

}  // namespace
}  // namespace qel
