#include "common/tracked/commit.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "common/git/stamp.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/sync_run.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/index_snapshot.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/store_upkeep.hpp"
#include "common/tracked/worktree.hpp"
#include "common/git/limits.hpp"

namespace qel {

using detail::check_home_fits_git;
using detail::abort_stuck_rebase;
using detail::collect_stamp_info;
using detail::commit_in_agent_worktree;
using detail::format_stamp;
using detail::sync_after_commit;

namespace {

using namespace std::chrono_literals;
constexpr auto kHeadLimit = limits::kLocalStep;
// The head after a commit step that ran out of time: the machine is slow
// right then, and a landed commit must not be reported as failed because
// the question took long too.
constexpr auto kLandedCheckLimit = limits::kRemoteSetup;
// Reading and restoring the payload's index entries: a failed commit must
// not leave its files staged for the next one because the machine is slow.
constexpr auto kRestoreLimit = limits::kRemoteSetup;

std::optional<std::string> head_of(const detail::WorktreeGit& git, std::chrono::milliseconds limit) {
  auto head = git.run({"rev-parse", "-q", "--verify", "HEAD"}, limit);
  if (!head) return std::nullopt;
  return std::move(*head);
}

std::optional<std::string> head_of_retrying(const detail::WorktreeGit& git) {
  auto head = git.run_retrying({"rev-parse", "-q", "--verify", "HEAD"}, kHeadLimit);
  if (!head) return std::nullopt;
  return std::move(*head);
}

// After a commit, in place of git's own automatic maintenance (which counts
// loose objects only, whatever their size): the store is packed once its
// loose objects pass a size or a count (store_upkeep.hpp).  Housekeeping:
// its outcome fails nothing.
void run_maintenance(const detail::WorktreeGit& git) { detail::keep_store_packed(git); }

// A git that the time limit killed while it held the index lock leaves the
// lock behind, and every later commit in the worktree would fail on it.  The
// lock is removed when it was made during the killed run: nothing else of
// ours writes this index meanwhile (callers hold the agent's lock).
void remove_index_lock_left_by(const std::filesystem::path& worktree, std::filesystem::file_time_type run_started) {
  // Asked right after a time-out, when the machine is slow: a question cut
  // short would leave the lock, and every commit of the agent would fail on
  // it until the stale-lock rule takes it a minute later.  It gets a second,
  // longer run.
  const auto lock_path =
      detail::WorktreeGit(worktree).run_retrying({"rev-parse", "--git-path", "index.lock"}, kHeadLimit);
  if (!lock_path) return;
  std::filesystem::path lock = platform::path_from_text(*lock_path);
  if (lock.is_relative()) lock = worktree / lock;
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(platform::long_path(lock), error);
  if (error || modified < run_started) return;
  std::filesystem::remove(platform::long_path(lock), error);
}

// A run of the commit step that may be killed by its limit.  On a time-out
// the index lock the killed git left is cleared.
template <class Run>
std::expected<std::string, GitRunError> run_in_index(const std::filesystem::path& worktree, Run&& run) {
  // One second of slack: file times may be coarser than the clock.
  const auto started = std::filesystem::file_time_type::clock::now() - 1s;
  auto outcome = run();
  if (!outcome && outcome.error().kind() == GitRunError::Kind::Timeout) remove_index_lock_left_by(worktree, started);
  return outcome;
}

// The index as `ls-files --stage -z` lists it: "<mode> <id> <stage>\t<path>"
// records ended by NUL, which is also what `update-index --index-info -z`
// reads.  All of it, not the entries under the payload names: no pathspec
// then reaches a command line, however many names there are, and the entries
// a failed commit changed are those that differ.
std::expected<std::string, GitRunError> index_entries(const detail::WorktreeGit& git, std::chrono::milliseconds limit) {
  return git.run({"ls-files", "--stage", "-z"}, limit);
}

// The records of `listing` by path, in the index's order (a path in
// conflict has one record per stage).
std::map<std::string_view, std::string> records_by_path(std::string_view listing) {
  std::map<std::string_view, std::string> records;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    const std::string_view record = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string& kept = records[record.substr(tab + 1)];
    kept += record;
    kept += '\0';
  }
  return records;
}

// The commit's own failure is the caller's result; this one would pass
// unseen, and the next commit of the worktree would take these files.
void warn_not_put_back(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                       const GitRunError& error) {
  const std::string dir = git_path_text(worktree);
  platform::write_diagnostic_line(DiagnosticKind::Warning, fmt::format(
      "WARNING: cannot put back the index entries the failed commit staged ({}) in {}: {}; they stay staged "
      "for the next commit (see: git -C {} status)",
      text::names_for_a_line(files), dir, error.message(), dir));
}

// What the index held before the call: its file's bytes, listed by git only
// when a failure changed them; or, where the file could not be read, the
// listing git gave before the call.
struct IndexBefore {
  std::optional<detail::IndexSnapshot> snapshot;
  std::string listing;
};

// Puts the index entries the failed call changed back as they were before
// it: entries it added go, entries it changed get their old mode and object
// again.  The working files are not touched.
void restore_entries(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                     const IndexBefore& index_before, std::chrono::milliseconds limit) {
  const detail::WorktreeGit git(worktree);
  std::string before = index_before.listing;
  if (const auto& snapshot = index_before.snapshot) {
    if (detail::snapshot_unchanged(*snapshot)) return;
    auto listed = detail::listed_snapshot(git, *snapshot, limit);
    if (!listed) return warn_not_put_back(worktree, files, listed.error());
    before = std::move(*listed);
  }
  const auto now = index_entries(git, limit);
  if (!now || *now == before) return;
  const auto old_records = records_by_path(before);
  const auto new_records = records_by_path(*now);
  // git's output reaches us decoded: a path that is not UTF-8 shows with
  // U+FFFD, and putting that back would stage a file that does not exist.
  // Such entries are left as they are.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Mode 0 drops a path's entries; the old records then go in again.
  const std::string no_object(40, '0');
  std::string dropped;
  std::string put_back;
  const auto changed = [&](std::string_view path, const std::string* was, const std::string* is) {
    if (path.contains(kReplacement) || (was != nullptr && is != nullptr && *was == *is)) return;
    if (is != nullptr) dropped += "0 " + no_object + "\t" + std::string(path) + '\0';
    if (was != nullptr) put_back += *was;
  };
  for (const auto& [path, records] : new_records) {
    const auto old = old_records.find(path);
    changed(path, old == old_records.end() ? nullptr : &old->second, &records);
  }
  for (const auto& [path, records] : old_records) {
    if (!new_records.contains(path)) changed(path, &records, nullptr);
  }
  if (dropped.empty() && put_back.empty()) return;
  const auto restored = run_in_index(
      worktree, [&] { return git.run({"update-index", "-z", "--index-info"}, limit, dropped + put_back); });
  if (!restored) warn_not_put_back(worktree, files, restored.error());
}

// Stages every payload name in one git run, the names on its standard
// input: no command line can hold thousands of them (Windows takes 32,767
// characters), and each git start costs a tenth of a second where starting
// a process is slow.  The names are file names, never pathspecs
// ("data[1].csv" must not also take "data1.csv", nor ":/" the whole
// worktree), and after NUL separation "-n" or "--all" is a name, never an
// option.  -f: the caller named these files, so a .gitignore (one that came
// with the branch from another clone, say) does not refuse them; a named
// directory is staged whole, ignored files included.
std::expected<std::string, GitRunError> stage_names(const detail::WorktreeGit& git,
                                                    const std::vector<std::string>& files,
                                                    std::chrono::milliseconds limit) {
  std::string names;
  for (const std::string& file : files) {
    names += file;
    names += '\0';
  }
  return git.run({"--literal-pathspecs", "add", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"}, limit, names);
}

}  // namespace

std::expected<void, TrackedError> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                                       std::string_view message) {
  // Held from staging to the end of the sync, so that another thread or
  // process committing for this agent can neither mix its files into this
  // commit nor have them stashed by this sync.  A home too long for git
  // is refused before the lock's file is made in it.
  if (auto fits = check_home_fits_git(id); !fits) return std::unexpected(fits.error());
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return std::unexpected(lock.error());
  if (auto committed = commit_in_agent_worktree(id, files, message, limits::kLocalStep); !committed) return committed;
  // The commit stands whatever the sync does; its outcome lands in the settings.
  sync_after_commit(agent_branch(id), agent_worktree_dir(id));
  return {};
}

std::expected<void, TrackedError> detail::commit_in_agent_worktree(std::string_view id, const std::vector<std::string>& files,
                                                           std::string_view message,
                                                           std::chrono::milliseconds limit) {
  if (auto fits = check_home_fits_git(id); !fits) return std::unexpected(fits.error());
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return std::unexpected(lock.error());
  const auto worktree = ensure_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  // A rebase left by an interrupted sync would take this commit onto its
  // detached head, and the next sync's abort would drop it from the branch.
  (void)abort_stuck_rebase(*worktree);  // whether there was one; counted inside
  return commit_with_stamp(*worktree, files, message, limit);
}

std::expected<void, TrackedError> detail::commit_with_stamp(const std::filesystem::path& worktree,
                                                    const std::vector<std::string>& files, std::string_view message,
                                                    std::chrono::milliseconds limit) {
  const detail::WorktreeGit git(worktree);
  // git reads, hashes and compresses every byte it stages, and writes an
  // entry for each path: each step's limit grows with the size of what it
  // takes in and with the number of its paths.
  std::uintmax_t payload_bytes = 0;
  std::uintmax_t payload_paths = 0;
  for (const std::string& file : files) {
    const platform::FileTally tally = platform::tally_under(worktree / platform::path_from_text(file));
    payload_bytes += tally.bytes;
    payload_paths += std::max<std::uintmax_t>(tally.files, 1);  // a name with no file stages a deletion
  }
  const auto step_limit = limits::for_paths(limits::for_payload(limit, payload_bytes), payload_paths);
  const auto restore_limit = limits::for_paths(kRestoreLimit, payload_paths);
  // What the index holds before this call: a commit that fails puts it
  // back, so that the next commit does not take this call's files under its
  // own message, while what the caller staged before stays staged.  The
  // index file's bytes, a read and no git run: git lists them only after a
  // failure that changed the index.
  IndexBefore before;
  if (!files.empty()) {
    before.snapshot = detail::take_index_snapshot(worktree);
    if (!before.snapshot) {
      auto listed = index_entries(git, restore_limit);
      if (!listed) return std::unexpected(TrackedError::from(listed.error()));
      before.listing = std::move(*listed);
    }
  }
  const auto failed = [&](const GitRunError& error) -> std::expected<void, TrackedError> {
    if (!files.empty()) restore_entries(worktree, files, before, restore_limit);
    return std::unexpected(TrackedError::from(error));
  };
  if (!files.empty()) {
    // A run killed by its limit may have written the index already: the
    // restore covers it too.
    const auto staged = run_in_index(worktree, [&] { return stage_names(git, files, step_limit); });
    if (!staged) return failed(staged.error());
  }
  std::string full_message(message);
  full_message += "\n\n";
  full_message += format_stamp(collect_stamp_info());

  // git writes the commit before its hooks, so on a slow machine the limit
  // can fire after the commit exists: the head before and after tells.
  // Without the head before, nothing does, so a read cut short runs again.
  const auto head_before = head_of_retrying(git);
  // git's automatic maintenance is two more processes after every commit
  // (`maintenance run --auto`, then `gc --auto`), as costly as the commit
  // itself where starting a process is slow, and where gc cannot go to the
  // background (Windows) the commit's limit would end every repack: the
  // store's upkeep runs after the commit, as a step of its own.  -q: the
  // diffstat nobody reads costs a grown store a tenth of a second; "nothing
  // to commit" and every refusal still come.
  const auto committed = run_in_index(worktree, [&] {
    return git.run_committing({"-c", "maintenance.auto=false", "commit", "--allow-empty-message", "-q", "-m",
                               full_message},
                              step_limit);
  });
  if (committed) {
    run_maintenance(git);
    return {};
  }
  if (committed.error().kind() != GitRunError::Kind::Timeout) return failed(committed.error());
  if (!head_before) {
    // Whether it landed is unknown: a restore after a commit that landed
    // would stage the reverse of it.  Its entries equal the head's then.
    return std::unexpected(TrackedError::from(committed.error()));
  }
  const auto head_after = head_of(git, kLandedCheckLimit);
  if (head_after && *head_after != *head_before) {
    run_maintenance(git);
    return {};
  }
  if (!head_after) return std::unexpected(TrackedError::from(committed.error()));
  return failed(committed.error());
}

}  // namespace qel
