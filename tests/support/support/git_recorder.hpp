#pragma once
// A `git` that logs every run and hands over to the real one (POSIX).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"

namespace qel::testing {

// GitRecorder puts a `git` first on PATH that logs its arguments, runs
// `before` (shell code that may answer for git and exit), and otherwise hands
// over to the git that was on PATH before.
class GitRecorder {
 public:
  explicit GitRecorder(std::string_view before = "");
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
