/*
 * Turns a SyncReport into words: the lines a command prints after its own, and the single line of
 * the log. sync_report_lines and sync_log_line each test the possible outcomes in a fixed order
 * and take the first that matches, so a special cause such as a held file, a blocking remote
 * branch or a lost push race is named before the general failed step. A failed step's git text is
 * cut to one line by short_git_reason, except for a put-back or a timeout, whose text goes in
 * whole. The report itself is only read.
 */
#include "qel_cli/sync_report_lines.hpp"

#include <fmt/format.h>

#include "common/platform/files.hpp"
#include "common/platform/shown_text.hpp"
#include "common/platform/text.hpp"
#include "qel/home.hpp"

namespace qel::cli {
namespace {

// Gives "a.txt (untracked), b.txt (changed)", or an empty string when nothing was put aside;
// callers test report.stashed first so that no sentence is left without its names.
std::string stashed_list(const SyncReport& report) {
  std::string list;
  for (const StashedPath& path : report.stashed) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} ({})", path.path, path.untracked ? "untracked" : "changed");
  }
  return list;
}

// What the run put aside: after a commit it stays in the stash; a sync on
// request puts it back after its rebase, or says why it could not.
std::string stashed_line(const SyncReport& report) {
  if (!report.put_back) {
    return fmt::format("sync put aside {}; bring them back with: qel stash restore {} 0", stashed_list(report),
                       report.agent);
  }
  if (report.put_back->ok) return fmt::format("sync put {} aside for its rebase and back in place", stashed_list(report));
  return fmt::format("sync put aside {} for its rebase and could not put them back ({}); they wait in the stash: qel "
                     "stash restore {} 0",
                     stashed_list(report), report.put_back->git_text, report.agent);
}

std::string show_command(const SyncReport& report, const ReplacedPath& path) {
  // Commit and path are quoted together because git show takes them as one argument:
  // 0123456789ab:notes.md for a file notes.md. A commit id shorter than 12 characters is used
  // whole.
  return fmt::format("git -C {} show {}", text::shell_word(platform::path_text(agent_worktree_dir(report.agent))),
                     text::shell_word(fmt::format("{}:{}", path.remote_commit.substr(0, 12), path.path)));
}

}  // namespace

// Git branch names behave like paths: while a branch a-quill/old exists, a-quill cannot be a
// branch too, so another try for agent quill fails until the other one is deleted. That is why the
// text offers a delete command and not a retry alone.
std::optional<std::string> blocked_push_text(const SyncReport& report) {
  const auto branch = push_blocked_by(report);
  if (!branch) return std::nullopt;
  return fmt::format(
      "the remote has a branch {0}, which stops every push of a-{1} (git cannot hold a branch and one under its "
      "name); the commit is kept here and no back-off started; delete {0} on the remote once nothing there needs "
      "it (git -C {2} push origin --delete {0}), then: qel sync now {1}",
      *branch, report.agent, text::shell_word(platform::path_text(agent_worktree_dir(report.agent))));
}

std::optional<std::string> stash_blocked_text(const SyncReport& report) {
  const auto blocked = stash_blocked_by(report);
  if (blocked.empty()) return std::nullopt;
  const std::string files = text::names_for_a_line(blocked);
  // The entry keeps a copy; what git had not removed yet stays in place, so
  // a rebase after it stops on the tracked changes.
  const std::string what = fmt::format(
      "git could not remove {0} from the worktree while putting files aside (git: {1}): another program holds it "
      "open, or it is protected; the stash entry holds every file put aside, and {0} and the changed files are "
      "still in the worktree too",
      files, short_git_reason(report.stash->git_text));
  // A held file does not rule out a push that went through, so this case must not claim that the
  // commit was kept back.
  if (report.push && report.push->ok) {
    return fmt::format("pushed, but {}; close the program that holds {}, then: qel sync now {}", what, files,
                       report.agent);
  }
  return fmt::format("failed: {}; the commit is kept here and no back-off started; close the program that holds "
                     "{}, then: qel sync now {}",
                     what, files, report.agent);
}

// Returns a reference into `report`, which must outlive the result; sync_report_lines also
// compares its address. A failed rebase with no push after it yields the empty push, which callers
// word as "no push ran".
const std::optional<SyncStep>& failed_sync_step(const SyncReport& report) {
  if (report.rebase && !report.rebase->ok && report.push && !report.push->ok) return report.rebase;
  return report.push;
}

std::string short_sync_reason(std::string_view stored_reason) {
  constexpr std::string_view kNonZero = "nonzero: ";
  if (stored_reason == "remote-404") return "the remote repository was not found";
  if (stored_reason == "timeout") return "git ran out of time talking to the remote";
  if (stored_reason == "spawn-failed") return "git could not be started";
  // Matters when git's text has no mark to cut at: "nonzero: boom" becomes "boom". With nothing
  // after the prefix, short_git_reason gets an empty text and answers "no reason given by git".
  if (stored_reason.starts_with(kNonZero)) stored_reason.remove_prefix(kNonZero.size());
  return short_git_reason(stored_reason);
}

