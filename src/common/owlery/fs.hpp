#pragma once
// Small file-system helpers shared inside the library.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::detail {

// exists_following_links: the path's metadata, following links, can be read.
[[nodiscard]] bool exists_following_links(const std::filesystem::path& path);

// unicode_path_text gives the path as UTF-8 when it converts without loss,
// nullopt when some part is not valid Unicode.
[[nodiscard]] std::optional<std::string> unicode_path_text(const std::filesystem::path& path);

// ensure_directory creates `path` with its parents unless it exists (as
// anything) and gives it back.  Throws FatalError(`fatal_message`, ...) when
// creation fails.
std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view fatal_message);

// replace_file writes `bytes` to `temporary` and renames it over `target`.
// On failure the temporary file is removed and `target` is untouched.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                                const std::filesystem::path& temporary,
                                                                std::string_view bytes);

}  // namespace qel::detail
