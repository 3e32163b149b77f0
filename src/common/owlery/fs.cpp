/*
 * Path checks and whole-file replacement built on the platform layer. An existence check that
 * fails for whatever reason counts as absent, so directory creation is then attempted and its
 * error is the one reported.
 */
#include "common/owlery/fs.hpp"

#include "common/owlery/fatal_error.hpp"
#include "common/owlery/platform.hpp"

namespace qel::detail {

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::string> unicode_path_text(const std::filesystem::path& path) {
  std::string shown = platform::path_text(path);
  // The lossy text is converted back and compared: on POSIX a name byte 0xFF becomes U+FFFD, which
  // returns as three other bytes, so the result is nullopt.
  if (platform::path_from_text(shown).native() != path.native()) return std::nullopt;
  return shown;
}

std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view fatal_message) {
  if (exists_following_links(path)) return path;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw FatalError(fatal_message, error.message());
  return path;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  const std::filesystem::path& temporary, std::string_view bytes) {
  std::error_code ignored;
  if (auto written = platform::write_file(temporary, bytes); !written) {
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  // Renaming comes only after a complete write, so a failed write never reaches the target.
  if (auto renamed = platform::rename_replacing(temporary, target); !renamed) {
    std::filesystem::remove(temporary, ignored);
    return renamed;
  }
  return {};
}

}  // namespace qel::detail
