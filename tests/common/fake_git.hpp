#pragma once
// A fake `git` for the runner tests: a script the test writes, put first on
// PATH for as long as the FakeGit lives.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync_fixtures.hpp"
#include "common/temp_dir.hpp"

namespace qel::testing {

class FakeGit {
 public:
  // `body` is a POSIX shell script body; "$@" are git's arguments.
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

}  // namespace qel::testing
