/*
 * Tells whether worktree records need a prune by comparing two modification times, the agents
 * directory's and a marker file's in the store. The caller reads agents_dir_time before its prune
 * or add and hands that earlier time to note_worktree_records_checked afterwards, so a change made
 * in between still shows as a difference.
 */
#include "common/tracked/worktree_records.hpp"

#include <system_error>

#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

namespace qel::detail {
namespace {

namespace fs = std::filesystem;

thread_local bool records_checked_here = false;

fs::path seen_marker(const fs::path& store) { return store / "qel-agents-seen"; }

std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code error;
  const auto time = fs::last_write_time(platform::long_path(path), error);
  if (error) return std::nullopt;
  return time;
}

}  // namespace

std::optional<fs::file_time_type> agents_dir_time(const fs::path& store) {
  return modified(store.parent_path() / "agents");
}

RecordsCheckedHere::RecordsCheckedHere() : outermost_(!records_checked_here) { records_checked_here = true; }

// With nested guards only the one that found the flag unset clears it, so an inner guard's end
// leaves the outer one in force.
RecordsCheckedHere::~RecordsCheckedHere() {
  if (outermost_) records_checked_here = false;
}

bool worktree_records_may_be_stale(const fs::path& store) {
  if (records_checked_here) return false;
  const auto agents = agents_dir_time(store);
  if (!agents) return true;  // no agents directory: whatever record there is has lost its worktree
  const auto seen = modified(seen_marker(store));
  return !seen || *seen != *agents;
}

void note_worktree_records_checked(const fs::path& store, fs::file_time_type seen) {
  const fs::path marker = seen_marker(store);
  std::error_code error;
  if (!fs::exists(platform::long_path(marker), error) && !platform::write_file(marker, "")) return;
  // Set last, since creating the marker stamps it with the current time, which would not equal the
  // directory's.
  fs::last_write_time(platform::long_path(marker), seen, error);
}

bool has_worktree_record(const fs::path& store, std::string_view id) {
  return platform::exists_following_links(store / "worktrees" / platform::path_from_text(id));
}

}  // namespace qel::detail
