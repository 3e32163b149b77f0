#include "common/tracked_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/owlery/platform.hpp"

namespace qel::testing {
namespace {

std::string shell_quote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::filesystem::path real_git() {
  const std::string path = platform::env_text("PATH").value_or("");
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "git";
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return "git";
}

GitRecorder::GitRecorder(std::string_view before) {
  const std::filesystem::path git = real_git();
  log_ = log_dir_.path() / "calls.log";
  std::ofstream(log_).flush();
  fake_.emplace("printf '%s\\n' \"$*\" >> " + shell_quote(log_.string()) + "\n" + std::string(before) + "\nexec " +
                shell_quote(git.string()) + " \"$@\"");
}

std::vector<std::string> GitRecorder::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t GitRecorder::count(std::string_view part) const {
  std::size_t n = 0;
  for (const auto& line : calls()) n += line.contains(part) ? 1 : 0;
  return n;
}

std::string commit_file(const std::filesystem::path& repo, std::string_view name, std::string_view content,
                        std::string_view message) {
  std::ofstream(repo / name) << content;
  (void)git_ok(repo, {"add", "--", std::string(name)});
  (void)git_ok(repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
                      std::string(message)});
  return git_ok(repo, {"rev-parse", "HEAD"});
}

ImmutableDirectory::ImmutableDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {
  locked_ = std::system(("chattr +i " + shell_quote(dir_.string()) + " 2>/dev/null").c_str()) == 0;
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
