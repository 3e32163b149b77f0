#pragma once
// Paths as text and whole-file I/O.  files.cpp holds what is the same
// everywhere; files_posix.cpp and files_windows.cpp the rest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

// path_text gives a path as UTF-8 in the platform's native display form
// (separators unchanged); parts that are not Unicode become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// path_from_text builds a path from UTF-8 text.
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

// path_argument gives a path as an argument for a child process: POSIX its
// bytes unchanged (a name that is not UTF-8 stays that name); Windows
// path_text, as arguments are UTF-16 there.
[[nodiscard]] std::string path_argument(const std::filesystem::path& path);

// unicode_path_text gives the path as UTF-8 when it converts without loss,
// nullopt when some part is not valid Unicode.
[[nodiscard]] std::optional<std::string> unicode_path_text(const std::filesystem::path& path);

// stored_name gives the last component of `path` as its directory keeps it:
// where names ignore case (Windows) the entry "Quill" for "quill"; nullopt
// when there is no such entry or its name is not Unicode.
[[nodiscard]] std::optional<std::string> stored_name(const std::filesystem::path& path);

// exists_following_links: the path's metadata, following links, can be read.
[[nodiscard]] bool exists_following_links(const std::filesystem::path& path);

// same_entry: both paths exist and name one file or directory (compared by
// identity, so case, separators and links do not matter).
[[nodiscard]] bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// empty_or_missing: nothing is at `path`, or an empty directory.
[[nodiscard]] bool empty_or_missing(const std::filesystem::path& path);

// bytes_under gives the size of the file `path` names, or the sum of the
// regular files beneath it when it is a directory; links are not followed
// and what cannot be read counts 0.
[[nodiscard]] std::uintmax_t bytes_under(const std::filesystem::path& path);

// FileTally: the regular files under a path, and their bytes.
struct FileTally {
  std::uintmax_t bytes = 0;
  std::uintmax_t files = 0;
};

// tally_under counts as bytes_under does, the files as well.
//   tally_under(dir_with_two_files).files == 2
[[nodiscard]] FileTally tally_under(const std::filesystem::path& path);

// write_file creates or truncates `path` and writes `bytes`, flushed to
// stable storage before it returns success.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view bytes);
// read_file reads the whole file as bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// rename_replacing renames `from` over `to`, replacing an existing file in
// one step.  (Windows retries for up to a second while another thread or
// process holds `to` open or renames over it.)
[[nodiscard]] std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                                    const std::filesystem::path& to);

// replace_file replaces the content of the file `target` names with `bytes`
// so that a crash leaves the old content or the new, never a torn file: the
// bytes go to a file named `temporary_name` beside it, flushed to stable
// storage, which is then renamed over it.  A symbolic link is followed, and
// the file it leads to is replaced, not the link.  The new file keeps the old
// one's permission bits, and its owner where this process may set it (POSIX),
// or its access control list (Windows).  The rename itself is made durable
// (POSIX: the directory is synced; Windows: MOVEFILE_WRITE_THROUGH).  On
// failure the temporary file is removed and the target is untouched.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                                std::string_view temporary_name,
                                                                std::string_view bytes);

// The journal-style primitives below never follow a link at `path`: a link
// there is refused with std::errc::too_many_symbolic_link_levels (POSIX:
// O_NOFOLLOW; Windows: FILE_FLAG_OPEN_REPARSE_POINT and a reparse-point
// check), so that what they write or read is the file of that name itself.

// append_no_follow appends `bytes` to the file `path`, creating it when
// missing.
[[nodiscard]] std::expected<void, std::error_code> append_no_follow(const std::filesystem::path& path,
                                                                    std::string_view bytes);

// The last bytes of a file, and whether they are all of it.
struct FileTail {
  std::string bytes;
  bool whole = true;
};
// read_tail_no_follow reads at most `most` bytes from the end of the file
// `path`: memory stays bounded whatever the file's size.
[[nodiscard]] std::expected<FileTail, std::error_code> read_tail_no_follow(const std::filesystem::path& path,
                                                                           std::size_t most);

// replace_entry_no_follow is replace_file for the directory entry `target`
// itself: a link there is replaced by the new file, and the file it led to
// is left as it was.
[[nodiscard]] std::expected<void, std::error_code> replace_entry_no_follow(const std::filesystem::path& target,
                                                                           std::string_view temporary_name,
                                                                           std::string_view bytes);

// resolve_links follows `path` while it is a symbolic link (relative links
// against the link's directory), up to 40 links; the path itself when it is
// none or does not exist.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> resolve_links(std::filesystem::path path);

}  // namespace qel::platform
