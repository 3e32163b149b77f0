// Only Windows code: environment, default home, files and standard error,
// all through the wide (UTF-16) API.
#include "common/owlery/platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX  // std::min and numeric_limits::max, not the macros
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/git/command_line.hpp"
#include "common/git/text.hpp"
#include "common/owlery/fatal_error.hpp"

namespace qel::platform {
namespace {

std::error_code error_of(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return error_of(::GetLastError()); }

// wchar_t is a UTF-16 code unit on Windows; the copy keeps the types apart.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
std::u16string as_utf16(std::wstring_view wide) { return {wide.begin(), wide.end()}; }

std::optional<std::wstring> to_wide(std::string_view utf8) {
  auto converted = process::to_utf16(utf8);
  if (!converted) return std::nullopt;
  return std::wstring(converted->begin(), converted->end());
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (open()) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  [[nodiscard]] bool open() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }
  // Closes now, reporting the failure that the destructor would swallow.
  std::expected<void, std::error_code> close() {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(handle)) return std::unexpected(last_error());
    return {};
  }

 private:
  HANDLE handle_;
};

// Writes all of `bytes`, in pieces a DWORD can count.
bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), piece, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<NativeString> env_native(std::string_view name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(128, L'\0');
  for (;;) {
    // An empty value and a missing one both give 0; only the error tells.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return NativeString();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: `length` counts the terminator
  }
}

std::optional<std::string> env_text(std::string_view name) {
  const auto value = env_native(name);
  if (!value) return std::nullopt;
  // Unpaired surrogates are not Unicode: such a value counts as absent.
  auto text = process::from_utf16(as_utf16(*value));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::error_code> env_set(std::string_view name, const NativeString& value) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  if (!::SetEnvironmentVariableW(wide_name->c_str(), value.c_str())) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> env_remove(std::string_view name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  // Removing a variable that is not there is no error, as with unsetenv.
  if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return std::unexpected(last_error());
  }
  return {};
}

std::filesystem::path default_home_dir() {
  // Both values are used as the OS gave them; the UTF-8 form only checks
  // that they are Unicode.
  if (auto local = env_native("LOCALAPPDATA"); local && !local->empty() && env_text("LOCALAPPDATA")) {
    return std::filesystem::path(*local) / L"qel";
  }
  auto profile = env_native("USERPROFILE");
  if (!profile || !env_text("USERPROFILE")) {
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                     "LOCALAPPDATA is not usable and USERPROFILE is not set or not valid Unicode");
  }
  // An empty profile is taken as it is: the result is the relative
  // AppData\Local\qel.
  return std::filesystem::path(*profile) / L"AppData" / L"Local" / L"qel";
}

std::string path_text(const std::filesystem::path& path) { return process::from_utf16_lossy(as_utf16(path.native())); }

std::filesystem::path path_from_text(std::string_view value) {
  if (auto wide = to_wide(value)) return std::filesystem::path(std::move(*wide));
  // Not UTF-8: each invalid part becomes U+FFFD, as path_text would show it.
  return std::filesystem::path(*to_wide(text::utf8_lossy(value)));
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.open()) return std::unexpected(last_error());
  if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) return std::unexpected(last_error());
  return file.close();
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.open()) return std::unexpected(last_error());
  std::string content;
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    content.append(buffer.data(), got);
  }
  return content;
}

// rename_replacing moves `from` over `to`, replacing an existing `to`.
// MoveFileExW refuses with ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION
// while another thread or process has `to` open or is renaming over it at the
// same moment (POSIX rename has no such window); those refusals are retried
// for up to a second, after which the error is returned.
std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD code = ::GetLastError();
    // A directory in the way is refused the same way, but for good.
    const DWORD target = ::GetFileAttributesW(to.c_str());
    const bool in_the_way = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool busy = (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && !in_the_way;
    if (!busy || Clock::now() >= give_up) return std::unexpected(error_of(code));
    ::Sleep(attempt < 4 ? 0 : 1);
  }
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

void write_stderr_line(std::string_view line) {
  const HANDLE standard_error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (standard_error == nullptr || standard_error == INVALID_HANDLE_VALUE) return;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  write_all(standard_error, whole);
}

}  // namespace qel::platform
