#pragma once
// An advisory lock on a file, exclusive or shared, across threads and
// processes.
// POSIX: flock(2) on a descriptor of our own; Windows: LockFileEx on a handle
// of our own.  Either way the OS releases the lock when its holder dies, so a
// killed process never leaves a lock behind.  file_lock.cpp holds the waiting
// and the re-entrancy; file_lock_posix.cpp and file_lock_windows.cpp the rest.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace qel::platform {

class FileLock {
 public:
  // acquire locks `path` (created when missing, never removed), waiting at
  // most `wait` for another holder to let go.  A thread that already holds
  // the lock gets it again at once; the lock is released when the last of
  // its FileLocks goes.  Errors: std::errc::timed_out when the wait ran out,
  // or the OS error when the file cannot be opened or locked.
  //   auto lock = FileLock::acquire(home / "settings.json.lock", 10s);
  [[nodiscard]] static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                                        std::chrono::milliseconds wait);
  // acquire_shared is acquire for one of several holders at once: it waits
  // only for an exclusive holder, and an exclusive request waits for every
  // shared one.  A thread that holds the lock, either way, gets what it has;
  // a thread that holds it shared and asks for it exclusive gets
  // std::errc::resource_deadlock_would_occur (it would wait for itself).
  //   auto lock = FileLock::acquire_shared(home / "locks" / "store.lock", 16s);
  [[nodiscard]] static std::expected<FileLock, std::error_code> acquire_shared(const std::filesystem::path& path,
                                                                               std::chrono::milliseconds wait);

  // held_by_this_thread lists the lock files this thread holds now.
  [[nodiscard]] static std::vector<std::filesystem::path> held_by_this_thread();

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  struct Held;

 private:
  explicit FileLock(std::shared_ptr<Held> held);
  static std::expected<FileLock, std::error_code> take(const std::filesystem::path& path,
                                                       std::chrono::milliseconds wait, bool shared);
  std::shared_ptr<Held> held_;
};

namespace detail {

// The platform's part: one open lock file and a non-blocking attempt at it.
struct LockFile;
struct LockFileDeleter {
  void operator()(LockFile* file) const;  // unlocks and closes
};
using LockFileHandle = std::unique_ptr<LockFile, LockFileDeleter>;

[[nodiscard]] std::expected<LockFileHandle, std::error_code> open_lock_file(const std::filesystem::path& path);
// try_lock: true when the lock was taken, false when another holder has it
// (an exclusive one, when `shared`).
[[nodiscard]] std::expected<bool, std::error_code> try_lock(LockFile& file, bool shared);

}  // namespace detail
}  // namespace qel::platform
