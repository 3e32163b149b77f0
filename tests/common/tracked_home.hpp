#pragma once
// Fixtures for tests that run the library against a real git in a private
// home: the home itself, and a recorder that logs every git run.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fake_git.hpp"
#include "common/sync_fixtures.hpp"
#include "common/temp_dir.hpp"

namespace qel::testing {

// A test with QEL_HOME pointing at a fresh temporary directory; skipped when
// git is not available.
class TrackedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_GIT();
    home_guard_.emplace(temp_.path() / "home");
  }
  [[nodiscard]] std::filesystem::path home() const { return temp_.path() / "home"; }
  [[nodiscard]] const std::filesystem::path& scratch() const { return temp_.path(); }

 private:
  TempDir temp_{"qel-home"};
  std::optional<EnvGuard> home_guard_;
};

// GitRecorder puts a `git` first on PATH that appends its arguments (joined
// by blanks) as one line to a log, runs `before` (shell code that may answer
// for git and exit), and otherwise hands over to the real git.
class GitRecorder {
 public:
  explicit GitRecorder(std::string_view before = "");
  // Every run so far, one line of arguments each.
  [[nodiscard]] std::vector<std::string> calls() const;
  // Runs whose line contains `part`.
  [[nodiscard]] std::size_t count(std::string_view part) const;

 private:
  TempDir log_dir_{"qel-git-log"};
  std::filesystem::path log_;
  std::optional<FakeGit> fake_;
};

// real_git gives the full path of the git found on PATH now.
[[nodiscard]] std::filesystem::path real_git();

// commit_file writes `name` in `repo` and commits it with a fixed identity;
// gives the new commit id.
std::string commit_file(const std::filesystem::path& repo, std::string_view name, std::string_view content,
                        std::string_view message);

// ImmutableDirectory makes a directory's entries impossible to add, remove
// or rename, even for root (chattr +i), while it lives.  locked() tells
// whether that worked here.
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
