#pragma once
// Only for the *_windows.cpp files of this folder: windows.h, the one
// conversion of GetLastError() to std::error_code, an owned kernel handle and
// UTF-8 to UTF-16 for the wide API.

#ifndef NOMINMAX
#define NOMINMAX  // std::min and numeric_limits::max, not the macros
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/platform/command_line.hpp"

namespace qel::platform::win32 {

inline std::error_code error_of(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
inline std::error_code last_error() { return error_of(::GetLastError()); }

// Owns one kernel handle.  Both null and INVALID_HANDLE_VALUE mean "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }
  // Closes now, reporting the failure that the destructor would swallow.
  std::expected<void, std::error_code> close() {
    const HANDLE handle = std::exchange(handle_, nullptr);
    if (handle != nullptr && !::CloseHandle(handle)) return std::unexpected(last_error());
    return {};
  }
  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool open() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// wchar_t is a UTF-16 code unit on Windows; the copies keep the types apart.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
inline std::u16string as_utf16(std::wstring_view wide) { return {wide.begin(), wide.end()}; }

inline std::expected<std::wstring, std::error_code> to_wide(std::string_view utf8) {
  auto converted = process::to_utf16(utf8);
  if (!converted) return std::unexpected(converted.error());
  return std::wstring(converted->begin(), converted->end());
}

// Writes all of `bytes`, in pieces a DWORD can count.
inline bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), piece, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace qel::platform::win32