std::optional<std::string> remote_not_found_words(std::string_view stored_reason) {
  if (stored_reason != "remote-404") return std::nullopt;
  const auto failed = latest_sync_failure();
  if (!failed) return std::nullopt;
  // Refers into `failed`, so that local has to stay alive until the text is copied out below.
  const auto& step = failed_sync_step(*failed);
  if (!step || step->git_text.empty()) return std::nullopt;
  return short_git_reason(step->git_text);
}

// Walks the text line by line, skips empty lines and stops at the first line with a mark, so an
// early "remote:" line wins over a later "fatal:" one. The first non-empty line is remembered as
// the fallback.
std::string short_git_reason(std::string_view git_text) {
  std::string_view first;
  std::string_view rest = git_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without the npos test, end + 1 would wrap to 0 on a last line that has no newline, and the
    // loop would read that line forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    if (first.empty()) first = line;
    // A line may carry a prefix of its own ("git failed: fatal: ...").
    for (std::string_view mark : {"fatal:", "error:", "remote:"}) {
      // Marks are tried in the order listed, not by position: "remote: error: denied" gives
      // "error: denied", and "git failed: fatal: x" gives "fatal: x".
      if (const std::size_t at = line.find(mark); at != std::string_view::npos) return std::string(line.substr(at));
    }
  }
  return std::string(first.empty() ? std::string_view("no reason given by git") : first);
}

std::string failed_steps_text(const SyncReport& report) {
  std::string text;
  for (const FailedSyncStep& failed : failed_sync_steps(report)) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{} failed: {}", failed.name, short_git_reason(failed.step->git_text));
  }
  return text;
}

bool pushed_despite_failed_steps(const SyncReport& report) {
  // A push can be ok while succeeded() is false, since a failed earlier step also counts against
  // the run.
  return report.ran == SyncRan::Ran && report.push && report.push->ok && !report.succeeded();
}

std::string local_steps_next(const SyncReport& report) {
  return fmt::format("free disk space or fix the worktree (git -C {} status), then: qel sync now {}",
                     text::shell_word(platform::path_text(agent_worktree_dir(report.agent))), report.agent);
}

// Builds the lines in the order stash, replaced files, repeated tries, outcome. The first three
// are added even when the caller shows the outcome itself. In the outcome part each case adds at
// most one line, so the order of the tests decides which cause the user reads.
std::vector<std::string> sync_report_lines(const SyncReport& report, ReportOutcome outcome, SyncState state_after) {
  std::vector<std::string> lines;
  if (!report.stashed.empty()) lines.push_back(stashed_line(report));
  for (const ReplacedPath& path : report.replaced) {
    if (path.remote_removed) {
      // Nothing to show of the remote's: it has no version of the file.
      lines.push_back(fmt::format("sync kept {}, which the remote had deleted (in {}); the local version stays on "
                                  "a-{}: delete it here too if the remote was right",
                                  path.path, path.remote_commit.substr(0, 12), report.agent));
      continue;
    }
    lines.push_back(path.removed ? fmt::format("sync removed {}, which the remote had changed; the remote's version: {}",
                                               path.path, show_command(report, path))
                                 : fmt::format("sync replaced the remote's version of {}; the remote's version: {}",
                                               path.path, show_command(report, path)));
  }
  // Asks for full success, so a run that pushed on its second try but had a failed stash gets no
  // such line here; sync_log_line still mentions the tries.
  if (report.succeeded() && report.push_attempts > 1) {
    lines.push_back(fmt::format("sync pushed after {} tries: another machine pushed to a-{} meanwhile",
                                report.push_attempts, report.agent));
  }
  if (outcome == ReportOutcome::Shown) return lines;
  switch (report.ran) {
    case SyncRan::Off:
      break;
    case SyncRan::Failing:
      lines.emplace_back("sync not run: the remote was not found; fix it (qel sync set-url URL), then: qel sync retry");
      break;
    case SyncRan::BackingOff:
      lines.push_back(fmt::format("sync not run: backing off until {}; to sync now: qel sync now {} --force",
                                  report.retry_after, report.agent));
      break;
    case SyncRan::Ran:
      if (report.succeeded()) break;
      // Comes before the test for a push with failed steps, because stash_blocked_text words the
      // pushed case itself and names the files to close.
      if (const auto held = stash_blocked_text(report)) {
        lines.push_back("sync " + *held);
        break;
      }
      if (const auto blocked = blocked_push_text(report)) {
        lines.push_back("sync failed: " + *blocked);
        break;
      }
      // Must precede the general failure below, which would tell the user to fix a remote that
      // works. No back-off started, so the command offered needs no --force.
      if (report.push_race_lost) {
        lines.push_back(fmt::format(
            "sync not pushed: another machine pushed to a-{} during each of {} tries; the remote is fine, so no "
            "back-off started; the commit is kept here and the next sync tries again (now: qel sync now {})",
            report.agent, report.push_attempts, report.agent));
        break;
      }
      if (pushed_despite_failed_steps(report)) {
        lines.push_back(fmt::format("sync pushed, but its {}; {}", failed_steps_text(report), local_steps_next(report)));
        break;
      }
      // Has to stay a reference: the timeout line compares its address with report.push to decide
      // whether to add " pushing", and a copy would never match.
      const auto& step = failed_sync_step(report);
      const std::string why = step ? short_git_reason(step->git_text) : std::string("no push ran");
      if (step && step->timed_out()) {
        // Nothing is wrong with the remote as far as git could tell: it is
        // slow or far, or there was much to send.
        lines.push_back(fmt::format(
            "sync failed: git {}{}; the commit is kept here and the next commit syncs again; if the remote is "
            "reachable, try now: qel sync now {} --force",
            step->git_text, &step == &report.push ? " pushing" : "", report.agent));
        break;
      }
      // The report does not say that the sync was switched to failing; only the caller's
      // state_after does. In that state the way on is retry, while the other failures offer a
      // forced sync.
      if (state_after == SyncState::Failing) {
        lines.push_back(fmt::format(
            "sync failed: the remote repository was not found (git: {}); the commit is kept here and no agent syncs "
            "until: fix the remote (qel sync set-url URL), then: qel sync retry",
            why));
      } else {
        lines.push_back(fmt::format(
            "sync failed: {}; the commit is kept here; fix the remote (qel sync set-url URL), then: qel sync now {} "
            "--force",
            why, report.agent));
      }
      break;
  }
  return lines;
}

