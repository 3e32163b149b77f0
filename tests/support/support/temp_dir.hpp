#pragma once
// A fresh temporary directory, removed with everything in it on destruction.

#include <filesystem>
#include <string_view>

namespace qel::testing {

class TempDir {
 public:
  // Creates "<base>/<prefix>-<random>", base defaulting to the system's
  // temporary directory.  Throws std::system_error, naming the directory and
  // the OS error, when it cannot be created.
  explicit TempDir(std::string_view prefix = "qel-test", const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Canonical, so that comparisons with paths git prints hold.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::testing
