/*
 * Runs real git processes for the tests and prepares the remote and settings that a sync needs.
 * Most git calls here share one command builder, which captures both output streams, and differ in
 * how they treat failure: the setup functions use fatal assertions, git_output throws when git
 * cannot start, and git_ok adds a check of the exit status. Because fatal assertions only leave
 * the function they stand in, callers of the setup functions must check for them before going on.
 * Settings are saved to the current home, so QEL_HOME has to be redirected first.
 */
#include "common/sync_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "common/git/run_error.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"

namespace qel::testing {

using detail::debug_error_code;

namespace {

process::Command git_command(std::vector<std::string> args) {
  // Null input keeps git from waiting for someone to type, which matters because these runs have
  // no time limit.
  return {.program = "git", .args = std::move(args), .stdin_mode = process::Input::Null,
          .stdout_mode = process::Output::Pipe, .stderr_mode = process::Output::Pipe};
}

// A path as git's argument, or nothing when it is not valid Unicode.
std::optional<std::string> path_arg(const std::filesystem::path& path) { return platform::unicode_path_text(path); }

// Ends the current test at once with `why`: GoogleTest reports an exception
// thrown out of a test as its failure, with this text.  Used where a fatal
// assertion cannot be (functions that give a value).
[[noreturn]] void stop_test(const std::string& why) { throw std::runtime_error(why); }

}  // namespace

std::mutex& serial_lock() {
  // A function-local static is built on first use, even when threads race for it, so each caller
  // gets the same mutex whatever the order of static initialisation.
  static std::mutex lock;
  return lock;
}

bool git_available() {
  auto finished = process::capture({.program = "git", .args = {"--version"}, .stdin_mode = process::Input::Inherit,
                                    .stdout_mode = process::Output::Null, .stderr_mode = process::Output::Null});
  // Both halves are needed: the first is false when git could not be started, the second when it
  // started but exited with an error.
  return finished && finished->success;
}

void enable_sync_to_new_remote(const std::filesystem::path& remote) {
  // Returns here if the remote could not be made, so that sync is not enabled towards a missing
  // repository.
  ASSERT_NO_FATAL_FAILURE(init_bare_remote(remote));
  enable_sync_to(remote);
}

void enable_sync_to(const std::filesystem::path& remote) {
  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  enabled.remote_url = remote.string();
  const auto saved = save_sync_settings(enabled);
  ASSERT_TRUE(saved) << "cannot save the sync settings: " << debug_error_code(saved.error());
}

void init_bare_remote(const std::filesystem::path& path) {
  std::error_code error;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(path, error);
  ASSERT_FALSE(error) << debug_error_code(error);
  const auto where_text = path_arg(path);
  ASSERT_TRUE(where_text) << "path is not valid Unicode: " << platform::path_text(path);
  const std::string& where = *where_text;

  auto first = process::capture(git_command({"init", "--bare", "--initial-branch=main", where}));
  ASSERT_TRUE(first) << "git init --bare spawn failed: " << debug_error_code(first.error());
  // A failed start has already ended the function, so only a nonzero exit reaches the second
  // attempt. Whatever caused that exit, the error shown in the end is the second run's.
  if (first->success) return;

  // An older git without --initial-branch: init without it.
  auto second = process::capture(git_command({"init", "--bare", where}));
  ASSERT_TRUE(second) << "git init --bare (no flag) spawn failed: " << debug_error_code(second.error());
  ASSERT_TRUE(second->success) << "git init --bare failed: " << text::utf8_lossy(second->stderr_bytes);
}

process::Finished git_output(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const auto where = path_arg(dir);
  if (!where) stop_test("git_output: path is not valid Unicode: " + platform::path_text(dir));
  // For example, dir /tmp/r with args {"status"} runs git -C /tmp/r status, so the process's own
  // current directory does not matter.
  std::vector<std::string> full{"-C", *where};
  full.insert(full.end(), args.begin(), args.end());
  auto finished = process::capture(git_command(std::move(full)));
  if (!finished) stop_test("git spawn failed: " + debug_error_code(finished.error()));
  return std::move(*finished);
}

std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const process::Finished finished = git_output(dir, args);
  // A non-fatal check, since this function returns a value: the test is marked failed but goes on,
  // with whatever git printed as the result.
  EXPECT_TRUE(finished.success) << "git " << ::testing::PrintToString(args) << " failed: " << finished.stderr_bytes;
  return std::string(text::trim(finished.stdout_bytes));
}

}  // namespace qel::testing
