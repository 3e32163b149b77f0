#pragma once
// The form of a path the OS's own file calls take when it may be long.
// Windows refuses a plain path of MAX_PATH (260) UTF-16 units or more in
// most of its calls, and a directory of more than 247; the "\\?\" form of an
// absolute path lifts that limit.  Only the calls themselves see that form:
// messages, git's arguments and stored paths keep the path as given.

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::platform {

// Paths of at least this many UTF-16 units get the long form: the longest
// directory CreateDirectoryW takes in the plain form is 247.
inline constexpr std::size_t kLongFormFrom = 248;

// windows_long_form gives the "\\?\" form of an absolute Windows path of
// kLongFormFrom units or more: "C:\a\..." becomes "\\?\C:\a\...",
// "\\server\share\..." becomes "\\?\UNC\server\share\...".  That form is
// taken as it stands, so '/' becomes '\', repeated separators one, and "."
// and ".." are resolved.  Anything else is given back unchanged: a shorter
// path, a relative one ("a\b", "\a", "C:a"), one already in a "\\?\" or
// "\\.\" form, or one whose ".." would climb above its root.  Portable, so
// that its rules are tested everywhere.
[[nodiscard]] std::u16string windows_long_form(std::u16string_view path);

// long_path gives the path to hand to the OS's file calls: on Windows
// windows_long_form of it, on POSIX the path unchanged.
[[nodiscard]] std::filesystem::path long_path(const std::filesystem::path& path);

}  // namespace qel::platform
