/*
 * Wraps process and file calls so that failures come back as text naming the program or path,
 * ready to be passed up by a server's setup.
 */
#include "tools.hpp"

#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/platform/text.hpp"

namespace qel::testing {

std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv) {
  // Must come first: front() and begin() + 1 are undefined on an empty vector.
  if (argv.empty()) return std::unexpected(std::string("no program"));
  process::Command command{.program = argv.front(),
                           .args = {argv.begin() + 1, argv.end()},
                           .stdin_mode = process::Input::Null,
                           .stdout_mode = process::Output::Pipe,
                           .stderr_mode = process::Output::Pipe};
  auto finished = process::capture(command);
  if (!finished) return std::unexpected("cannot start " + argv.front() + ": " + finished.error().message());
  if (!finished->success) return std::unexpected(argv.front() + " failed: " + finished->stderr_bytes);
  // Trimming drops the final newline, which would otherwise end up in the path git_exec_path
  // builds.
  return std::string(text::trim(finished->stdout_bytes));
}

// A failed run and empty output both give nothing; the error text is dropped.
std::optional<std::filesystem::path> git_exec_path() {
  auto path = run_tool({"git", "--exec-path"});
  if (!path || path->empty()) return std::nullopt;
  return std::filesystem::path(*path);
}

std::expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text) {
  if (auto written = platform::write_file(path, text); !written) {
    return std::unexpected("cannot write " + path.string() + ": " + written.error().message());
  }
  return {};
}

// For example, a"b\c becomes "a\"b\\c". Other characters, line breaks included, pass through
// unchanged.
std::string double_quoted(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace qel::testing
