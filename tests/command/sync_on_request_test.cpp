// The syncs a user or a timer starts (`qel sync now AGENT`, `--all`) leave an
// agent's uncommitted files where they are: they fetch first, push a branch
// that needs no rebase without touching the worktree, and put what a rebase
// needed out of the way back after it, leaving it stashed (and saying so)
// only when it cannot go back cleanly.
#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
#include "command_home.hpp"
#include "common/platform/files.hpp"

namespace qel {
namespace {

using testing::describe;
using testing::git_ok;
using testing::run_qel;

class SyncOnRequest : public qel::testing::CommandHome {
 protected:
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));  // pushed
  }

  // Another machine commits `name` on a-quill and pushes it.
  void remote_commits(std::string_view name, std::string_view content) {
    const auto other = scratch() / "other-machine";
    if (!std::filesystem::exists(other)) git_ok(scratch(), {"clone", "-q", "-b", "a-quill", remote().string(), other.string()});
    git_ok(other, {"pull", "-q", "--rebase", "origin", "a-quill"});
    (void)testing::commit_file(other, name, content, "from the other machine");
    git_ok(other, {"push", "-q", "origin", "a-quill"});
  }

  [[nodiscard]] std::string in_worktree(std::string_view name) const {
    return platform::read_file(agent_worktree_dir("quill") / name).value_or("<missing>");
  }
  // A file git wrote from a commit: on Windows the store checks text out
  // with CR LF line ends (core.autocrlf), which this takes away.
  [[nodiscard]] std::string checked_out(std::string_view name) const {
    std::string text = in_worktree(name);
    std::erase(text, '\r');
    return text;
  }
  [[nodiscard]] std::size_t stash_entries() const {
    const auto listed = testing::git_output(seed_dir(), {"log", "--walk-reflogs", "--format=%H", "refs/stash", "--"});
    return listed.success ? testing::line_count(listed.stdout_bytes) : 0;
  }
};

const std::vector<std::vector<std::string>> kOnRequest = {{"sync", "now", "quill"}, {"sync", "now", "--all"}};

TEST_F(SyncOnRequest, LeavesFilesInPlaceWhenTheRemoteDidNotMove) {
  for (const auto& args : kOnRequest) {
    SCOPED_TRACE(args.back());
    write_in_worktree("quill", "notes.md", "one\nbeing written\n");
    write_in_worktree("quill", "scratch.tmp", "stray\n");
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
    EXPECT_EQ(in_worktree("notes.md"), "one\nbeing written\n");
    EXPECT_EQ(in_worktree("scratch.tmp"), "stray\n");
    EXPECT_EQ(stash_entries(), 0u);
    EXPECT_FALSE(run.out.contains("put aside")) << run.out;
    const auto journal = testing::json_of(run_qel({"sync", "log", "quill", "--json"}))["runs"].back();
    EXPECT_TRUE(journal["stash"].is_null()) << journal.dump();
    EXPECT_TRUE(journal["rebase"].is_null()) << journal.dump();
    // One agent's sync pushes; the sync of all finds nothing to push.
    EXPECT_TRUE(journal["push"].is_null() ? journal["in_sync"] == true : journal["push"]["ok"] == true)
        << journal.dump();
  }
}

TEST_F(SyncOnRequest, PutsFilesBackAfterARebase) {
  int round = 0;
  for (const auto& args : kOnRequest) {
    SCOPED_TRACE(args.back());
    const std::string theirs = "theirs " + std::to_string(++round) + "\n";
    ASSERT_NO_FATAL_FAILURE(remote_commits("remote.md", theirs));
    write_in_worktree("quill", "notes.md", "one\nbeing written\n");
    write_in_worktree("quill", "scratch.tmp", "stray\n");
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
    EXPECT_EQ(checked_out("remote.md"), theirs);  // rebased onto the remote
    EXPECT_EQ(in_worktree("notes.md"), "one\nbeing written\n");
    EXPECT_EQ(in_worktree("scratch.tmp"), "stray\n");
    EXPECT_EQ(stash_entries(), 0u);
    EXPECT_TRUE(run.out.contains("sync put notes.md (changed), scratch.tmp (untracked) aside for its rebase and back "
                                 "in place"))
        << run.out;
    const auto journal = testing::json_of(run_qel({"sync", "log", "quill", "--json"}))["runs"].back();
    EXPECT_EQ(journal["put_back"]["ok"], true) << journal.dump();
    EXPECT_EQ(journal["rebase"]["ok"], true) << journal.dump();
  }
}

// The remote changed the very file the agent is writing: putting it back
// would need a merge, so the entry stays in the stash and the line says so.
TEST_F(SyncOnRequest, LeavesTheEntryStashedWhenItCannotGoBackCleanly) {
  int round = 0;
  for (const auto& args : kOnRequest) {
    SCOPED_TRACE(args.back());
    const std::string theirs = "theirs " + std::to_string(++round) + "\n";
    ASSERT_NO_FATAL_FAILURE(remote_commits("notes.md", theirs));
    write_in_worktree("quill", "notes.md", "mine, not committed\n");
    const std::size_t before = stash_entries();
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
    EXPECT_EQ(checked_out("notes.md"), theirs);
    EXPECT_EQ(stash_entries(), before + 1);
    EXPECT_TRUE(run.out.contains("sync put aside notes.md (changed) for its rebase and could not put them back "
                                 "(notes.md was changed by a commit since the entry was put aside); they wait in the "
                                 "stash: qel stash restore quill 0"))
        << run.out;
    const auto journal = testing::json_of(run_qel({"sync", "log", "quill", "--json"}))["runs"].back();
    EXPECT_EQ(journal["put_back"]["ok"], false) << journal.dump();
    const auto listed = testing::json_of(run_qel({"stash", "list", "quill", "--json"}))["entries"];
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0]["commit"], journal["stash_commit"]);
  }
}

// The sync after a commit is unchanged: its stash comes first and stays.
TEST_F(SyncOnRequest, TheCommitsSyncStillKeepsItsStash) {
  write_in_worktree("quill", "scratch.tmp", "stray\n");
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "two\n", "second notes"));
  EXPECT_EQ(in_worktree("scratch.tmp"), "<missing>");
  EXPECT_EQ(stash_entries(), 1u);
}

}  // namespace
}  // namespace qel
