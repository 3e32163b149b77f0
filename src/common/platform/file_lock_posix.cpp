// Only POSIX code: file locks with flock(2).
#include "common/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qel::platform::detail {

struct LockFile {
  int fd = -1;
};

void LockFileDeleter::operator()(LockFile* file) const {
  // Closing the descriptor releases the flock lock with it.
  if (file->fd >= 0) ::close(file->fd);
  delete file;
}

std::expected<LockFileHandle, std::error_code> open_lock_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return LockFileHandle(new LockFile{fd});
}

std::expected<bool, std::error_code> try_lock(LockFile& file, bool shared) {
  // flock belongs to the open file description: another descriptor of the
  // same file, in this process or another, is refused while we hold it.
  while (::flock(file.fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return true;
}

}  // namespace qel::platform::detail
