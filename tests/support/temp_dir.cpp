/*
 * Makes a uniquely named directory and deletes its tree when the object dies; the name joins
 * random bits, which keep processes apart, with a counter shared by all threads of the process.
 */
#include "support/temp_dir.hpp"

#include <atomic>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace qel::testing {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  const auto parent = base.empty() ? std::filesystem::temp_directory_path() : base;
  std::error_code error;
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < 100; ++attempt) {
    candidate = parent / fmt::format("{}-{:08x}-{}", prefix, entropy(), counter.fetch_add(1));
    // False without an error means the directory already existed, so the next name is tried.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
    if (error) break;  // not a name clash: trying other names will not help
  }
  // Only 100 clashes in a row lead here with no error set.
  if (!error) error = std::make_error_code(std::errc::file_exists);
  throw std::system_error(error, "cannot create the temporary directory " + candidate.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner rights come back first, since remove_all cannot empty a directory that a test made
  // read-only; errors are dropped because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qel::testing
