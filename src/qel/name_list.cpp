#include "qel_cli/name_list.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/platform/console.hpp"
#include "common/platform/files.hpp"

namespace qel::cli {
namespace {

std::vector<std::string> split_names(std::string_view text, NameSeparator separator) {
  const char end_of_name = separator == NameSeparator::Nul ? '\0' : '\n';
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find(end_of_name);
    std::string_view name = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (separator == NameSeparator::Line && name.ends_with('\r')) name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// A name as git would take it: '/'-separated, without "." steps or a final
// '/'; the worktree itself is "".
std::string as_git_path(const std::string& name) {
  const std::u8string generic = platform::path_from_text(name).lexically_normal().generic_u8string();
  std::string path(generic.begin(), generic.end());
  while (path.ends_with('/')) path.pop_back();
  return path == "." ? std::string{} : path;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_name_list(std::string_view source,
                                                                    NameSeparator separator) {
  const bool standard_input = source == "-";
  const auto text = standard_input ? platform::read_standard_input()
                                   : platform::read_file(platform::path_from_text(std::string(source)));
  if (!text) {
    return std::unexpected(fmt::format("cannot read the names in {}: {}",
                                       standard_input ? "standard input" : std::string(source), text.error().message()));
  }
  return split_names(*text, separator);
}

std::vector<std::string> paths_not_named(const std::vector<std::string>& paths, const std::vector<std::string>& names) {
  std::vector<std::string> covering;
  covering.reserve(names.size());
  for (const std::string& name : names) covering.push_back(as_git_path(name));
  std::ranges::sort(covering);
  std::vector<std::string> left;
  for (const std::string& path : paths) {
    // A covering name is the path or one of its directories: each is a
    // prefix of it ending at a '/', or the whole of it.
    bool covered = std::ranges::binary_search(covering, std::string{}) || std::ranges::binary_search(covering, path);
    for (std::size_t slash = path.find('/'); !covered && slash != std::string::npos; slash = path.find('/', slash + 1)) {
      covered = std::ranges::binary_search(covering, path.substr(0, slash));
    }
    if (!covered) left.push_back(path);
  }
  return left;
}

}  // namespace qel::cli
