#pragma once
// The lines `qel commit` and `qel sync now` print after their own to tell
// what the sync did: files put aside, remote versions replaced, a failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sync_report.hpp"
#include "qel/sync_settings.hpp"

namespace qel::cli {

// What the lines cover beyond the stash and the replaced files.
enum class ReportOutcome {
  Told,   // the run's outcome too: a failure or a run that did not start
  Shown,  // the caller shows the outcome itself
};

// sync_report_lines: one line per fact, each with the command that acts on
// it; none for a sync that is off.  `state_after`, the sync state once the
// run was recorded, picks the next step after a failure: a run that found
// the remote missing has switched the sync to failing.
[[nodiscard]] std::vector<std::string> sync_report_lines(const SyncReport& report, ReportOutcome outcome,
                                                         SyncState state_after = SyncState::Enabled);

// blocked_push_text: for a run whose push a remote branch under the agent's
// branch name refused (push_blocked_by), what happened and the command that
// deletes that branch; nullopt for any other run.
[[nodiscard]] std::optional<std::string> blocked_push_text(const SyncReport& report);

// stash_blocked_text: for a run whose stash saved its entry but could not
// remove files from the worktree (stash_blocked_by), the rest of a line
// that starts with "sync " or "sync of <id> ": "failed: ..." or "pushed,
// but ...", naming the files, why, and the command to run once they are
// closed; nullopt for any other run.
[[nodiscard]] std::optional<std::string> stash_blocked_text(const SyncReport& report);

// short_git_reason: the line of git's text that says what went wrong (its
// first "fatal:", "error:" or "remote:" line, else its first line).
[[nodiscard]] std::string short_git_reason(std::string_view git_text);

// failed_sync_step: the step whose failure ended a failed run (the rebase
// when the push after it failed too, else the push); nullopt when none ran.
[[nodiscard]] const std::optional<SyncStep>& failed_sync_step(const SyncReport& report);

// short_sync_reason: the failure reason the sync settings keep, as a user
// reads it: "remote-404" says the remote was not found, "nonzero: <git's
// text>" becomes git's line that says what went wrong.
//   short_sync_reason("remote-404") == "the remote repository was not found"
[[nodiscard]] std::string short_sync_reason(std::string_view stored_reason);

// remote_not_found_words: when the stored reason is "remote-404", which keeps
// none of git's words, git's line from the newest failed run in the
// journals ("remote: Repository not found."); nullopt otherwise.
[[nodiscard]] std::optional<std::string> remote_not_found_words(std::string_view stored_reason);

// failed_steps_text: each failed step of a run with git's line for it,
// "stash failed: error: ...; rebase failed: error: ..."; empty when none.
[[nodiscard]] std::string failed_steps_text(const SyncReport& report);

// pushed_despite_failed_steps: the push went through, but a step before it
// failed (the stash or the rebase, say, on a full disk).
[[nodiscard]] bool pushed_despite_failed_steps(const SyncReport& report);

// local_steps_next: what to do after such a run ("free disk space or fix the
// worktree (git -C <dir> status), then: qel sync now <id>").
[[nodiscard]] std::string local_steps_next(const SyncReport& report);

// sync_log_line: one journal entry on one line.
[[nodiscard]] std::string sync_log_line(const SyncReport& report);

}  // namespace qel::cli
