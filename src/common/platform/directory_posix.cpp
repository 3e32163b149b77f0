// Only POSIX code: listing with std::filesystem, whose iterator takes paths
// of any length here, and removal with remove()/rmdir() semantics.
#include "common/platform/directory.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qel::platform {
namespace {

// Classifies, stamps, lists and removes directory entries, looking at a symbolic link itself and
// not at what it leads to. entry_kind and list_directory both pass a file type read without
// following links through kind_of, so a link to a directory comes out as a link, and a caller that
// descends into directories does not walk through it. No state is kept between calls.
EntryKind kind_of(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::regular:
      return EntryKind::regular;
    case std::filesystem::file_type::directory:
      return EntryKind::directory;
    case std::filesystem::file_type::symlink:
      return EntryKind::link;
    default:
      return EntryKind::other;
  }
}

}  // namespace

std::expected<std::optional<EntryKind>, std::error_code> entry_kind(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  // Tested before the error, since a missing path may set that too and must come back as nullopt.
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error) return std::unexpected(error);
  return kind_of(status.type());
}

std::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path) {
  struct stat found{};
  if (::lstat(path.c_str(), &found) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The status change time also moves on a chmod, which leaves size and content alone. 2 s and 5
  // ns give 2'000'000'005.
  return FileStamp{.size = static_cast<std::uintmax_t>(found.st_size),
                   .changed = static_cast<std::int64_t>(found.st_ctim.tv_sec) * 1'000'000'000 + found.st_ctim.tv_nsec};
}

std::expected<std::vector<DirectoryEntry>, std::error_code> list_directory(const std::filesystem::path& path) {
  std::vector<DirectoryEntry> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator it(path, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    std::error_code unknown;
    const auto status = it->symlink_status(unknown);
    // Gone since the directory was read: removed by someone else meanwhile.
    if (status.type() == std::filesystem::file_type::not_found) continue;
    if (unknown) return std::unexpected(unknown);
    entries.push_back({path / it->path().filename(), kind_of(status.type())});
  }
  // A failed increment also ends the loop, so a partial listing must not pass for a complete one.
  if (error) return std::unexpected(error);
  return entries;
}

std::expected<void, std::error_code> remove_entry(const std::filesystem::path& path, EntryKind /*kind*/) {
  // remove() unlinks a link itself, and rmdir()s a directory.
  std::error_code error;
  // A path that is already gone sets no error and counts as removed.
  std::filesystem::remove(path, error);
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace qel::platform
