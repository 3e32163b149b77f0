// Only POSIX code: path text and whole-file I/O with open/read/write/fsync.
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/platform/text.hpp"

namespace qel::platform {
namespace {

// Reads whole files and writes them so that success means the bytes were flushed. write_file
// writes straight to its path; replace_file resolves links, writes a temporary file beside the
// target, renames it over the target and syncs the directory. The order matters: the new content
// must be on the disk before the target's name leads to it. Errors are taken from errno, so
// last_error must run before another call can change it.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

std::string path_argument(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path long_path(const std::filesystem::path& path) { return path; }

std::filesystem::path path_from_text(std::string_view value) { return std::filesystem::path(std::string(value)); }

std::optional<std::string> stored_name(const std::filesystem::path& path) {
  // Names are case-sensitive here: an entry is stored under the name that
  // finds it.
  struct stat found{};
  // lstat looks at the entry itself, so a link whose target is gone still has a stored name.
  if (::lstat(path.c_str(), &found) != 0) return std::nullopt;
  return unicode_path_text(path.filename());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before the close, which may set errno itself.
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
  }
  ::close(fd);
  return content;
}

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the failure the destructor would swallow.
  std::expected<void, std::error_code> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

// write may take only part of the bytes: if it takes 4 of 10, the loop goes on with the other 6.
// An interrupted call is repeated with nothing dropped.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates or truncates `path` and writes `bytes`, flushed to stable storage;
// with `old`, the file gets that file's mode and, where allowed, its owner.
std::expected<void, std::error_code> write_temporary(const std::filesystem::path& path, std::string_view bytes,
                                                     const struct stat* old) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(last_error());
  if (old != nullptr) {
    // The owner first: changing it may clear set-id bits that the mode then
    // puts back.  Only root may give a file away; others keep theirs.
    if (::fchown(file.get(), old->st_uid, old->st_gid) != 0 && errno != EPERM) return std::unexpected(last_error());
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640
    // becomes 0640. Unlike the mode given to open, this one is not cut by the umask. It is set
    // before the first byte is written, so the content never sits under the mode open gave.
    if (::fchmod(file.get(), old->st_mode & 07777) != 0) return std::unexpected(last_error());
  }
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return std::unexpected(last_error());
  // Closed by hand because a failure here must reach the caller before any rename.
  return file.close();
}

// Makes a rename in `dir` survive a power cut.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  // A bare name such as "a.txt" has an empty parent path, which stands for the current directory.
  Descriptor handle(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return std::unexpected(last_error());
  if (::fsync(handle.get()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_temporary(path, bytes, nullptr);
}

namespace {

// Opens `path` without following a link there; a FIFO does not block the
// open, and anything but a regular file is refused.
std::expected<int, std::error_code> open_regular_no_follow(const std::filesystem::path& path, int flags) {
  Descriptor file(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    // FreeBSD says EMLINK where Linux and macOS say ELOOP.
    if (errno == ELOOP || errno == EMLINK) {
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    return std::unexpected(last_error());
  }
  struct stat found {};
  if (::fstat(file.get(), &found) != 0) return std::unexpected(last_error());
  if (S_ISDIR(found.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(found.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return file.release();
}

}  // namespace

// Writes the temporary file beside `entry` and renames it over `entry`; the
// new file takes the mode and owner of a regular file found there.
std::expected<void, std::error_code> replace_entry_no_follow(const std::filesystem::path& entry,
                                                             std::string_view temporary_name, std::string_view bytes) {
  const std::filesystem::path dir = entry.parent_path();
  const std::filesystem::path temporary = dir / std::string(temporary_name);
  struct stat old {};
  const bool had_old = ::lstat(entry.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::error_code ignored;
  if (auto written = write_temporary(temporary, bytes, had_old ? &old : nullptr); !written) {
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  if (auto renamed = rename_replacing(temporary, entry); !renamed) {
    std::filesystem::remove(temporary, ignored);
    return renamed;
  }
  return sync_directory(dir);
}

std::expected<void, std::error_code> append_no_follow(const std::filesystem::path& path, std::string_view bytes) {
  const auto opened = open_regular_no_follow(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return std::unexpected(opened.error());
  Descriptor file(*opened);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  return file.close();
}

std::expected<FileTail, std::error_code> read_tail_no_follow(const std::filesystem::path& path, std::size_t most) {
  const auto opened = open_regular_no_follow(path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  const Descriptor file(*opened);
  struct stat found {};
  if (::fstat(file.get(), &found) != 0) return std::unexpected(last_error());
  const auto size = static_cast<std::uintmax_t>(found.st_size);
  FileTail tail;
  tail.whole = size <= most;
  off_t at = tail.whole ? 0 : static_cast<off_t>(size - most);
  tail.bytes.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(size, most)));
  std::size_t got = 0;
  // A file that grows meanwhile gives the bytes up to its size at the fstat.
  while (got < tail.bytes.size()) {
    const ssize_t n = ::pread(file.get(), tail.bytes.data() + got, tail.bytes.size() - got, at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    got += static_cast<std::size_t>(n);
    at += n;
  }
  tail.bytes.resize(got);
  return tail;
}

std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace qel::platform
