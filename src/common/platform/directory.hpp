#pragma once
// Listing and removing directories through the OS's own calls on the long
// form of a path.  std::filesystem's directory iterators and remove_all go
// through the C runtime under mingw-w64, whose search pattern is built in a
// MAX_PATH buffer: past 260 characters they fail even on the long form.
// directory.cpp holds the removal, the same everywhere; directory_posix.cpp
// and directory_windows.cpp the listing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace qel::platform {

// What an entry is, its links not followed.  A Windows reparse point (a
// symbolic link, a junction) is a link.
enum class EntryKind { regular, directory, link, other };

struct DirectoryEntry {
  std::filesystem::path path;  // the directory as the caller gave it, joined with the name
  EntryKind kind;
};

// entry_kind gives what is at `path`, links not followed; nullopt when
// nothing is there.
[[nodiscard]] std::expected<std::optional<EntryKind>, std::error_code> entry_kind(const std::filesystem::path& path);

// FileStamp: what tells that a file's content changed, read without reading
// the content: its size and its last change time, at the file system's
// resolution (POSIX: st_ctim, which every write moves and no program can set
// back; Windows: the last write time, in 100 ns).
struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t changed = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// file_stamp reads the stamp of the file `path` names, links not followed.
[[nodiscard]] std::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path);

// list_directory gives the entries of the directory `path` names, without
// "." and "..", in no particular order.  A link is reported as a link and
// never followed; `path` itself may be one.  An error when it cannot be
// listed: missing, a file, no access.
//   list_directory("home/tracked") -> {{"home/tracked/agents", EntryKind::directory}, ...}
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, std::error_code> list_directory(
    const std::filesystem::path& path);

// remove_tree removes what `path` names: a file, a link (the link itself,
// never what it leads to) or a directory with everything beneath it, and
// gives the number of entries removed.  Nothing there is not an error (0).
// The first error stops it and is given back; what was removed by then
// stays removed.
//   remove_tree("home/tracked/.git") -> 12
[[nodiscard]] std::expected<std::uintmax_t, std::error_code> remove_tree(const std::filesystem::path& path);

// remove_entry removes one file, link or empty directory of the given kind.
[[nodiscard]] std::expected<void, std::error_code> remove_entry(const std::filesystem::path& path, EntryKind kind);

}  // namespace qel::platform
