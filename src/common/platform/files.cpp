// The file helpers that are the same on every platform.
#include "common/platform/files.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/long_path.hpp"

namespace qel::platform {

// Answers questions about paths, totals file sizes and replaces files through the platform's
// primitives. The yes/no and counting helpers turn errors into a plain answer, while replace_file
// and resolve_links hand them back. tally_below adds a whole tree into the one FileTally that
// tally_under passes down.
bool exists_following_links(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(long_path(path), error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  return std::filesystem::equivalent(long_path(a), long_path(b), error) && !error;
}

bool empty_or_missing(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // What cannot be read counts as missing, and links are followed.
  const auto status = fs::status(long_path(path), error);
  if (error || !fs::exists(status)) return true;
  if (fs::is_directory(status)) {
    const auto entries = list_directory(path);
    // A directory that exists but cannot be listed gives false, as it may hold something.
    return entries && entries->empty();
  }
  const auto size = fs::file_size(long_path(path), error);
  // A file of zero bytes counts as empty too.
  return !error && size == 0;
}

namespace {

// A directory that cannot be listed counts 0, as a file that cannot be read.
void tally_below(const std::filesystem::path& dir, FileTally& tally) {
  const auto entries = list_directory(dir);
  if (!entries) return;
  for (const DirectoryEntry& entry : *entries) {
    // Links match neither branch, so the walk cannot loop through one.
    if (entry.kind == EntryKind::directory) {
      tally_below(entry.path, tally);
    } else if (entry.kind == EntryKind::regular) {
      std::error_code error;
      const auto size = std::filesystem::file_size(long_path(entry.path), error);
      if (!error) tally.bytes += size;
      // Counted even when its size is unreadable: files of 10, 20 and unknown bytes give 30 bytes,
      // 3 files.
      ++tally.files;
    }
  }
}

}  // namespace

std::uintmax_t bytes_under(const std::filesystem::path& path) { return tally_under(path).bytes; }

FileTally tally_under(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::symlink_status(long_path(path), error);
  if (error) return {};
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(long_path(path), error);
    // A failed file_size returns the largest uintmax_t, which must not pass for a size.
    return {.bytes = error ? 0 : size, .files = 1};
  }
  if (!fs::is_directory(status)) return {};
  FileTally tally;
  tally_below(path, tally);
  return tally;
}

std::optional<std::string> unicode_path_text(const std::filesystem::path& path) {
  std::string shown = path_text(path);
  // A part that is not Unicode became U+FFFD in the text, so converting back gives a different
  // path.
  if (path_from_text(shown).native() != path.native()) return std::nullopt;
  return shown;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view temporary_name,
                                                  std::string_view bytes) {
  const auto resolved = resolve_links(target);
  if (!resolved) return std::unexpected(resolved.error());
  // Given the resolved path, this puts the temporary file beside the real file, because a rename
  // cannot cross filesystems and the link may lie on another one.
  return replace_entry_no_follow(*resolved, temporary_name, bytes);
}

std::expected<std::filesystem::path, std::error_code> resolve_links(std::filesystem::path path) {
  // The bound ends a cycle, such as two links that name each other.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    const auto link = std::filesystem::read_symlink(long_path(path), error);
    if (error) return std::unexpected(error);
    // A link /a/b that holds c/d leads to /a/c/d.
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace qel::platform
