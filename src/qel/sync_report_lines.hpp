#pragma once
// The lines `qel commit` and `qel sync now` print after their own to tell
// what the sync did: files put aside, remote versions replaced, a failure.

#include <string>
#include <vector>

#include "qel/sync_report.hpp"

namespace qel::cli {

// What the lines cover beyond the stash and the replaced files.
enum class ReportOutcome {
  Told,   // the run's outcome too: a failure or a run that did not start
  Shown,  // the caller shows the outcome itself
};

// sync_report_lines: one line per fact, each with the command that acts on
// it; none for a sync that is off.
[[nodiscard]] std::vector<std::string> sync_report_lines(const SyncReport& report, ReportOutcome outcome);

// short_git_reason: the line of git's text that says what went wrong (its
// first "fatal:", "error:" or "remote:" line, else its first line).
[[nodiscard]] std::string short_git_reason(std::string_view git_text);

// sync_log_line: one journal entry on one line.
[[nodiscard]] std::string sync_log_line(const SyncReport& report);

}  // namespace qel::cli
