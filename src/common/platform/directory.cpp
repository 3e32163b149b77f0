// The removal of a tree, the same on every platform: built on the listing,
// deepest entries first, so that no path is ever handed to the C runtime.
#include "common/platform/directory.hpp"

namespace qel::platform {
namespace {

std::expected<std::uintmax_t, std::error_code> remove_below(const std::filesystem::path& dir) {
  auto entries = list_directory(dir);
  if (!entries) return std::unexpected(entries.error());
  std::uintmax_t removed = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.kind == EntryKind::directory) {
      auto below = remove_below(entry.path);
      if (!below) return below;
      removed += *below;
    }
    if (auto gone = remove_entry(entry.path, entry.kind); !gone) return std::unexpected(gone.error());
    ++removed;
  }
  return removed;
}

}  // namespace

std::expected<std::uintmax_t, std::error_code> remove_tree(const std::filesystem::path& path) {
  const auto kind = entry_kind(path);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return 0;
  std::uintmax_t removed = 0;
  if (**kind == EntryKind::directory) {
    auto below = remove_below(path);
    if (!below) return below;
    removed = *below;
  }
  if (auto gone = remove_entry(path, **kind); !gone) return std::unexpected(gone.error());
  return removed + 1;
}

}  // namespace qel::platform
