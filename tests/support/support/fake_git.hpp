#pragma once
// A fake `git` put first on PATH for as long as the FakeGit lives.
//   POSIX:   `body` is a shell script body; "$@" are git's arguments.
//   Windows: `body` is a list of steps for the compiled stand-in
//            tests/windows/fake_git.cpp (which lists them), e.g.
//            "stdout hello\\n\nstderr oops\nexit 3".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qel::testing {

class FakeGit {
 public:
  // Throws std::system_error when the fake cannot be written.
  explicit FakeGit(std::string_view body);
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_guard_;
};

// PATH without any directory that holds a `git`, so that git cannot be found.
class NoGitOnPath {
 public:
  NoGitOnPath();

 private:
  TempDir empty_;
  std::optional<ScopedEnv> path_guard_;
};

// real_git gives the full path of the git found on PATH now (absolute
// entries only), or "git" when there is none.
[[nodiscard]] std::filesystem::path real_git();

// shell_quote puts a value in single quotes for /bin/sh.
[[nodiscard]] std::string shell_quote(std::string_view value);

#ifdef _WIN32
// install_fake_git copies the compiled stand-in into `dir` under `file_name`
// (git.exe, git.com, ...) with `steps` as its behaviour.  Throws
// std::system_error when a file cannot be written.  FakeGit uses it with
// "git.exe".
void install_fake_git(const std::filesystem::path& dir, std::string_view file_name, std::string_view steps);

// step_value escapes text for one line of the stand-in's steps (\\ \n \r
// and \xHH for the other control characters).
[[nodiscard]] std::string step_value(std::string_view value);
#endif

}  // namespace qel::testing
