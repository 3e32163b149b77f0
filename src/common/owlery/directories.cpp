/*
 * Returns a directory's path only once something exists there, creating it with its parents if
 * needed; failure becomes a FatalError pairing the caller's message with the system's.
 */
#include "common/owlery/directories.hpp"

#include "common/owlery/fatal_error.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

namespace qel::detail {

std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view fatal_message) {
  if (platform::exists_following_links(path)) return path;
  std::error_code error;
  std::filesystem::create_directories(platform::long_path(path), error);
  if (error) throw FatalError(fatal_message, error.message());
  return path;
}

}  // namespace qel::detail
