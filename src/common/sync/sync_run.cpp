#include "common/sync/sync_run.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/git/half_made_record.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/owlery/settings.hpp"
#include "common/owlery/temp_packs.hpp"
#include "common/platform/console.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/accounting.hpp"
#include "common/sync/branch_clash.hpp"
#include "common/sync/rebase.hpp"
#include "common/sync/report_facts.hpp"
#include "common/sync/sync_publish.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/git/limits.hpp"

namespace qel::detail {

using detail::is_agent_branch;
using detail::met_half_made_worktree_record;
using detail::remove_temp_packs_left_before;

namespace {

using namespace std::chrono_literals;
constexpr auto kAbortLimit = limits::kRemoteSetup;
constexpr auto kRemoteStepLimit = limits::kRemoteStep;
// Pushes after the first one that lost a race to another machine's push.
constexpr int kRaceRetries = 2;

bool holds_rebase(const std::filesystem::path& git_dir) {
  return platform::exists_following_links(git_dir / "rebase-merge") ||
         platform::exists_following_links(git_dir / "rebase-apply");
}

// Which step of a pull failed: a failed fetch is not recorded, the rebase's
// outcome is.
enum class PullStep { Fetch, Rebase };
struct PullFailure {
  PullStep step;
  GitRunError error;
};

// The branch comes from the caller and becomes a git argument and a ref
// name: only an agent's branch is synced, so that text such as
// "--upload-pack=<command>" never reaches git.
std::expected<void, GitRunError> check_branch(std::string_view branch) {
  if (is_agent_branch(branch)) return {};
  return std::unexpected(GitRunError::non_zero(
      fmt::format("cannot sync branch {}: it is not an agent's branch (\"a-\" followed by an agent id); "
                  "sync the branch of a valid agent id\n",
                  text::debug_quote(branch))));
}

// "timed out after <N> s", N the limit in whole seconds, rounded up.
std::string timed_out_text(std::chrono::milliseconds limit) {
  return fmt::format("{}{} s", SyncStep::kTimedOutPrefix, std::chrono::ceil<std::chrono::seconds>(limit).count());
}

}  // namespace

SyncStep step_of(const std::expected<std::string, GitRunError>& outcome, std::chrono::milliseconds limit) {
  if (outcome) return {true, std::string(text::trim(*outcome))};
  if (outcome.error().kind() == GitRunError::Kind::Timeout) return {false, timed_out_text(limit)};
  return {false, std::string(text::trim(outcome.error().explanation()))};
}

namespace {

std::filesystem::file_time_type run_start() {
  // One second of slack: file times may be coarser than the clock.
  return std::filesystem::file_time_type::clock::now() - 1s;
}

// After a step that its limit ended: the temporary packs killed gits left.
void after_timeout(const std::expected<std::string, GitRunError>& outcome, std::filesystem::file_time_type started) {
  if (outcome || outcome.error().kind() != GitRunError::Kind::Timeout) return;
  remove_temp_packs_left_before(seed_dir_in(tracked_dir_in(resolved_home_dir())), started);
}

// What the push sends, about: the objects HEAD has and `tracking` (the
// branch as this run fetched it) lacks, or, when there is none, no ref of
// origin fetched here holds, as stored: no less than it sends.  One ref,
// not every agent's: each ref walked here costs its commit and its tree in
// a store of many agents.  git cannot list the commits and weigh their
// objects in one run (--disk-usage prints the sum only).  0 when git
// cannot tell (older than 2.31).
std::uintmax_t bytes_to_push(const detail::WorktreeGit& git, const std::string& tracking) {
  const auto counted = git.run({"rev-list", "--objects", "--disk-usage", "HEAD", "--not",
                                tracking.empty() ? std::string("--remotes=origin") : tracking},
                               limits::kQuery);
  if (!counted) return 0;
  std::uintmax_t bytes = 0;
  const auto [end, error] = std::from_chars(counted->data(), counted->data() + counted->size(), bytes);
  if (error != std::errc{} || end != counted->data() + counted->size()) return 0;
  return bytes;
}

std::string tracking_ref(std::string_view branch) { return "refs/remotes/origin/" + std::string(branch); }

bool stash_aside(const detail::WorktreeGit& git, const std::filesystem::path& worktree, SyncReport& report);
std::expected<void, PullFailure> rebase_fetched(const detail::WorktreeGit& git, std::string_view branch,
                                                const std::filesystem::path& worktree, SyncReport& report,
                                                const PutBack* put_back);

// The branch already holds every commit of `upstream`: a rebase would
// change nothing.
bool based_on(const detail::WorktreeGit& git, const std::string& upstream) {
  return git.run({"merge-base", "--is-ancestor", upstream, "HEAD"}, limits::kQuery).has_value();
}

// fetch, then rebase onto what came; the report gets both steps and, when the
// fetch brought something new, the paths whose remote version was replaced.
// With `put_back` (a sync on request) the worktree's files stay where they
// are unless a rebase must run; then they are put aside for it and handed
// to put_back afterwards, whether the rebase worked or was aborted.
std::expected<void, PullFailure> fetch_and_rebase(const detail::WorktreeGit& git, std::string_view branch,
                                                  const std::filesystem::path& worktree, SyncReport& report,
                                                  const PutBack* put_back) {
  // maintenance.auto=false: git would start `maintenance run --auto` after
  // every fetch; the store upkeep after the next commit counts what came.
  // --no-tags: no agent's branch has tags, and following them would have
  // the remote list every tag it holds.
  const std::vector<std::string> fetch{"-c", "maintenance.auto=false", "fetch", "origin", "--no-tags", "--",
                                       std::string(branch)};
  const auto started = run_start();
  auto fetched = git.run(fetch, kRemoteStepLimit);
  // An add of another agent's worktree was writing its record: it is soon
  // done, and the fetch is not this agent's failure.
  if (!fetched && met_half_made_worktree_record(fetched.error())) fetched = git.run(fetch, kRemoteStepLimit);
  // A stale copy of a branch under this one's name stops origin/<branch>.
  if (!fetched && drop_stale_tracking_refs(git, branch, fetched.error())) fetched = git.run(fetch, kRemoteStepLimit);
  after_timeout(fetched, started);
  report.fetch = step_of(fetched, kRemoteStepLimit);
  if (!fetched) return std::unexpected(PullFailure{PullStep::Fetch, fetched.error()});
  return rebase_fetched(git, branch, worktree, report, put_back);
}

// The rebase onto origin/<branch> as last fetched, as fetch_and_rebase
// describes.
std::expected<void, PullFailure> rebase_fetched(const detail::WorktreeGit& git, std::string_view branch,
                                                const std::filesystem::path& worktree, SyncReport& report,
                                                const PutBack* put_back) {
  const std::string upstream = "origin/" + std::string(branch);
  if (put_back && based_on(git, upstream)) return {};
  const bool aside = put_back && stash_aside(git, worktree, report);
  const auto rebased = rebase_preferring_local(worktree, upstream);
  report.rebase = step_of(rebased, limits::kRemoteStep);
  // "up to date": nothing new came, and nothing more is asked of git.
  if (rebased && detail::rebase_moved(*rebased)) detail::add_replaced_paths(git, upstream, report);
  if (aside) {
    const auto back = (*put_back)(worktree, report);
    report.put_back = SyncStep{back.has_value(), back ? std::string() : back.error()};
  }
  if (!rebased) return std::unexpected(PullFailure{PullStep::Rebase, rebased.error()});
  return {};
}

// Puts the worktree's changed and untracked files into the stash; true when
// it saved an entry.
bool stash_aside(const detail::WorktreeGit& git, const std::filesystem::path& worktree, SyncReport& report) {
  const std::string earlier = report.stash_commit;  // a race's retry stashes again
  // Stray changes would stop the rebase; they stay in the stash list.  The
  // stash hashes and compresses every changed and untracked file: its limit
  // grows with the worktree's bytes, the most it can carry.
  const std::uintmax_t bytes = platform::bytes_under(worktree);
  const auto limit = limits::for_stash(bytes);
  const auto started = run_start();
  const auto stashed = git.run_committing({"stash", "--include-untracked"}, limit);
  report.stash = step_of(stashed, limit);
  // git stores the entry before it clears the worktree: a file it cannot
  // remove then (held open by another program, on Windows) ends the stash
  // with status 1 after the entry was made.  What the entry holds is read
  // whenever git said it saved one, whatever its status.
  const std::string_view said = stashed ? std::string_view(*stashed) : std::string_view(stashed.error().stdout_text());
  if (detail::stash_saved(said)) detail::read_stash_entry(git, detail::saved_stash_message(said), report);
  if (!stashed && stashed.error().kind() == GitRunError::Kind::Timeout) {
    after_timeout(stashed, started);
    platform::write_diagnostic_line(DiagnosticKind::Warning, fmt::format(
        "WARNING: the sync's stash in {} {} ({} MiB in the worktree); the changed and untracked files stay where they "
        "are and the sync goes on; commit them, or move the large ones out of the worktree",
        git_path_text(worktree), timed_out_text(limit), bytes >> 20));
  }
  return !report.stash_commit.empty() && report.stash_commit != earlier;
}

// After a commit the stash comes first and its entry stays in the list; on
// request (`put_back`) fetch_and_rebase stashes only for a rebase.
std::expected<void, PullFailure> pull(std::string_view branch, const std::filesystem::path& worktree,
                                      SyncReport& report, const PutBack* put_back = nullptr) {
  // Gives whether there was one to abort, and counts it itself: no failure.
  (void)abort_stuck_rebase(worktree);
  const detail::WorktreeGit git(worktree);
  if (!put_back) (void)stash_aside(git, worktree, report);
  return fetch_and_rebase(git, branch, worktree, report, put_back);
}

}  // namespace

// A push refused only because the remote branch moved after this run's
// fetch: git names it "fetch first" (objects it lacks) or "non-fast-forward";
// when the other push landed while this one was being received, the remote
// could not lock the branch at the value this push expected, or found the
// branch's lock file held by that other push.
bool lost_push_race(const GitRunError& error) {
  if (error.kind() != GitRunError::Kind::NonZero) return false;
  const std::string_view text = error.stderr_text();
  const bool behind = text.contains("[rejected]") && (text.contains("(fetch first)") || text.contains("(non-fast-forward)"));
  const bool moved_while_received =
      text.contains("cannot lock ref") && (text.contains("but expected") || text.contains("reference already exists") ||
                                           text.contains(".lock': File exists"));
  return behind || moved_while_received;
}

namespace {

// The push's limit grows with what it sends (limits::for_push); `limit`
// gets the one it ran under.
std::expected<std::string, GitRunError> push(std::string_view branch, const std::filesystem::path& worktree,
                                             const std::string& tracking, std::chrono::milliseconds& limit) {
  const detail::WorktreeGit git(worktree);
  limit = limits::for_push(bytes_to_push(git, tracking));
  const auto started = run_start();
  auto pushed = git.run({"push", "origin", "--", std::string(branch)}, limit);
  after_timeout(pushed, started);
  return pushed;
}

// The commits sent are those the fetched branch lacks; without a fetch that
// worked (a branch the remote does not have yet) all of them.
std::expected<std::string, GitRunError> reported_push(const detail::WorktreeGit& git, std::string_view branch,
                                                      const std::filesystem::path& worktree, SyncReport& report) {
  const bool fetched = report.fetch && report.fetch->ok;
  const std::string tracking = fetched ? tracking_ref(branch) : std::string();
  auto to_send = detail::commits_to_push(git, tracking);
  std::chrono::milliseconds limit{};
  auto pushed = push(branch, worktree, tracking, limit);
  ++report.push_attempts;
  report.push = step_of(pushed, limit);
  report.pushed = pushed ? std::move(to_send) : std::vector<std::string>{};
  return pushed;
}

// Pushes, and after a lost race fetches, rebases and pushes again, twice at
// the most, unless this run's rebase failed (`rebased` false).  A retry whose fetch or rebase fails ends the run with the push
// failure that led to it: the branch and the worktree stay as they were.
std::expected<std::string, GitRunError> push_winning_races(std::string_view branch,
                                                           const std::filesystem::path& worktree,
                                                           bool rebased, SyncReport& report,
                                                           const PutBack* put_back) {
  const detail::WorktreeGit git(worktree);
  auto pushed = reported_push(git, branch, worktree, report);
  // After a failed rebase the refusal is the rebase's doing, not a race.
  const int retries = rebased ? kRaceRetries : 0;
  for (int retry = 0; retry < retries && !pushed && lost_push_race(pushed.error()); ++retry) {
    SyncReport again = report;  // the retry's fetch and rebase, kept only when they work
    if (!fetch_and_rebase(git, branch, worktree, again, put_back)) {
      // What the retry put aside for its rebase, and whether it went back,
      // is still told.
      if (again.put_back) {
        report.stash = again.stash;
        report.stash_commit = again.stash_commit;
        report.stashed = again.stashed;
        report.put_back = again.put_back;
      }
      break;
    }
    report = std::move(again);
    pushed = reported_push(git, branch, worktree, report);
  }
  return pushed;
}

std::expected<void, GitRunError> recorded(const std::expected<std::string, GitRunError>& outcome) {
  record_sync_outcome(outcome);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

SyncReport report_for(std::string_view branch, SyncRan ran) {
  SyncReport report;
  report.agent = std::string(branch.starts_with("a-") ? branch.substr(2) : branch);
  report.at = platform::now_rfc3339();
  report.ran = ran;
  return report;
}

}  // namespace

std::expected<void, GitRunError> rebase_onto_fetched(std::string_view branch, const std::filesystem::path& worktree,
                                                     SyncReport& report, const PutBack& put_back) {
  if (auto checked = check_branch(branch); !checked) return checked;
  (void)abort_stuck_rebase(worktree);
  const auto rebased = rebase_fetched(detail::WorktreeGit(worktree), branch, worktree, report, &put_back);
  if (!rebased) return std::unexpected(rebased.error().error);
  return {};
}

void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree) {
  (void)sync_after_commit_report(branch, worktree);
}

SyncReport sync_after_commit_report(std::string_view branch, const std::filesystem::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled) {
    SyncReport report = report_for(branch, settings.state == SyncState::Failing ? SyncRan::Failing : SyncRan::Off);
    publish_sync_report(report);
    return report;
  }
  if (const std::string now = platform::now_rfc3339(); settings.retry_pending(now)) {
    // still backing off from an earlier failure
    SyncReport report = report_for(branch, SyncRan::BackingOff);
    report.retry_after = settings.next_retry_after_ts.value_or("");
    publish_sync_report(report);
    return report;
  }
  return sync_branch_report(branch, worktree);
}

