#pragma once
// Where a sync report goes once its run is over: the host's observer
// (set_sync_observer in qel/sync_report.hpp) and the agent's journal.

#include <filesystem>
#include <string_view>

#include "qel/sync_report.hpp"

namespace qel {

// publish_sync_report tells the observer and, unless the run found sync
// off, appends the report to its agent's journal.  Never fails.
void publish_sync_report(const SyncReport& report);

// <home>/journal: one journal per agent.
[[nodiscard]] std::filesystem::path sync_journal_dir_in(const std::filesystem::path& home);

// <home>/journal/<id>.jsonl; `id` must be valid.  Joined, not made: the
// home is found as resolved_home_dir() finds it.
[[nodiscard]] std::filesystem::path sync_journal_path(std::string_view id);

// append_to_journal adds one line, keeping the last kSyncJournalRuns lines;
// false when the journal could not be written.
bool append_to_journal(const std::filesystem::path& journal, const SyncReport& report);

// read_journal_file: each line that reads as a report, oldest first.
[[nodiscard]] std::vector<SyncReport> read_journal_file(const std::filesystem::path& journal);

}  // namespace qel
