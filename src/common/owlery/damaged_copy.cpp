#include "common/owlery/damaged_copy.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/platform/directory.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

namespace qel::detail {
namespace {

namespace fs = std::filesystem;

// The time in a copy's name: UTC, no colon (Windows refuses it in names).
std::string utc_stamp() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Copies are named "<file name>.damaged-<stamp>".
fs::path::string_type copy_prefix(const fs::path& file) { return (file.filename() += ".damaged-").native(); }

// An earlier copy of the same file holding the same bytes.
std::optional<fs::path> existing_copy(const fs::path& file, std::string_view bytes) {
  const auto prefix = copy_prefix(file);
  const auto entries = platform::list_directory(file.parent_path());
  if (!entries) return std::nullopt;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.path.filename().native().starts_with(prefix)) continue;
    if (const auto held = platform::read_file(entry.path); held && *held == bytes) return entry.path;
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::error_code> keep_damaged_copy(const fs::path& file, std::string_view bytes) {
  if (auto earlier = existing_copy(file, bytes)) return *earlier;
  const fs::path base = file.parent_path() / (copy_prefix(file) + fs::path(utc_stamp()).native());
  const auto taken = [](const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(platform::long_path(path), ignored).type() != fs::file_type::not_found;
  };
  // Several saves in one second each keep their own copy.
  constexpr int kMaxTries = 100;
  fs::path copy = base;
  for (int n = 2; taken(copy); ++n) {
    if (n > kMaxTries) return std::unexpected(std::make_error_code(std::errc::file_exists));
    copy = fs::path(base) += fmt::format("-{}", n);
  }
  std::error_code error;
  // Empty first, then the file's permissions, then the bytes: a file that
  // keeps a secret never has its copy readable by others.
  if (auto created = platform::write_file(copy, ""); !created) return std::unexpected(created.error());
  const auto permissions = fs::status(platform::long_path(file), error).permissions();
  if (!error) fs::permissions(copy, permissions & fs::perms::all, error);
  if (!error) {
    if (auto written = platform::write_file(copy, bytes); !written) error = written.error();
  }
  if (error) {
    std::error_code ignored;
    fs::remove(platform::long_path(copy), ignored);
    return std::unexpected(error);
  }
  return copy;
}

}  // namespace qel::detail
