#pragma once
// Small helpers the server fixtures share: running a setup tool, git's own
// program directory, config-file quoting.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

// run_tool runs a program (looked up on PATH) to its end; gives its standard
// output, or an error with its standard error.
[[nodiscard]] std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv);

// git_exec_path gives `git --exec-path` (where git-http-backend and
// git-daemon live), or nothing when git cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> git_exec_path();

// write_text writes a whole file; gives an error naming it.
[[nodiscard]] std::expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text);

// double_quoted puts a value in double quotes, backslash and quote escaped
// (lighttpd's and sshd's configuration syntax).
[[nodiscard]] std::string double_quoted(std::string_view value);

}  // namespace qel::testing
