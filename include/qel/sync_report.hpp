#pragma once
// What one sync of one agent did, for a host to show its user: whether it
// ran, what it put aside, which of the remote's changes the local side
// replaced, and what git said.  The outcome that steers the back-off is still
// kept in the sync settings (sync_settings.hpp); the report is told to an
// observer as it happens and kept in a small per-agent journal:
//
//   <home>/journal/<id>.jsonl   one JSON object per sync run, oldest first,
//                               the last kSyncJournalRuns runs
//
// Writing the journal may fail without failing anything (one warning).  A
// link at the journal's name is never written through.
//
// Implemented where the report is made and where it is asked for: in the
// sync floor, sync_report_json.cpp (the texts and the JSON line),
// sync_report_steps.cpp (failed_sync_steps), branch_clash.cpp
// (push_blocked_by) and sync_publish.cpp (the observer, the journal's
// writing); in the tracked floor, sync_now.cpp (the journal's reading and
// sync_agent_now_report).

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"

namespace qel {

// Why a sync ran or not.  Stored as "ran", "off", "failing", "backing-off".
enum class SyncRan { Ran, Off, Failing, BackingOff };

// A path the sync put aside in its stash entry: a changed tracked file, or a
// file git did not track.
struct StashedPath {
  std::string path;
  bool untracked = false;
  bool operator==(const StashedPath&) const = default;
};

// A path both sides changed since their common base, whose remote version
// the local side replaced (or removed: `removed`).  `git show
// <remote_commit>:<path>` gives the remote's version back.
// When the remote had deleted the path and the local side kept it,
// `remote_removed` is set: there is no remote version to show, and
// `remote_commit` is the remote's commit that lacks the path.
struct ReplacedPath {
  std::string path;
  std::string remote_commit;
  bool removed = false;
  bool remote_removed = false;
  bool operator==(const ReplacedPath&) const = default;
};

// One git step of the run: whether it worked, and git's own text (standard
// error, trimmed; the failure's explanation when it failed).  A step that its
// time limit ended has none of git's: its text is "timed out after <N> s".
struct SyncStep {
  static constexpr std::string_view kTimedOutPrefix = "timed out after ";
  bool ok = false;
  std::string git_text;
  // timed_out: the step failed because its time limit ran out.
  //   if (step.timed_out()) ...
  [[nodiscard]] bool timed_out() const { return !ok && git_text.starts_with(kTimedOutPrefix); }
  bool operator==(const SyncStep&) const = default;
};

struct SyncReport {
  std::string agent;
  std::string at;  // RFC 3339 UTC time the run started
  SyncRan ran = SyncRan::Off;
  std::string retry_after;  // BackingOff: the time the back-off ends
  // The stash entry made by this run (commit id; empty when nothing was
  // put aside) and its paths in byte order.
  std::string stash_commit;
  std::vector<StashedPath> stashed;
  // Filled only when the fetch brought remote commits this machine lacked.
  std::vector<ReplacedPath> replaced;
  std::optional<SyncStep> stash;  // putting stray files aside before the rebase
  // A sync on request puts what it stashed for its rebase back afterwards:
  // ok when the files are back in the worktree and the entry dropped; when
  // they could not go back cleanly, not ok with why, and the entry stays.
  // Absent when nothing was put back (always after a commit).
  std::optional<SyncStep> put_back;
  std::optional<SyncStep> fetch;
  std::optional<SyncStep> rebase;
  std::optional<SyncStep> push;  // the last push of the run
  int push_attempts = 0;         // more than 1 after pushes lost to other machines
  // The last push lost its race to another machine's push of this branch:
  // the remote is healthy, nothing was counted, and the next run tries again.
  bool push_race_lost = false;
  std::vector<std::string> pushed;  // ids of the commits the push sent, oldest first
  // A sync of every agent found the branch and the remote's the same after
  // its fetch (and rebase): nothing to push, and no push ran.
  bool in_sync = false;

