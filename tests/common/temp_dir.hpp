#pragma once
// A fresh temporary directory, removed with everything in it on destruction.

#include <filesystem>
#include <string_view>

namespace qel::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::testing
