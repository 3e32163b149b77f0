// The file helpers that are the same on every platform.
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

namespace qel::platform {

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(long_path(path), error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

bool empty_or_missing(const std::filesystem::path& path) {
  std::error_code error;
  return !std::filesystem::exists(long_path(path), error) || std::filesystem::is_empty(long_path(path), error);
}

std::uintmax_t bytes_under(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::symlink_status(long_path(path), error);
  if (error) return 0;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(long_path(path), error);
    return error ? 0 : size;
  }
  if (!fs::is_directory(status)) return 0;
  std::uintmax_t total = 0;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code entry_error;
    const auto entry = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(entry)) continue;
    const auto size = it->file_size(entry_error);
    if (!entry_error) total += size;
  }
  return total;
}

std::optional<std::string> unicode_path_text(const std::filesystem::path& path) {
  std::string shown = path_text(path);
  if (path_from_text(shown).native() != path.native()) return std::nullopt;
  return shown;
}

std::expected<std::filesystem::path, std::error_code> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    const auto link = std::filesystem::read_symlink(long_path(path), error);
    if (error) return std::unexpected(error);
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace qel::platform
