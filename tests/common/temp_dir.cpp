/*
 * Creates a uniquely named directory under the system's temporary directory and deletes it with
 * its contents on destruction.
 */
#include "common/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace qel::testing {

TempDir::TempDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / fmt::format("{}-{:08x}-{}", prefix, entropy(), counter.fetch_add(1));
    std::error_code error;
    // True only if this call made the directory; an existing name gives false, and the next
    // attempt draws a new one.
    if (std::filesystem::create_directory(candidate, error)) {
      // Canonical, so that comparisons with paths git prints hold.
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Gives the owner back rights a test may have removed, without which remove_all could fail.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qel::testing
