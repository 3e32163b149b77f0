// The file helpers that are the same on every platform.
#include "common/platform/files.hpp"

namespace qel::platform {

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::string> unicode_path_text(const std::filesystem::path& path) {
  std::string shown = path_text(path);
  if (path_from_text(shown).native() != path.native()) return std::nullopt;
  return shown;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  const std::filesystem::path& temporary, std::string_view bytes) {
  std::error_code ignored;
  if (auto written = write_file(temporary, bytes); !written) {
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  if (auto renamed = rename_replacing(temporary, target); !renamed) {
    std::filesystem::remove(temporary, ignored);
    return renamed;
  }
  return {};
}

}  // namespace qel::platform
