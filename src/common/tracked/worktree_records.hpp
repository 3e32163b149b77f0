#pragma once
// Whether the store may hold a record of a worktree whose directory is gone,
// told without walking the records.  Every agent worktree lies in
// <tracked>/agents, and a directory made or removed there changes that
// directory's modification time.  The time seen when no record was stale (a
// prune had just run, or an add of ours went onto such a store) is kept as
// the modification time of <store>/qel-agents-seen: two metadata reads then
// tell whether a prune has anything to do.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qel::detail {

// agents_dir_time gives the modification time of the store's agents
// directory; nullopt when there is none or it cannot be read.
[[nodiscard]] std::optional<std::filesystem::file_time_type> agents_dir_time(const std::filesystem::path& store);

// worktree_records_may_be_stale: the agents directory changed, or nothing
// was noted yet, since the last note_worktree_records_checked.  Always false
// on a thread with a RecordsCheckedHere.
[[nodiscard]] bool worktree_records_may_be_stale(const std::filesystem::path& store);

// note_worktree_records_checked notes `seen`, the agents directory's time
// read before the store was known to hold no stale record.  Best effort: a
// note that cannot be written costs a prune at the next request.
void note_worktree_records_checked(const std::filesystem::path& store, std::filesystem::file_time_type seen);

// RecordsCheckedHere: while one lives on a thread, that thread takes the
// store's records for clean.  For the threads of one import, whose opening
// checked them: their adds change the agents directory side by side, so the
// directory's time is never the noted one for long, and each would prune
// for nothing.
class RecordsCheckedHere {
 public:
  RecordsCheckedHere();
  ~RecordsCheckedHere();
  RecordsCheckedHere(const RecordsCheckedHere&) = delete;
  RecordsCheckedHere& operator=(const RecordsCheckedHere&) = delete;

 private:
  bool outermost_;
};

// has_worktree_record: the store keeps a record named `id`, the name git
// gives the record of <tracked>/agents/<id>.
[[nodiscard]] bool has_worktree_record(const std::filesystem::path& store, std::string_view id);

}  // namespace qel::detail
