// Only Windows code: path text and whole-file I/O through the wide API.
#include "common/platform/files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/platform/long_path.hpp"
#include "common/platform/text.hpp"
#include "common/platform/win32.hpp"

#include <aclapi.h>

namespace qel::platform {

using win32::as_utf16;
using win32::error_of;
using win32::Handle;
using win32::last_error;
using win32::to_wide;

std::string path_text(const std::filesystem::path& path) { return process::from_utf16_lossy(as_utf16(path.native())); }

std::string path_argument(const std::filesystem::path& path) { return path_text(path); }

std::filesystem::path long_path(const std::filesystem::path& path) {
  const std::u16string form = windows_long_form(as_utf16(path.native()));
  return std::filesystem::path(std::wstring(form.begin(), form.end()));
}

std::filesystem::path path_from_text(std::string_view value) {
  if (auto wide = to_wide(value)) return std::filesystem::path(std::move(*wide));
  // Not UTF-8: each invalid part becomes U+FFFD, as path_text would show it.
  return std::filesystem::path(*to_wide(text::utf8_lossy(value)));
}

std::optional<std::string> stored_name(const std::filesystem::path& path) {
  // The entry a lookup finds, whatever the case of the name asked for.
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(long_path(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(search);
  return unicode_path_text(std::filesystem::path(found.cFileName));
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.open()) return std::unexpected(last_error());
  if (!win32::write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) return std::unexpected(last_error());
  return file.close();
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Handle file(::CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

namespace {

// move_replacing moves `from` over `to`, replacing an existing `to`.
// MoveFileExW refuses with ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION
// while another thread or process has `to` open or is renaming over it at the
// same moment (POSIX rename has no such window); those refusals are retried
// for up to a second, after which the error is returned.
std::expected<void, std::error_code> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    DWORD extra_flags) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  const auto long_from = long_path(from);
  const auto long_to = long_path(to);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(long_from.c_str(), long_to.c_str(), MOVEFILE_REPLACE_EXISTING | extra_flags)) return {};
    const DWORD code = ::GetLastError();
    // A directory in the way is refused the same way, but for good.
    const DWORD target = ::GetFileAttributesW(long_to.c_str());
    const bool in_the_way = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool busy = (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && !in_the_way;
    if (!busy || Clock::now() >= give_up) return std::unexpected(error_of(code));
    ::Sleep(attempt < 4 ? 0 : 1);
  }
}

// Gives `to` the access control list of `from`, where both allow it; a file
// that keeps secrets must not come back readable by more users.
void copy_access_control(const std::filesystem::path& from, const std::filesystem::path& to) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(long_path(from).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (dacl != nullptr && ::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                        ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                        : UNPROTECTED_DACL_SECURITY_INFORMATION);
    // Best effort: on failure the file keeps the list it inherited from its
    // directory, as any new file there has; the replace itself succeeded.
    (void)::SetNamedSecurityInfoW(const_cast<wchar_t*>(long_path(to).c_str()), SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                                  nullptr);
  }
  ::LocalFree(descriptor);
}

}  // namespace

std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  return move_replacing(from, to, 0);
}

namespace {

// Opens the file `path` itself, never what a link or junction there leads
// to (FILE_FLAG_OPEN_REPARSE_POINT); a reparse point or a directory is
// refused.
std::expected<Handle, std::error_code> open_regular_no_follow(const std::filesystem::path& path, DWORD access,
                                                              DWORD disposition) {
  Handle file(::CreateFileW(long_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.open()) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  return file;
}

}  // namespace

// Writes the temporary file beside `entry` and moves it over `entry`; the
// new file takes the access control list of a regular file found there.
std::expected<void, std::error_code> replace_entry_no_follow(const std::filesystem::path& entry,
                                                             std::string_view temporary_name, std::string_view bytes) {
  const std::filesystem::path temporary = entry.parent_path() / path_from_text(temporary_name);
  std::error_code ignored;
  if (auto written = write_file(temporary, bytes); !written) {
    std::filesystem::remove(long_path(temporary), ignored);
    return written;
  }
  const auto status = std::filesystem::symlink_status(long_path(entry), ignored);
  if (std::filesystem::is_regular_file(status)) copy_access_control(entry, temporary);
  // Write-through: the rename is on the disk when the call returns.
  if (auto moved = move_replacing(temporary, entry, MOVEFILE_WRITE_THROUGH); !moved) {
    std::filesystem::remove(long_path(temporary), ignored);
    return moved;
  }
  return {};
}

std::expected<void, std::error_code> append_no_follow(const std::filesystem::path& path, std::string_view bytes) {
  auto file = open_regular_no_follow(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!file) return std::unexpected(file.error());
  if (!win32::write_all(file->get(), bytes)) return std::unexpected(last_error());
  return file->close();
}

std::expected<FileTail, std::error_code> read_tail_no_follow(const std::filesystem::path& path, std::size_t most) {
  const auto file = open_regular_no_follow(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) return std::unexpected(file.error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->get(), &size)) return std::unexpected(last_error());
  const auto total = static_cast<std::uint64_t>(size.QuadPart);
  FileTail tail;
  tail.whole = total <= most;
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(tail.whole ? 0 : total - most);
  if (!::SetFilePointerEx(file->get(), start, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
  tail.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total, most)));
  std::size_t got = 0;
  // A file that grows meanwhile gives the bytes up to its size when asked.
  while (got < tail.bytes.size()) {
    DWORD n = 0;
    const auto ask = static_cast<DWORD>(std::min<std::size_t>(tail.bytes.size() - got, 1U << 20));
    if (!::ReadFile(file->get(), tail.bytes.data() + got, ask, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) break;
    got += n;
  }
  tail.bytes.resize(got);
  return tail;
}

}  // namespace qel::platform
