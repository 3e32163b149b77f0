#pragma once
// Fixtures for tests that run the library against a real git in a private
// home: the home itself, and a recorder that logs every git run.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync_fixtures.hpp"
#include "support/fake_git.hpp"
#include "support/git_recorder.hpp"
#include "support/temp_dir.hpp"

namespace qel::testing {


// commit_file writes `name` in `repo` and commits it with a fixed identity;
// gives the new commit id.
std::string commit_file(const std::filesystem::path& repo, std::string_view name, std::string_view content,
                        std::string_view message);

// repository_state sums up what a commit, stash, rebase or remote wiring
// would change in the repository checked out at `repo`: HEAD, every ref (the
// stash among them), the configuration, the object count and the changes in
// the checkout.  Equal texts before and after: nothing was written there.
std::string repository_state(const std::filesystem::path& repo);

// ImmutableDirectory makes a directory's entries impossible to remove or
// rename while it lives.  POSIX: chattr +i, which also stops new entries,
// even for root.  Windows: the directory and its present entries are held
// open without delete sharing (new entries can still be made).  locked()
// tells whether that worked here.
class ImmutableDirectory {
 public:
  explicit ImmutableDirectory(std::filesystem::path dir);
  ~ImmutableDirectory();
  ImmutableDirectory(const ImmutableDirectory&) = delete;
  ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;
  [[nodiscard]] bool locked() const { return locked_; }

 private:
  std::filesystem::path dir_;
  bool locked_ = false;
  std::vector<void*> held_;  // Windows: the handles that hold the entries
};

// CurrentDirGuard changes the process's current directory and restores it.
class CurrentDirGuard {
 public:
  explicit CurrentDirGuard(const std::filesystem::path& dir);
  ~CurrentDirGuard();
  CurrentDirGuard(const CurrentDirGuard&) = delete;
  CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

 private:
  std::filesystem::path saved_;
};

// A test with QEL_HOME pointing at a fresh temporary directory, run from
// that directory (so that the commit stamp never depends on the checkout the
// tests were started from); skipped when git is not available.
class TrackedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_GIT();
    home_guard_.emplace(temp_.path() / "home");
    cwd_guard_.emplace(temp_.path());
  }
  [[nodiscard]] std::filesystem::path home() const { return temp_.path() / "home"; }
  [[nodiscard]] const std::filesystem::path& scratch() const { return temp_.path(); }

 private:
  TempDir temp_{"qel-home"};
  std::optional<EnvGuard> home_guard_;
  std::optional<CurrentDirGuard> cwd_guard_;
};

// A TrackedHomeTest whose sync is enabled to a fresh bare remote
// (scratch()/remote.git), with the worktree of agent quill made.
class SyncingAgentTest : public TrackedHomeTest {
 protected:
  void SetUp() override;
  // commit writes `name` in quill's worktree and commits it through the
  // library, with its sync; any failure fails the test.
  void commit(std::string_view name, std::string_view content, std::string_view message);
  // commit_base commits base.md ("base") and keeps its id in base_.
  void commit_base();

  std::filesystem::path remote_;
  std::filesystem::path worktree_;
  std::string base_;
};

// StderrCapture collects what the library writes to standard error.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace qel::testing
