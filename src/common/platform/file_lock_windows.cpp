// Only Windows code: file locks with LockFileEx.
#include "common/platform/file_lock.hpp"

#include "common/platform/long_path.hpp"
#include "common/platform/win32.hpp"

namespace qel::platform::detail {

// Each lock file is one open handle: open_lock_file makes it, try_lock asks once for the lock
// without waiting, and destroying the LockFileHandle ends it. After a false answer the handle
// stays open, so a caller can try again on it.
struct LockFile {
  win32::Handle handle;
};

void LockFileDeleter::operator()(LockFile* file) const {
  // Closing the handle releases its locks with it.
  delete file;
}

std::expected<LockFileHandle, std::error_code> open_lock_file(const std::filesystem::path& path) {
  win32::Handle handle(::CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.open()) return std::unexpected(win32::last_error());
  return LockFileHandle(new LockFile{std::move(handle)});
}

std::expected<bool, std::error_code> try_lock(LockFile& file, bool shared) {
  // The zeroed OVERLAPPED sets offset 0, and the length below is 1, so all holders contend for the
  // file's first byte. Windows lets a range beyond the end be locked, so an empty file will do.
  OVERLAPPED at{};
  const DWORD mode = shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK;
  if (::LockFileEx(file.handle.get(), mode | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return std::unexpected(win32::error_of(code));
}

}  // namespace qel::platform::detail
