#include "common/fake_git.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/owlery/platform.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace qel::testing {
namespace {

#ifdef _WIN32
// The stand-in is built next to the test executable (see tests/CMakeLists.txt).
std::filesystem::path fake_git_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // then 520) until the length is smaller.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path() / L"qel_fake_git.exe";
}

platform::NativeString current_path_variable() {
  return platform::env_native("PATH").value_or(L"C:\\Windows\\system32");
}
#else
// The fallback keeps the joined PATH from ending in an empty entry, which a POSIX shell takes as
// the current directory.
std::string current_path_variable() { return platform::env_text("PATH").value_or("/usr/bin:/bin"); }
#endif

}  // namespace

#ifdef _WIN32
// A failed assertion returns from this function only; the FakeGit constructor still goes on to set
// PATH.
void install_fake_git(const std::filesystem::path& dir, std::string_view file_name, std::string_view steps) {
  const auto target = dir / platform::path_from_text(file_name);
  std::error_code error;
  std::filesystem::copy_file(fake_git_program(), target, std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << "cannot copy the fake git to " << platform::path_text(target) << ": " << error.message();
  auto steps_file = target;
  // Appends to the file name without a separator: git.exe gives git.exe.steps.
  steps_file += L".steps";
  const auto written = platform::write_file(steps_file, steps);
  ASSERT_TRUE(written) << "cannot write " << platform::path_text(steps_file) << ": " << written.error().message();
}

FakeGit::FakeGit(std::string_view body) : dir_("qel-fake-git") {
  install_fake_git(dir_.path(), "git.exe", body);
  path_guard_.emplace("PATH", dir_.path().native() + L";" + current_path_variable());
}
#else
FakeGit::FakeGit(std::string_view body) : dir_("qel-fake-git") {
  const auto script = dir_.path() / "git";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << body << "\n";
  }
  // A new file from ofstream is not executable, and a PATH search needs that bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  path_guard_.emplace("PATH", platform::path_text(dir_.path()) + ":" + current_path_variable());
}
#endif

NoGitOnPath::NoGitOnPath() : empty_("qel-no-git") {
  // Keep /bin for the tools git itself would need; only git must be missing.
  path_guard_.emplace("PATH", empty_.path().native());
}

}  // namespace qel::testing