void sync_branch(std::string_view branch, const std::filesystem::path& worktree) {
  (void)sync_branch_report(branch, worktree);
}

SyncReport sync_branch_report(std::string_view branch, const std::filesystem::path& worktree) {
  return sync_branch_run(branch, worktree, nullptr);
}

SyncReport sync_branch_on_request_report(std::string_view branch, const std::filesystem::path& worktree,
                                         const PutBack& put_back) {
  return sync_branch_run(branch, worktree, &put_back);
}

SyncReport sync_branch_run(std::string_view branch, const std::filesystem::path& worktree, const PutBack* put_back) {
  SyncReport report = report_for(branch, SyncRan::Ran);
  if (auto checked = check_branch(branch); !checked) {
    platform::write_diagnostic_line(DiagnosticKind::Warning, text::trim(checked.error().stderr_text()));
    report.ran = SyncRan::Off;
    return report;  // not an agent's: no journal to keep it in
  }
  // One run counts once for the back-off: a rebase that worked clears
  // nothing yet, so that a push failing run after run is counted on top of
  // the earlier failures; the push's outcome settles the run.
  const auto pulled = pull(branch, worktree, report, put_back);
  const bool rebase_failed = !pulled && pulled.error().step == PullStep::Rebase;
  // A file the stash could not remove (held open) leaves changes that stop
  // the rebase, and the push after it: the agent's worktree to settle, not
  // the remote's failure, so neither is counted and no back-off holds the
  // other agents.
  const bool held_by_worktree = rebase_failed && !stash_blocked_by(report).empty();
  if (rebase_failed && !held_by_worktree) record_sync_outcome(std::unexpected(pulled.error().error));
  // Only the run's last push is recorded: a race won on a retry is no
  // failure, and one lost on the last try is no failure of the remote's
  // either: the record stays as it was, so that no back-off holds the other
  // agents, and the next run tries again.
  const auto pushed = push_winning_races(branch, worktree, !rebase_failed, report, put_back);
  report.push_race_lost = !pushed && !rebase_failed && lost_push_race(pushed.error());
  if (!report.push_race_lost && !(held_by_worktree && !pushed)) record_sync_outcome(pushed);
  publish_sync_report(report);
  return report;
}

