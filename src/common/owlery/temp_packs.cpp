/*
 * Deletes stale temporary packs from a store in one best-effort pass. It lists the pack directory,
 * takes the store lock, then judges each entry by name and write time. A failure ends the pass or
 * skips one entry without reaching the caller; only actual removals are reported.
 */
#include "common/owlery/temp_packs.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/git/limits.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

namespace qel::detail {

void remove_temp_packs_left_before(const std::filesystem::path& store, std::filesystem::file_time_type run_started) {
  namespace fs = std::filesystem;
  const fs::path packs = store / "objects" / "pack";
  const auto entries = platform::list_directory(packs);
  if (!entries) return;
  const auto lock = platform::FileLock::acquire(store_lock_path(), limits::kLocalStep);
  if (!lock) return;
  std::size_t removed = 0;
  std::uintmax_t bytes = 0;
  for (const platform::DirectoryEntry& entry : *entries) {
    const auto name = platform::unicode_path_text(entry.path.filename());
    if (!name || !(name->starts_with("tmp_pack_") || name->starts_with("tmp_idx_"))) continue;
    std::error_code error;
    const auto written = fs::last_write_time(platform::long_path(entry.path), error);
    // A file stamped exactly at the start is kept, as is one whose time cannot be read, such as an
    // entry gone since the listing.
    if (error || written >= run_started) continue;
    // Asked before the removal, since afterwards there is no file left to measure.
    const std::uintmax_t size = fs::file_size(platform::long_path(entry.path), error);
    if (error) continue;
    if (fs::remove(platform::long_path(entry.path), error)) {
      ++removed;
      bytes += size;
    }
  }
  if (removed == 0) return;
  // The shift rounds down to whole MiB: 1,572,864 bytes show as 1, fewer than 1,048,576 as 0.
  platform::write_diagnostic_line(DiagnosticKind::Repair,
                                  fmt::format("tracked: removed {} temporary pack file{} ({} MiB) that killed gits "
                                              "left in {}",
                                              removed, removed == 1 ? "" : "s", bytes >> 20, git_path_text(packs)));
}

}  // namespace qel::detail
