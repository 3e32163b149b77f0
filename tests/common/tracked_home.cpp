#include "common/tracked_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/platform/env.hpp"

namespace qel::testing {

std::string commit_file(const std::filesystem::path& repo, std::string_view name, std::string_view content,
                        std::string_view message) {
  std::ofstream(repo / name) << content;
  (void)git_ok(repo, {"add", "--", std::string(name)});
  (void)git_ok(repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
                      std::string(message)});
  return git_ok(repo, {"rev-parse", "HEAD"});
}

ImmutableDirectory::ImmutableDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {
#ifndef _WIN32
  locked_ = std::system(("chattr +i " + shell_quote(dir_.string()) + " 2>/dev/null").c_str()) == 0;
#endif
  // Windows has no such flag; a deny entry in the directory's access list
  // would come closest, and Wine, where these tests run, enforces none.
}

ImmutableDirectory::~ImmutableDirectory() {
  if (locked_) (void)std::system(("chattr -i " + shell_quote(dir_.string())).c_str());
}

CurrentDirGuard::CurrentDirGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

CurrentDirGuard::~CurrentDirGuard() {
  std::error_code error;
  std::filesystem::current_path(saved_, error);
  if (error) ADD_FAILURE() << "cannot restore the current directory: " << error.message();
}

}  // namespace qel::testing
