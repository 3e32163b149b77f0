#include "common/tracked/sync_now.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/sync_publish.hpp"
#include "common/sync/sync_run.hpp"
#include "common/sync/wiring.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/stash_put_back.hpp"
#include "common/tracked/worktree.hpp"

namespace qel {

using detail::agent_worktree_or_error;
using detail::is_agent_id;
using detail::publish_sync_report;
using detail::read_journal_file;
using detail::sync_branch_on_request_report;
using detail::sync_journal_dir_in;
using detail::sync_journal_path;
using detail::wire_origin;

namespace {

SyncReport not_run(std::string_view id, SyncRan why, std::string retry_after = {}) {
  SyncReport report;
  report.agent = std::string(id);
  report.at = platform::now_rfc3339();
  report.ran = why;
  report.retry_after = std::move(retry_after);
  publish_sync_report(report);
  return report;
}

}  // namespace

std::expected<SyncReport, TrackedError> sync_agent_now_report(std::string_view id, bool ignore_backoff) {
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return std::unexpected(lock.error());
  const auto found = agent_worktree_or_error(id);
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path& worktree = *found;

  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled) {
    return not_run(id, settings.state == SyncState::Failing ? SyncRan::Failing : SyncRan::Off);
  }
  // A worktree made while sync was off has no origin yet: a commit would
  // wire it on the way, and so does this.
  wire_origin(worktree);
  if (!ignore_backoff && settings.retry_pending(platform::now_rfc3339())) {
    return not_run(id, SyncRan::BackingOff, settings.next_retry_after_ts.value_or(""));
  }
  // Asked for by a user or a timer: the agent's files stay where they are
  // unless a rebase needs them out of the way, and then go back.
  const std::string agent(id);
  return sync_branch_on_request_report(agent_branch(id), worktree,
                                       [&agent](const std::filesystem::path& dir, const SyncReport& report) {
                                         return detail::put_back_sync_stash(agent, dir, report);
                                       });
}

std::expected<SyncStart, TrackedError> sync_agent_now(std::string_view id, bool ignore_backoff) {
  const auto report = sync_agent_now_report(id, ignore_backoff);
  if (!report) return std::unexpected(report.error());
  switch (report->ran) {
    // Ran says that a sync took place, not that it succeeded; the report tells that.
    case SyncRan::Ran:
      return SyncStart::Ran;
    case SyncRan::BackingOff:
      return SyncStart::BackingOff;
    case SyncRan::Off:
    case SyncRan::Failing:
      break;
  }
  return SyncStart::NotEnabled;
}

std::expected<std::vector<SyncReport>, TrackedError> read_sync_journal(std::string_view id) {
  // The id becomes part of the journal's path, so it is checked first.
  if (!is_agent_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  return read_journal_file(sync_journal_path(id));
}

std::optional<SyncReport> latest_sync_failure() {
  namespace fs = std::filesystem;
  struct Journal {
    std::string modified;  // timestamp text
    fs::path path;
  };
  std::vector<Journal> journals;
  const auto entries = platform::list_directory(sync_journal_dir_in(resolved_home_dir()));
  for (const platform::DirectoryEntry& entry : entries.value_or(std::vector<platform::DirectoryEntry>{})) {
    if (entry.path.extension() != ".jsonl") continue;
    std::error_code unreadable;
    const auto modified = fs::last_write_time(platform::long_path(entry.path), unreadable);
    if (unreadable) continue;
    journals.push_back({platform::format_rfc3339(std::chrono::file_clock::to_sys(modified)), entry.path});
  }
  std::ranges::sort(journals, std::greater{}, &Journal::modified);

  std::optional<SyncReport> newest;
  for (const Journal& journal : journals) {
    // A run is written after it starts: a journal last written before the
    // newest failure found so far holds no newer one.
    if (newest && journal.modified < newest->at) break;
    const auto reports = read_journal_file(journal.path);
    const auto failed = std::ranges::find_if(reports.rbegin(), reports.rend(), [](const SyncReport& report) {
      // The settings' reason comes from a push that failed (or the rebase
      // before it), not from a step that failed before a push that worked.
      return report.ran == SyncRan::Ran && !(report.push && report.push->ok);
    });
    if (failed != reports.rend() && (!newest || failed->at > newest->at)) newest = *failed;
  }
  return newest;
}

}  // namespace qel
