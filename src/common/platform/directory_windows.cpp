// Only Windows code: listing with FindFirstFileExW and removal with
// DeleteFileW / RemoveDirectoryW, all on the long form of the path.
#include "common/platform/directory.hpp"

#include <string_view>

#include "common/platform/long_path.hpp"
#include "common/platform/win32.hpp"

namespace qel::platform {
namespace {

using win32::error_of;
using win32::last_error;

EntryKind kind_of(DWORD attributes) {
  // Checked first: a link to a directory carries the directory bit too.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::regular;
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

class Search {
 public:
  explicit Search(HANDLE handle) : handle_(handle) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::expected<std::optional<EntryKind>, std::error_code> entry_kind(const std::filesystem::path& path) {
  // GetFileAttributesW reports a link's own attributes, not its target's.
  const DWORD attributes = ::GetFileAttributesW(long_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (is_missing(code)) return std::nullopt;
    return std::unexpected(error_of(code));
  }
  return kind_of(attributes);
}

std::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA found{};
  if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &found)) {
    return std::unexpected(last_error());
  }
  return FileStamp{
      .size = (static_cast<std::uintmax_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
      .changed = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                           found.ftLastWriteTime.dwLowDateTime)};
}

std::expected<std::vector<DirectoryEntry>, std::error_code> list_directory(const std::filesystem::path& path) {
  const std::filesystem::path pattern = long_path(path) / L"*";
  WIN32_FIND_DATAW found{};
  const Search search(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
  std::vector<DirectoryEntry> entries;
  if (search.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // No entry at all, not even ".": the root of an empty drive.  Checked,
    // so that a file in place of the directory is never an empty listing.
    if (code == ERROR_FILE_NOT_FOUND) {
      if (const auto kind = entry_kind(path); kind && *kind && **kind != EntryKind::regular) return entries;
    }
    return std::unexpected(error_of(code));
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({path / found.cFileName, kind_of(found.dwFileAttributes)});
  } while (::FindNextFileW(search.get(), &found));
  if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) return std::unexpected(error_of(code));
  return entries;
}

std::expected<void, std::error_code> remove_entry(const std::filesystem::path& path, EntryKind kind) {
  const std::filesystem::path target = long_path(path);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  // A link to a directory is removed as a directory: the link, never its target.
  const bool as_directory = kind == EntryKind::directory ||
                            (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  const auto remove = [&] {
    return as_directory ? ::RemoveDirectoryW(target.c_str()) : ::DeleteFileW(target.c_str());
  };
  if (remove()) return {};
  DWORD code = ::GetLastError();
  // Git writes its objects read-only, and DeleteFileW refuses those.
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(target.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    if (remove()) return {};
    code = ::GetLastError();
  }
  return std::unexpected(error_of(code));
}

}  // namespace qel::platform