// The outcome is chosen first, then the files put aside and replaced are appended to it whatever
// it was, so even a failed run tells what happened to the worktree.
std::string sync_log_line(const SyncReport& report) {
  std::string outcome;
  if (report.ran == SyncRan::BackingOff) {
    outcome = "not run: backing off until " + report.retry_after;
  } else if (report.ran != SyncRan::Ran) {
    outcome = fmt::format("not run: sync {}", sync_ran_text(report.ran));
  } else if (report.push && report.push->ok) {
    // The count is of report.pushed: one entry reads "pushed 1 commit", none or several read
    // "commits".
    outcome = fmt::format("pushed {} commit{}", report.pushed.size(), report.pushed.size() == 1 ? "" : "s");
    if (report.push_attempts > 1) outcome += fmt::format(" after {} tries", report.push_attempts);
    if (!report.succeeded()) outcome += "; but " + failed_steps_text(report);
  } else if (report.in_sync && !report.push && report.succeeded()) {
    // Asks for succeeded() as well, so a run with nothing to push but a failed step falls through
    // to the failures below.
    outcome = "in sync: nothing to push";
  } else if (report.push_race_lost) {
    outcome = fmt::format("not pushed: lost {} races to another machine's push; nothing counted, the next run tries "
                          "again",
                          report.push_attempts);
  } else if (const auto held = stash_blocked_by(report); !held.empty()) {
    outcome = fmt::format("failed: {} in use (the stash could not remove it from the worktree)",
                          text::names_for_a_line(held));
  } else if (const auto branch = push_blocked_by(report)) {
    outcome = fmt::format("failed: the remote's branch {} stops every push of a-{}", *branch, report.agent);
  } else {
    const auto& step = failed_sync_step(report);
    outcome = "failed: " + (step ? short_git_reason(step->git_text) : std::string("no push ran"));
  }
  if (!report.stashed.empty()) {
    outcome += fmt::format("; put aside {}", stashed_list(report));
    // With no put_back recorded, nothing is added after the names: the files were put aside and no
    // return was tried.
    if (report.put_back) outcome += report.put_back->ok ? " and back" : " (left in the stash: " + report.put_back->git_text + ")";
  }
  for (const ReplacedPath& path : report.replaced) {
    if (path.remote_removed) {
      outcome += fmt::format("; kept {} (deleted on the remote in {})", path.path, path.remote_commit.substr(0, 12));
      continue;
    }
    outcome += fmt::format("; {} {} (remote version in {})", path.removed ? "removed" : "replaced", path.path,
                           path.remote_commit.substr(0, 12));
  }
  // outcome_line in the steering commands cuts off report.at and exactly two spaces, so a change
  // to this layout must be made there as well.
  return fmt::format("{}  {}", report.at, outcome);
}

}  // namespace qel::cli
