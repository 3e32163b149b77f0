#include "common/tracked/commit.hpp"

#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>

#include "common/git/stamp.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/files.hpp"
#include "common/sync/sync_run.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/git/limits.hpp"

namespace qel {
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
// A repack of a large store takes a while; it runs under the agent's lock
// only, and a later commit finishes what a cut-short one left.
constexpr auto kMaintenanceLimit = limits::kRemoteStep;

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

// git's own automatic maintenance after a commit, as `git commit` would run
// it: a gc when loose objects or packs have piled up past gc.auto's
// thresholds, else nothing.  Housekeeping: its outcome fails nothing.
// It packs refs: under the store lock (shared), after a packed-refs lock a
// killed one left is gone.
void run_maintenance(const detail::WorktreeGit& git) {
  git_locks::clear_if_stale(seed_dir(), git_locks::Kind::PackedRefs);
  const auto store = lock_store_shared();
  if (!store) return;
  (void)git.run({"maintenance", "run", "--auto", "--quiet"}, kMaintenanceLimit);
}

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

// Payload names are file names, never pathspecs: "data[1].csv" must not
// also take "data1.csv", nor ":/" or ":(exclude)x" the whole worktree.
std::vector<std::string> naming_files(std::initializer_list<std::string_view> command,
                                      const std::vector<std::string>& files) {
  std::vector<std::string> args{"--literal-pathspecs"};
  args.insert(args.end(), command.begin(), command.end());
  args.emplace_back("--");
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

// The index entries under the payload names, as `ls-files --stage -z` lists
// them: "<mode> <id> <stage>\t<path>" records ended by NUL, which is also
// what `update-index --index-info -z` reads.
std::expected<std::string, GitRunError> entries_under(const detail::WorktreeGit& git,
                                                      const std::vector<std::string>& files) {
  return git.run(naming_files({"ls-files", "--stage", "-z"}, files), kRestoreLimit);
}

std::string_view path_of(std::string_view record) {
  const std::size_t tab = record.find('\t');
  return tab == std::string_view::npos ? std::string_view{} : record.substr(tab + 1);
}

// Puts the index entries under the payload names back as `before` lists
// them: entries this call added go, entries it changed get their old mode
// and object again.  The working files are not touched.
void restore_entries(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                     const std::string& before) {
  const detail::WorktreeGit git(worktree);
  const auto now = entries_under(git, files);
  if (!now || *now == before) return;
  // git's output reaches us decoded: a path that is not UTF-8 shows with
  // U+FFFD, and putting that back would stage a file that does not exist.
  // Such entries are left as they are.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (before.contains(kReplacement) || now->contains(kReplacement)) return;
  // Mode 0 drops a path's entries; the old records then go in again.
  const std::string no_object(40, '0');
  std::string index_info;
  std::string_view rest = *now;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view path = path_of(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!path.empty()) index_info += "0 " + no_object + "\t" + std::string(path) + '\0';
  }
  index_info += before;
  const auto restored =
      run_in_index(worktree, [&] { return git.run({"update-index", "-z", "--index-info"}, kRestoreLimit, index_info); });
  if (!restored) {
    // The commit's own failure is the caller's result; this one would pass
    // unseen, and the next commit of the worktree would take these files.
    std::string names;
    for (const auto& file : files) names += (names.empty() ? "" : ", ") + file;
    const std::string dir = git_path_text(worktree);
    platform::write_diagnostic_line(fmt::format(
        "WARNING: cannot put back the index entries the failed commit staged ({}) in {}: {}; they stay staged "
        "for the next commit (see: git -C {} status)",
        names, dir, restored.error().message(), dir));
  }
}

}  // namespace

std::expected<void, TrackedError> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                                       std::string_view message) {
  // Held from staging to the end of the sync, so that another thread or
  // process committing for this agent can neither mix its files into this
  // commit nor have them stashed by this sync.
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return std::unexpected(lock.error());
  if (auto committed = commit_in_agent_worktree(id, files, message, limits::kLocalStep); !committed) return committed;
  // The commit stands whatever the sync does; its outcome lands in the settings.
  sync_after_commit(agent_branch(id), agent_worktree_dir(id));
  return {};
}

std::expected<void, TrackedError> commit_in_agent_worktree(std::string_view id, const std::vector<std::string>& files,
                                                           std::string_view message,
                                                           std::chrono::milliseconds limit) {
  const auto lock = lock_agent(id, kAgentLockWait);
  if (!lock) return std::unexpected(lock.error());
  const auto worktree = ensure_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  // A rebase left by an interrupted sync would take this commit onto its
  // detached head, and the next sync's abort would drop it from the branch.
  (void)abort_stuck_rebase(*worktree);  // whether there was one; counted inside
  return commit_with_stamp(*worktree, files, message, limit);
}

std::expected<void, TrackedError> commit_with_stamp(const std::filesystem::path& worktree,
                                                    const std::vector<std::string>& files, std::string_view message,
                                                    std::chrono::milliseconds limit) {
  const detail::WorktreeGit git(worktree);
  // What the index holds under the payload names before this call: a commit
  // that fails puts it back, so that the next commit does not take this
  // call's files under its own message, while what the caller staged before
  // stays staged.
  std::string before;
  if (!files.empty()) {
    auto listed = entries_under(git, files);
    if (!listed) return std::unexpected(TrackedError::from(listed.error()));
    before = std::move(*listed);
  }
  const auto failed = [&](const GitRunError& error) -> std::expected<void, TrackedError> {
    if (!files.empty()) restore_entries(worktree, files, before);
    return std::unexpected(TrackedError::from(error));
  };
  // git reads, hashes and compresses every byte it stages: each step's
  // limit grows with the size of what it takes in.
  std::uintmax_t payload_bytes = 0;
  for (const std::string& file : files) {
    const std::uintmax_t bytes = platform::bytes_under(worktree / platform::path_from_text(file));
    payload_bytes += bytes;
    // After "--" a name like "-n" or "--all" is staged as a file and never
    // read as an option.  A run killed by its limit may have written the
    // index already: the restore covers it too.
    const auto staged = run_in_index(
        worktree, [&] { return git.run(naming_files({"add"}, {file}), limits::for_payload(limit, bytes)); });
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
  // background (Windows) the commit's limit would end every repack: it runs
  // after the commit, as a step of its own.
  const auto committed = run_in_index(worktree, [&] {
    return git.run_committing({"-c", "maintenance.auto=false", "commit", "--allow-empty-message", "-m", full_message},
                              limits::for_payload(limit, payload_bytes));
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
