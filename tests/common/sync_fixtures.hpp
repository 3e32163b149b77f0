#pragma once
// Fixtures shared by the integration test and the unit tests that need a
// real git: the git probe, the QEL_HOME guard, the bare fake remote and a
// plain git runner without a time limit.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/process.hpp"
#include "support/scoped_env.hpp"

namespace qel::testing {

inline constexpr std::string_view kSkipLine = "skip sync_post_commit_updates_remote: git not on PATH";

// The process-wide lock shared by every serial test.
std::mutex& serial_lock();

// git_available: `git --version` starts and exits with 0.
[[nodiscard]] bool git_available();

// Skips the current test when no runnable git is on the search path (as under
// Wine, where a Linux git cannot be used).
#define QEL_REQUIRE_GIT()                                             \
  do {                                                                \
    if (!::qel::testing::git_available()) GTEST_SKIP() << "no git on PATH"; \
  } while (false)

// EnvGuard points QEL_HOME at a directory for as long as it lives.
class EnvGuard {
 public:
  explicit EnvGuard(const std::filesystem::path& home) : home_("QEL_HOME", home.native()) {}

 private:
  ScopedEnv home_;
};

// init_bare_remote creates a bare repository on branch main; any failure
// fails the current test (use with ASSERT_NO_FATAL_FAILURE).
void init_bare_remote(const std::filesystem::path& path);

// enable_sync_to turns the sync on towards `remote` in the current home, as
// `qel sync enable` does, whether or not a repository is there;
// enable_sync_to_new_remote makes the bare remote first.  Any failure fails
// the current test (use with ASSERT_NO_FATAL_FAILURE).
void enable_sync_to(const std::filesystem::path& remote);
void enable_sync_to_new_remote(const std::filesystem::path& remote);

// git_output runs `git -C <dir> <args...>` without a time limit and gives the
// captured output whatever the exit status.  A git that cannot be started, or
// a directory that is not valid Unicode, ends the current test at once with
// the cause.
process::Finished git_output(const std::filesystem::path& dir, const std::vector<std::string>& args);

// git_ok runs like git_output and fails the current test unless git succeeds;
// gives the trimmed standard output.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace qel::testing
