/*
 * Changes which `git` child processes find by rewriting PATH, and puts PATH back when the guard
 * object dies. FakeGit first fills its own temporary directory and only then places it ahead of
 * the old PATH, so a failed write leaves PATH untouched. real_git reads PATH as it stands at the
 * call, so code wanting the genuine git must ask before a FakeGit exists.
 */
#include "support/fake_git.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/platform/env.hpp"
#include "common/platform/files.hpp"

#include "support/windows_api.hpp"

namespace qel::testing {
namespace {

void write_or_throw(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = platform::write_file(path, bytes); !written) {
    throw std::system_error(written.error(), "cannot write " + platform::path_text(path));
  }
}

#ifdef _WIN32
constexpr wchar_t kPathSeparator = L';';

// The stand-in is built next to the test executable (see tests/CMakeLists.txt).
std::filesystem::path fake_git_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, 260 to
    // 520 and so on, until the result is smaller.
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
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
constexpr char kPathSeparator = ':';

platform::NativeString current_path_variable() { return platform::env_native("PATH").value_or("/usr/bin:/bin"); }
#endif

}  // namespace

// Inside single quotes only the quote itself is special to the shell, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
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

std::filesystem::path real_git() {
  const platform::NativeString path = current_path_variable();
  std::size_t start = 0;
  // With /usr/bin:/bin (13 characters) the entries end at 8 and 13; start then becomes 14 and the
  // loop stops. An empty entry is dropped by the absolute check.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(kPathSeparator, start), path.size());
    const std::filesystem::path dir(path.substr(start, end - start));
    start = end + 1;
    if (!dir.is_absolute()) continue;
#ifdef _WIN32
    const auto candidate = dir / L"git.exe";
#else
    const auto candidate = dir / "git";
#endif
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return "git";
}

#ifdef _WIN32
std::string step_value(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    // Unsigned, so that UTF-8 bytes above 0x7f are not negative and taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      escaped += fmt::format("\\x{:02x}", byte);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void install_fake_git(const std::filesystem::path& dir, std::string_view file_name, std::string_view steps) {
  const auto target = dir / platform::path_from_text(file_name);
  std::error_code error;
  std::filesystem::copy_file(fake_git_program(), target, std::filesystem::copy_options::overwrite_existing, error);
  if (error) throw std::system_error(error, "cannot copy the fake git to " + platform::path_text(target));
  auto steps_file = target;
  steps_file += L".steps";
  write_or_throw(steps_file, steps);
}

FakeGit::FakeGit(std::string_view body) : dir_("qel-fake-git") {
  install_fake_git(dir_.path(), "git.exe", body);
  path_guard_.emplace("PATH", dir_.path().native() + L";" + current_path_variable());
}
#else
FakeGit::FakeGit(std::string_view body) : dir_("qel-fake-git") {
  const auto script = dir_.path() / "git";
  write_or_throw(script, "#!/bin/sh\n" + std::string(body) + "\n");
  // Without the execute bit the script could not be run as git.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // path_guard_ is declared after dir_ and so destroyed first: PATH is restored before the
  // directory is removed.
  path_guard_.emplace("PATH", dir_.path().native() + ":" + current_path_variable());
}
#endif

NoGitOnPath::NoGitOnPath() : empty_("qel-no-git") { path_guard_.emplace("PATH", empty_.path().native()); }

}  // namespace qel::testing