std::expected<void, GitRunError> pull_rebase(std::string_view branch, const std::filesystem::path& worktree) {
  if (auto checked = check_branch(branch); !checked) return checked;  // a caller's mistake: not recorded
  SyncReport ignored;
  const auto pulled = pull(branch, worktree, ignored);
  if (!pulled && pulled.error().step == PullStep::Fetch) return std::unexpected(pulled.error().error);  // not recorded
  return recorded(pulled ? std::expected<std::string, GitRunError>(std::string())
                         : std::expected<std::string, GitRunError>(std::unexpected(pulled.error().error)));
}

std::expected<void, GitRunError> push_branch(std::string_view branch, const std::filesystem::path& worktree) {
  if (auto checked = check_branch(branch); !checked) return checked;  // a caller's mistake: not recorded
  std::chrono::milliseconds limit{};
  return recorded(push(branch, worktree, std::string(), limit));
}

bool abort_stuck_rebase(const std::filesystem::path& worktree) {
  if (!rebase_in_progress(worktree)) return false;
  // An abort that fails leaves the rebase in progress: the next sync or
  // commit comes here again.
  (void)detail::WorktreeGit(worktree).run({"rebase", "--abort"}, kAbortLimit);
  count_aborted_rebase();
  return true;
}

bool rebase_in_progress(const std::filesystem::path& worktree) {
  // Both places are always looked at: a .git directory, and the git
  // directory a .git file names.
  const bool in_dot_git = holds_rebase(worktree / ".git");
  const bool in_linked = linked_gitdir_rebase_in_progress(worktree);
  return in_dot_git || in_linked;
}

bool linked_gitdir_rebase_in_progress(const std::filesystem::path& worktree) {
  const auto dot_git = worktree / ".git";
  std::error_code error;
  if (!std::filesystem::is_regular_file(platform::long_path(dot_git), error)) return false;
  const auto content = platform::read_file(dot_git);
  if (!content) return false;

  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!line.starts_with(kPrefix)) continue;
    const auto git_dir = platform::path_from_text(text::trim(line.substr(kPrefix.size())));
    if (holds_rebase(git_dir)) return true;
  }
  return false;
}

}  // namespace qel::detail
