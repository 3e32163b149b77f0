// The long form's rules, the same on every platform (long_path itself is in
// files_posix.cpp and files_windows.cpp).
#include "common/platform/long_path.hpp"

#include <vector>

namespace qel::platform {
namespace {

constexpr bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
constexpr bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The components after the root, "." dropped and ".." resolved; false when a
// ".." would climb above the root.
bool normal_components(std::u16string_view rest, std::vector<std::u16string_view>& parts) {
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::u16string_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return true;
}

}  // namespace

std::u16string windows_long_form(std::u16string_view path) {
  const std::u16string unchanged(path);
  if (path.size() < kLongFormFrom) return unchanged;
  std::u16string root;
  std::u16string_view rest;
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == u':' && is_separator(path[2])) {
    root = std::u16string(u"\\\\?\\") + path[0] + u":";
    rest = path.substr(3);
  } else if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    // "\\?\", "\\.\" and "\??\" name the device namespace already.
    if (path[2] == u'?' || path[2] == u'.') return unchanged;
    // \\server\share: the server and share are the root, never resolved away.
    std::size_t server_end = 2;
    while (server_end < path.size() && !is_separator(path[server_end])) ++server_end;
    std::size_t share_end = server_end + 1;
    while (share_end < path.size() && !is_separator(path[share_end])) ++share_end;
    if (server_end >= path.size() || share_end == server_end + 1) return unchanged;
    root = u"\\\\?\\UNC\\";
    root.append(path.substr(2, server_end - 2)).append(u"\\");
    root.append(path.substr(server_end + 1, share_end - server_end - 1));
    rest = path.substr(share_end);
  } else {
    return unchanged;
  }
  std::vector<std::u16string_view> parts;
  if (!normal_components(rest, parts)) return unchanged;
  std::u16string result = root;
  if (parts.empty()) result += u'\\';
  for (const auto part : parts) result.append(u"\\").append(part);
  return result;
}

}  // namespace qel::platform
