#include "common/owlery/directories.hpp"

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "qel/errors.hpp"

namespace qel::detail {
namespace {

// What stops the creation of `path` when a part of it is there but is no
// directory (a home that is a file): that part, if any.
std::optional<std::filesystem::path> in_the_way(const std::filesystem::path& path) {
  for (std::filesystem::path part = path; part.has_relative_path(); part = part.parent_path()) {
    std::error_code error;
    const auto status = std::filesystem::status(platform::long_path(part), error);
    if (error || !std::filesystem::exists(status)) continue;
    if (std::filesystem::is_directory(status)) return std::nullopt;
    return part;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view fatal_message) {
  if (platform::exists_following_links(path)) return path;
  std::error_code error;
  std::filesystem::create_directories(platform::long_path(path), error);
  if (error) {
    const auto blocker = in_the_way(path);
    const std::string next_step =
        blocker ? fmt::format("{} is a file, not a directory: move it away or set QEL_HOME elsewhere",
                              git_path_text(*blocker))
                : "check that its parent folder exists and this user can write there, or set QEL_HOME elsewhere";
    throw FatalError(fatal_message, fmt::format("{}: {} ({})", git_path_text(path), error.message(), next_step));
  }
  return path;
}

}  // namespace qel::detail
