#pragma once
// Environment variables, and the default home directory the platform's
// variables name.  env_posix.cpp and env_windows.cpp implement it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

// The OS's own string type for environment values and paths
// (std::string on POSIX, std::wstring on Windows).
using NativeString = std::filesystem::path::string_type;

// env_text reads a variable as UTF-8 text.  Absent and not-Unicode values
// both give nullopt; an empty value gives "".
[[nodiscard]] std::optional<std::string> env_text(std::string_view name);

// Native access, for saving and restoring a variable exactly as it was.
[[nodiscard]] std::optional<NativeString> env_native(std::string_view name);
[[nodiscard]] std::expected<void, std::error_code> env_set(std::string_view name, const NativeString& value);
[[nodiscard]] std::expected<void, std::error_code> env_remove(std::string_view name);

// Why no default home can be named: the stop's fixed message and what was
// missing.  The home layer turns it into its fatal stop.
struct NoHomeVariable {
  std::string message;
  std::string detail;
};

// The home directory used when QEL_HOME is not usable.
//   POSIX:   $XDG_DATA_HOME/qel (when usable and absolute), else $HOME/.local/share/qel
//   Windows: %LOCALAPPDATA%\qel, else %USERPROFILE%\AppData\Local\qel
[[nodiscard]] std::expected<std::filesystem::path, NoHomeVariable> default_home_dir();

}  // namespace qel::platform