  // ran, its push worked (or it was in sync), and no step before it failed
  // (failed_sync_steps).
  [[nodiscard]] bool succeeded() const;
  bool operator==(const SyncReport&) const = default;
};

// One failed step of a run: its name ("stash", "fetch", "rebase", "push")
// and what it said (a step of the report it came from, which must outlive it).
struct FailedSyncStep {
  std::string_view name;
  const SyncStep* step;
};

// failed_sync_steps gives the steps of a run that failed, in the order they
// ran.  A fetch that found no branch on the remote (the agent's first push
// makes it) is no failure when the push then worked.
//   for (const auto& failed : qel::failed_sync_steps(report)) show(failed.name, failed.step->git_text);
[[nodiscard]] std::vector<FailedSyncStep> failed_sync_steps(const SyncReport& report);

// sync_ran_text(SyncRan::BackingOff) == "backing-off"
[[nodiscard]] std::string_view sync_ran_text(SyncRan ran);

// push_blocked_by gives the remote branch that refused the run's push of
// a-<agent> by standing under its name ("a-vic/x": git keeps a-vic and
// a-vic/x as a file and a folder of one name, so a remote holds one or the
// other); nullopt when the push worked or failed otherwise.  Such a refusal
// is the agent's to settle: it starts no back-off.  Deleting that branch on
// the remote lets the next push through.
//   if (auto branch = qel::push_blocked_by(report)) show("delete " + *branch);
[[nodiscard]] std::optional<std::string> push_blocked_by(const SyncReport& report);

// stash_blocked_by gives the worktree files the run's stash could not
// remove after it had saved its entry (git: "failed to remove agent.log:
// Permission denied"): on Windows a file another program holds open, on
// POSIX one that its folder or its attributes protect.  git stops there:
// the entry (stash_commit) holds every path of `stashed`, the untracked
// files git had removed are only in the entry, and these files and the
// tracked changes are still in the worktree.  Empty when the stash worked
// or failed otherwise.
//   for (const auto& path : qel::stash_blocked_by(report)) show(path + " is in use");
[[nodiscard]] std::vector<std::string> stash_blocked_by(const SyncReport& report);

using SyncObserver = std::function<void(const SyncReport&)>;

// set_sync_observer installs the function told about every sync (after a
// commit or on request), on the syncing thread, once the run is over and
// while the agent's lock is still held.  An empty function removes it.
// Gives the one it replaces; once it has returned, the one replaced is not
// running on any other thread.  One call runs at a time.  The observer
// should not call into the library; if it does: on its own thread a call
// for the same agent runs at once (the agent's lock is that thread's), and
// its sync tells the observer again, nested; from another thread, one for
// the same agent gets Busy once its wait for the lock is over, and one whose
// sync reports waits for the observer to return (an observer that waits for
// such a thread never returns).
//   qel::set_sync_observer([](const qel::SyncReport& r) { show(r); });
SyncObserver set_sync_observer(SyncObserver observer);

// The journal keeps this many runs per agent, and never more than its last
// kSyncJournalTailBytes: only those are read, and a longer journal is cut
// to its newest whole lines there.
inline constexpr std::size_t kSyncJournalRuns = 200;
inline constexpr std::size_t kSyncJournalTailBytes = std::size_t{4} << 20;

// sync_report_json / sync_report_from_json: one journal line's object
// (without the newline) and back; nullopt for text that is not one.
[[nodiscard]] std::string sync_report_json(const SyncReport& report);
[[nodiscard]] std::optional<SyncReport> sync_report_from_json(std::string_view line);

// read_sync_journal gives agent `id`'s journal, oldest run first; a missing
// journal gives none, a line that cannot be read (a torn last write) is
// skipped.  Errors: InvalidId.
//   for (const auto& r : *qel::read_sync_journal("quill")) show(r);
[[nodiscard]] std::expected<std::vector<SyncReport>, TrackedError> read_sync_journal(std::string_view id);

// latest_sync_failure gives the newest run kept in any agent's journal that
// ran and failed: git's own words for the short reason the sync settings
// keep ("remote-404", "timeout").  nullopt when no journal holds one.  Reads
// only: creates nothing, not even a missing home.
//   if (auto failed = qel::latest_sync_failure()) show(failed->push->git_text);
[[nodiscard]] std::optional<SyncReport> latest_sync_failure();

// sync_agent_now_report runs sync_agent_now (sync.hpp) and gives the run's
// report; a sync that did not run gives a report saying why.  Errors as
// sync_agent_now's.
//   auto report = qel::sync_agent_now_report("quill", /*ignore_backoff=*/false);
[[nodiscard]] std::expected<SyncReport, TrackedError> sync_agent_now_report(std::string_view id,
                                                                           bool ignore_backoff);

}  // namespace qel
