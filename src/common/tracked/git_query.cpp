/*
 * Runs git in a given directory under the shared query limit, with or without input, and works out
 * the store's path.
 */
#include "common/tracked/git_query.hpp"

#include "common/git/limits.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/platform/files.hpp"

namespace qel::detail {

std::expected<std::string, GitRunError> git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  // git takes -C only before the subcommand, hence the insert at the front; args is a by-value
  // copy, so the caller's list stays unchanged.
  args.insert(args.begin(), {"-C", platform::path_text(dir)});
  return run_git(args, std::nullopt, limits::kQuery);
}

std::expected<std::string, GitRunError> git_in_with_input(const std::filesystem::path& dir,
                                                         std::vector<std::string> args, std::string_view input) {
  args.insert(args.begin(), {"-C", platform::path_text(dir)});
  return run_git(args, input, limits::kQuery);
}

std::filesystem::path store_as_found() { return seed_dir_in(tracked_dir_in(resolved_home_dir())); }

}  // namespace qel::detail
