// The test fixtures themselves: the bare remote on an older git, their
// failures with a cause, and the integration test's skip when git is missing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/sync_fixtures.hpp"
#include "common/tracked_home.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::GitRecorder;
using qel::testing::GitRule;

// Set before the fatal-failure checks below, which may name no local.
fs::path fixture_path;

// An older git without --initial-branch: the fixture falls back to a plain
// init, and says why when that fails too.
TEST(Fixtures, BareRemoteFallsBackWhenGitLacksInitialBranch) {
  QEL_REQUIRE_GIT();
  qel::testing::TempDir temp;
  {
    GitRecorder old_git({GitRule("*--initial-branch*").write_stderr("error: unknown option\n").exit(129)});
    fixture_path = temp.path() / "remote.git";
    qel::testing::init_bare_remote(fixture_path);
    EXPECT_EQ(old_git.count("init --bare"), 2u);
    EXPECT_TRUE(fs::exists(fixture_path / "HEAD"));
    EXPECT_EQ(qel::testing::git_ok(fixture_path, {"rev-parse", "--is-bare-repository"}), "true");
  }
  GitRecorder no_git({GitRule("*init*").write_stderr("fatal: cannot init here\n").exit(128)});
  fixture_path = temp.path() / "second.git";
  EXPECT_FATAL_FAILURE(qel::testing::init_bare_remote(fixture_path), "git init --bare failed: fatal: cannot init here");
}

TEST(Fixtures, PathsThatAreNotUnicodeStopTheTestWithTheirCause) {
  qel::testing::TempDir temp;
  fixture_path = temp.path() / std::string("caf\xff");
  EXPECT_FATAL_FAILURE(qel::testing::init_bare_remote(fixture_path), "path is not valid Unicode");
  try {
    (void)qel::testing::git_output(fixture_path, {"status"});
    ADD_FAILURE() << "git_output went on";
  } catch (const std::runtime_error& stop) {
    EXPECT_TRUE(std::string_view(stop.what()).contains("not valid Unicode")) << stop.what();
  }
}

// Without git the integration test writes its skip line, whole, once, and
// passes.
TEST(Fixtures, IntegrationTestSkipsWithOneLineWithoutGit) {
  qel::testing::NoGitOnPath no_git;
  const auto finished = process::capture({.program = QEL_SYNC_POST_COMMIT, .args = {}});
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_TRUE(finished->success) << finished->stdout_bytes << finished->stderr_bytes;
  EXPECT_EQ(finished->stderr_bytes, std::string(qel::testing::kSkipLine) + "\n");
}

}  // namespace
}  // namespace qel
