// The post-commit sync against real servers: the first commit creates the
// remote branch, the next lands on top, and a conflicting commit pushed from
// another clone loses to the local one.
#include <gtest/gtest.h>

#include <fstream>

#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "remote_fixture.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using qel::testing::Transport;

using RemoteSync = qel::testing::OneRepositoryTest;

TEST_P(RemoteSync, FirstCommitCreatesTheBranchAndTheSecondLandsOnTop) {
  const auto first = commit("quill", "notes.md", "one\n", "first");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(git_ok(remote(), {"rev-parse", "a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
  expect_clean_settings();  // the failed first fetch is not recorded

  const auto second = commit("quill", "notes.md", "two\n", "second");
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(git_ok(remote(), {"log", "--format=%s", "-3", "a-quill"}), "second\nfirst\ninit: tracked seed");
  EXPECT_EQ(git_ok(remote(), {"rev-parse", "a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
  expect_clean_settings();
}

TEST_P(RemoteSync, ConflictingCommitFromAnotherCloneLosesToTheLocalOne) {
  ASSERT_TRUE(commit("quill", "notes.md", "base\n", "base"));
  // Someone else clones over the same transport and pushes another version
  // of the same line.
  const fs::path other = scratch() / "other";
  (void)git_ok(scratch(), {"clone", "-q", "-b", "a-quill", server().url("agents.git"), other.string()});
  (void)qel::testing::commit_file(other, "notes.md", "theirs\n", "remote change");
  (void)git_ok(other, {"push", "-q", "origin", "a-quill"});

  const auto local = commit("quill", "notes.md", "ours\n", "local change");
  ASSERT_TRUE(local) << local.error().debug();
  EXPECT_EQ(git_ok(remote(), {"show", "a-quill:notes.md"}), "ours");
  EXPECT_EQ(git_ok(remote(), {"log", "--format=%s", "-3", "a-quill"}), "local change\nremote change\nbase");
  EXPECT_EQ(git_ok(remote(), {"rev-parse", "a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
  expect_clean_settings();
}

// The server's side of a push (git-http-backend, the SSH session's
// git-receive-pack, git daemon) runs the git the test runs, so that a run
// against another git than Debian's meets it on both sides: the remote's
// hook, started by that receive-pack with its exec path first on PATH,
// says which git it is.
TEST_P(RemoteSync, ServerSideRunsTheSameGitAsTheClient) {
  const fs::path seen = scratch() / "server-git-version";
  const fs::path hook = remote() / "hooks" / "post-receive";
  fs::create_directories(hook.parent_path());
  std::ofstream(hook) << "#!/bin/sh\ncat >/dev/null\ngit --version > '" << seen.string() << "'\n";
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);

  const auto first = commit("quill", "notes.md", "one\n", "first");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(platform::read_file(seen).value_or("<no push reached the hook>"), git_ok(scratch(), {"--version"}) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Http, RemoteSync, ::testing::Values(Transport::Http), qel::testing::server_program_name);
INSTANTIATE_TEST_SUITE_P(Ssh, RemoteSync, ::testing::Values(Transport::Ssh), qel::testing::server_program_name);
INSTANTIATE_TEST_SUITE_P(Daemon, RemoteSync, ::testing::Values(Transport::Daemon), qel::testing::server_program_name);

}  // namespace
}  // namespace qel
