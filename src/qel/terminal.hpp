#pragma once
// Whether a person is watching: standard error is a terminal (isatty on
// POSIX, _isatty on Windows).

namespace qel::cli {

[[nodiscard]] bool stderr_is_terminal();

}  // namespace qel::cli
