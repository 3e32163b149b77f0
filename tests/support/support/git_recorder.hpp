#pragma once
// A `git` that logs every run and hands over to the real one: a shell script
// on POSIX, the compiled stand-in tests/windows/fake_git.cpp on Windows.  Both
// follow the same rules, so that a test reads alike on every platform.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"

namespace qel::testing {

// GitRule: what the recording git does instead of handing over, when its
// arguments joined by blanks match `pattern`, in which '*' stands for any
// text and every other character for itself.  The steps run in order; then
// the git exits with the real git's status when it ran, else 0.
//   GitRule("* push *").write_stderr("cannot push\n").exit(1)
//   GitRule("* commit *").run_git().sleep(2s)
class GitRule {
 public:
  struct Step {
    enum class Kind { WriteStdout, WriteStderr, RunGit, Sleep, Touch, Exit, Die };
    Kind kind;
    std::string text;  // WriteStdout, WriteStderr: the bytes; Touch: the file (UTF-8)
    long long number = 0;  // Sleep: milliseconds; Exit: the status
  };

  explicit GitRule(std::string pattern) : pattern_(std::move(pattern)) {}

  // write_stdout writes `bytes` to standard output, write_stderr to
  // standard error.
  GitRule& write_stdout(std::string bytes) { return add({Step::Kind::WriteStdout, std::move(bytes)}); }
  GitRule& write_stderr(std::string bytes) { return add({Step::Kind::WriteStderr, std::move(bytes)}); }
  // run_git runs the real git with the same arguments and standard streams.
  GitRule& run_git() { return add({Step::Kind::RunGit, {}}); }
  // sleep waits; a hanging git is a rule that sleeps longer than its limit.
  GitRule& sleep(std::chrono::milliseconds time) { return add({Step::Kind::Sleep, {}, time.count()}); }
  // touch creates `file` empty, or empties it; when it cannot (its
  // directory is gone), the run ends there with status 2.
  GitRule& touch(const std::filesystem::path& file);
  // exit ends the git with `status` at once.
  GitRule& exit(int status) { return add({Step::Kind::Exit, {}, status}); }
  // die ends the git at once as a kill does (POSIX: SIGKILL to itself;
  // Windows: TerminateProcess on itself, exit code 1).
  GitRule& die() { return add({Step::Kind::Die, {}}); }

  [[nodiscard]] const std::string& pattern() const { return pattern_; }
  [[nodiscard]] const std::vector<Step>& steps() const { return steps_; }

 private:
  GitRule& add(Step step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  std::string pattern_;
  std::vector<Step> steps_;
};

// GitRecorder puts a `git` first on PATH that logs its arguments, follows
// the first of `rules` that matches them, and otherwise hands over to the git
// that was on PATH before.
class GitRecorder {
 public:
  explicit GitRecorder(const std::vector<GitRule>& rules = {});
  // Every run so far, its arguments exactly.
  [[nodiscard]] std::vector<std::vector<std::string>> runs() const;
  // Every run so far, its arguments joined by blanks.
  [[nodiscard]] std::vector<std::string> calls() const;
  // Runs whose joined line contains `part`.
  [[nodiscard]] std::size_t count(std::string_view part) const;

 private:
  TempDir log_dir_{"qel-git-log"};
  std::filesystem::path log_;
  std::optional<FakeGit> fake_;
};

}  // namespace qel::testing
