#pragma once
// The platform layer for everything but processes: environment, default home,
// path text, whole-file I/O and standard error.  platform_posix.cpp and
// platform_windows.cpp implement it; nothing else touches the OS directly.

#include <cstdint>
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

// The home directory used when QEL_HOME is not usable.
//   POSIX:   $XDG_DATA_HOME/qel (when usable and absolute), else $HOME/.local/share/qel
//   Windows: %LOCALAPPDATA%\qel, else %USERPROFILE%\AppData\Local\qel
// Throws FatalError when neither variable can be used.
[[nodiscard]] std::filesystem::path default_home_dir();

// path_text gives a path as UTF-8 in the platform's native display form
// (separators unchanged); parts that are not Unicode become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// path_from_text builds a path from UTF-8 text.
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

// write_file creates or truncates `path` and writes `bytes`, flushed to
// stable storage before it returns success.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view bytes);
// read_file reads the whole file as bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// process_id gives the id of the running process (getpid on POSIX,
// GetCurrentProcessId on Windows).
[[nodiscard]] std::uint64_t process_id();

// rename_replacing renames `from` over `to`, replacing an existing file in
// one step.  (Windows retries for up to a second while another thread or
// process holds `to` open or renames over it.)
[[nodiscard]] std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                                    const std::filesystem::path& to);

// write_stderr_line writes `line` and a line feed to standard error in one
// write, so that lines from several threads never interleave.
void write_stderr_line(std::string_view line);

}  // namespace qel::platform
