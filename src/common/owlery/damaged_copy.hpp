#pragma once
// A copy of a file about to be replaced because it could not be read as
// what it should hold, so that a hand edit gone wrong is never lost.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qel::detail {

// keep_damaged_copy writes `bytes`, the content of `file`, to
// "<file name>.damaged-<UTC time as 20261218T010203Z>" beside it (with "-2",
// "-3", ... when that name is taken), with the file's permission bits, and
// gives its path.  A copy beside it that already holds these bytes is given
// instead of a new one, so a save that keeps failing leaves one copy.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> keep_damaged_copy(
    const std::filesystem::path& file, std::string_view bytes);

}  // namespace qel::detail
