/*
 * Runs git in a given directory under the query time limit, and turns its failures and its
 * delimited output into forms the commands can use.
 */
#include "qel/git_query.hpp"

#include "common/git/runner.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"

namespace qel::cli {

std::expected<std::string, GitRunError> git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  // Goes in front because git accepts -C only before its subcommand.
  args.insert(args.begin(), {"-C", platform::path_text(dir)});
  return run_git(args, std::nullopt, kGitQueryLimit);
}

std::string git_error_text(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
      return "git could not be started";
    case GitRunError::Kind::Timeout:
      return "git timed out";
    case GitRunError::Kind::NonZero:
      return text::single_line(error.explanation());
    case GitRunError::Kind::Io:
      return error.io_error().message();
  }
  // Reached only if kind() holds a value that no case above names.
  return "git failed";
}

std::vector<std::string> split_fields(std::string_view text, char separator) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  while (true) {
    const std::size_t end = text.find(separator);
    fields.emplace_back(text.substr(0, end));
    // Tested after the field is stored, so a trailing separator yields a last empty field: "a,b,"
    // cut at ',' gives "a", "b" and "".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

}  // namespace qel::cli
