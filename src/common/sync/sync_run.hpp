#pragma once
// The post-commit sync: abort a left-over rebase, stash, fetch, rebase with
// local commits winning, push.  Outcomes are recorded in the sync settings.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/git/run_error.hpp"
#include "qel/sync_report.hpp"

namespace qel::detail {

// sync_after_commit syncs `branch` of `worktree` with origin when sync is
// Enabled and no back-off is pending.  Never reports an error.
void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree);

// sync_after_commit_report does the same and gives the run's report (a run
// that did not start says why); the report is also published
// (sync_publish.hpp).
SyncReport sync_after_commit_report(std::string_view branch, const std::filesystem::path& worktree);

// sync_branch runs one sync of `branch` whatever the settings say: pull,
// then push.  A run counts once for the back-off: the rebase's failure is
// recorded at once, its success is not (the push's outcome settles the run).
// A branch that is not "a-<valid id>" runs no git: a line on standard error
// says so.
void sync_branch(std::string_view branch, const std::filesystem::path& worktree);

// sync_branch_report does the same, publishes the run's report and gives it.
// A push refused only because the remote moved after this run's fetch is
// tried again after a new fetch and rebase, twice at the most; only the
// last push is recorded.
SyncReport sync_branch_report(std::string_view branch, const std::filesystem::path& worktree);

// PutBack puts the entry a sync on request stashed for its rebase
// (report.stash_commit, with report.stashed) back into `worktree` and drops
// it, or leaves it in the stash and gives why.
using PutBack =
    std::function<std::expected<void, std::string>(const std::filesystem::path& worktree, const SyncReport& report)>;

// sync_branch_on_request_report is the sync a user or a timer starts: it
// fetches first, pushes a branch that holds every fetched commit without
// touching the worktree's files, and stashes them only when a rebase must
// run, handing the entry to `put_back` after it (report.put_back says how
// that went).  The sync after a commit stashes first and keeps the entry.
SyncReport sync_branch_on_request_report(std::string_view branch, const std::filesystem::path& worktree,
                                         const PutBack& put_back);

// sync_branch_run: sync_branch_report with a null `put_back`, else
// sync_branch_on_request_report.
SyncReport sync_branch_run(std::string_view branch, const std::filesystem::path& worktree, const PutBack* put_back);

// rebase_onto_fetched is the rebase step of a sync on request for a branch
// whose origin/<branch> a fetch of the whole store just brought: a
// left-over rebase is aborted, and the rebase runs only when the branch
// lacks fetched commits, the files put aside for it and handed to
// `put_back`.  The report gets the steps; nothing is recorded.
[[nodiscard]] std::expected<void, GitRunError> rebase_onto_fetched(std::string_view branch,
                                                                   const std::filesystem::path& worktree,
                                                                   SyncReport& report, const PutBack& put_back);

// lost_push_race: git's refusal of a push says only that the remote branch
// moved after this run's fetch (another machine's push won the race).
[[nodiscard]] bool lost_push_race(const GitRunError& error);

// step_of: a git run's outcome as a report's step; a run that its limit
// ended says "timed out after <N> s".
[[nodiscard]] SyncStep step_of(const std::expected<std::string, GitRunError>& outcome, std::chrono::milliseconds limit);

// pull_rebase: abort a stuck rebase, stash, fetch origin <branch>, rebase -X
// theirs origin/<branch>, settling what -X theirs cannot for the local
// commits and never leaving a stopped rebase (the rebase's outcome is
// recorded; a failed fetch is not).  A branch that is not "a-<valid id>"
// runs no git and gives NonZero saying so, not recorded.
[[nodiscard]] std::expected<void, GitRunError> pull_rebase(std::string_view branch,
                                                           const std::filesystem::path& worktree);

// push_branch: push origin <branch> (the outcome is recorded).  A branch
// that is not "a-<valid id>" is refused as by pull_rebase.
[[nodiscard]] std::expected<void, GitRunError> push_branch(std::string_view branch,
                                                           const std::filesystem::path& worktree);

// abort_stuck_rebase runs `rebase --abort` and counts it when the worktree's
// git directory holds rebase-merge or rebase-apply; true when it did.
bool abort_stuck_rebase(const std::filesystem::path& worktree);

// rebase_in_progress: the worktree's .git directory, or the git directory
// its .git file names, holds rebase-merge or rebase-apply.
[[nodiscard]] bool rebase_in_progress(const std::filesystem::path& worktree);

// True when the worktree's .git file names a git directory with an
// unfinished rebase.
[[nodiscard]] bool linked_gitdir_rebase_in_progress(const std::filesystem::path& worktree);

}  // namespace qel::detail
