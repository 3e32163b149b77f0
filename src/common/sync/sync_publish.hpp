#pragma once
// Where a sync report goes once its run is over: the host's observer
// (set_sync_observer in qel/sync_report.hpp) and the agent's journal.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "qel/sync_report.hpp"

namespace qel::detail {

// publish_sync_report tells the observer and, unless the run found sync
// off, appends the report to its agent's journal.  Never fails.
void publish_sync_report(const SyncReport& report);

// <home>/journal: one journal per agent.
[[nodiscard]] std::filesystem::path sync_journal_dir_in(const std::filesystem::path& home);

// <home>/journal/<id>.jsonl; `id` must be valid.  Joined, not made: the
// home is found as resolved_home_dir() finds it.
[[nodiscard]] std::filesystem::path sync_journal_path(std::string_view id);

// append_to_journal adds one line, keeping the last kSyncJournalRuns lines
// of the journal's last `tail_limit` bytes, which are all it reads.  It never
// writes through a link: one found at `journal` is replaced (with a warning).
// The error when the journal could not be written.
[[nodiscard]] std::expected<void, std::error_code> append_to_journal(
    const std::filesystem::path& journal, const SyncReport& report, std::size_t tail_limit = kSyncJournalTailBytes);

// read_journal_file: each line of the journal's last `tail_limit` bytes that
// reads as a report, oldest first; none when `journal` is a link.
[[nodiscard]] std::vector<SyncReport> read_journal_file(const std::filesystem::path& journal,
                                                        std::size_t tail_limit = kSyncJournalTailBytes);

}  // namespace qel::detail
