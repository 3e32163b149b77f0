// Syncing every agent at once, in one conversation with the remote: one
// fetch into the store, the local steps each agent's state needs, one push.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/git/agent_names.hpp"
#include "common/git/limits.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/accounting.hpp"
#include "common/sync/store_sync.hpp"
#include "common/sync/sync_publish.hpp"
#include "common/sync/sync_run.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/wiring.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/stash_put_back.hpp"
#include "common/tracked/sync_now.hpp"
#include "qel/home.hpp"
#include "qel/sync_remote.hpp"

namespace qel {

using detail::StorePush;
using detail::abort_stuck_rebase;
using detail::agent_worktree_or_error;
using detail::agents_own_refusal;
using detail::commits_reached;
using detail::fetch_store_agents;
using detail::git_in;
using detail::is_agent_id;
using detail::lost_push_race;
using detail::publish_sync_report;
using detail::push_store_branches;
using detail::rebase_in_progress;
using detail::rebase_onto_fetched;
using detail::record_sync_outcome;
using detail::step_of;
using detail::wire_origin;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> agents_with_worktrees() {
  std::vector<std::string> ids;
  const auto entries = platform::list_directory(tracked_dir() / "agents");
  for (const platform::DirectoryEntry& entry : entries.value_or(std::vector<platform::DirectoryEntry>{})) {
    const auto name = platform::unicode_path_text(entry.path.filename());
    if (name && is_agent_id(*name) && platform::exists_following_links(entry.path / ".git")) ids.push_back(*name);
  }
  std::ranges::sort(ids);
  return ids;
}

std::string local_ref(std::string_view id) { return "refs/heads/" + agent_branch(id); }
std::string tracking_ref(std::string_view id) { return "refs/remotes/origin/" + agent_branch(id); }

// Ref name -> commit, for the agents' branches and what origin holds.
std::map<std::string, std::string> agent_refs(const fs::path& store) {
  std::map<std::string, std::string> refs;
  const auto listed =
      git_in(store, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/remotes/origin/"});
  for (const std::string& line : text::split_fields(listed.value_or(""), '\n')) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) refs[line.substr(blank + 1)] = line.substr(0, blank);
  }
  return refs;
}

std::optional<std::string> ref_in(const std::map<std::string, std::string>& refs, const std::string& name) {
  const auto found = refs.find(name);
  if (found == refs.end()) return std::nullopt;
  return found->second;
}

// One agent's part of the run.
struct AgentRun {
  std::string id;
  fs::path worktree;
  std::expected<SyncReport, TrackedError> report;
  bool to_push = false;
  bool rebase_failed = false;
  bool alone = false;  // lost a race: synced again on its own
};

// The one outcome the settings record for the run: the remote failing (its
// first refusal that is neither a lost race nor one agent's own), else a
// rebase that failed, else success; a fetch that failed counts only when no
// push ran to say more.
std::expected<std::string, GitRunError> run_outcome(const std::vector<AgentRun>& runs, const StorePush& push,
                                                    const std::expected<std::string, GitRunError>& fetched,
                                                    bool pushed_any, std::optional<GitRunError> rebase_failure) {
  if (push.failed) return std::unexpected(*push.failed);
  for (const AgentRun& run : runs) {
    if (!run.report || !run.to_push || run.alone) continue;
    const auto found = push.branches.find(agent_branch(run.id));
    if (found == push.branches.end() || found->second.ok) continue;
    const GitRunError refused = found->second.error();
    if (!run.rebase_failed && lost_push_race(refused)) continue;
    if (agents_own_refusal(refused)) continue;
    return std::unexpected(refused);
  }
  if (rebase_failure) return std::unexpected(*rebase_failure);
  if (!fetched && !pushed_any) return std::unexpected(fetched.error());
  return std::string();
}

// A run of agent `id` that has started, with the store's fetch as its own.
SyncReport started_report(const std::string& id, const SyncStep& fetch) {
  SyncReport report;
  report.agent = id;
  report.at = platform::now_rfc3339();
  report.ran = SyncRan::Ran;
  report.fetch = fetch;
  return report;
}

std::vector<AgentSyncOutcome> one_at_a_time(const std::vector<std::string>& ids, bool ignore_backoff,
                                            const SyncAllObserver& progress) {
  std::vector<AgentSyncOutcome> outcomes;
  for (const std::string& id : ids) {
    outcomes.push_back({id, sync_agent_now_report(id, ignore_backoff)});
    if (progress) progress({outcomes.size(), ids.size(), id});
  }
  return outcomes;
}

}  // namespace

std::vector<AgentSyncOutcome> sync_all_agents_now(bool ignore_backoff, const SyncAllObserver& progress) {
  const std::vector<std::string> ids = agents_with_worktrees();
  const SyncSettings settings = load_sync_settings();
  // Off, failing or backing off, each agent's report says so as its own
  // sync would; no git runs.
  if (ids.empty() || settings.state != SyncState::Enabled ||
      (!ignore_backoff && settings.retry_pending(platform::now_rfc3339()))) {
    return one_at_a_time(ids, ignore_backoff, progress);
  }
  const fs::path store = seed_dir();
  // Every worktree reads origin from the store's configuration.
  wire_origin(store);

  if (progress) progress({0, ids.size(), {}});
  const auto fetched = fetch_store_agents(store);
  const SyncStep fetch_step = step_of(fetched, limits::kRemoteStep);
  const auto refs = agent_refs(store);

  std::vector<AgentRun> runs;
  std::map<std::string, std::string> moved;  // origin's copies that differ from the local branch
  std::vector<std::string> locals;
  for (const std::string& id : ids) {
    auto found = agent_worktree_or_error(id);
    if (!found) {
      runs.push_back({id, {}, std::unexpected(found.error())});
      continue;
    }
    runs.push_back({id, std::move(*found), started_report(id, fetch_step)});
    const auto local = ref_in(refs, local_ref(id));
    const auto remote = ref_in(refs, tracking_ref(id));
    if (local) locals.push_back(local_ref(id));
    if (local && remote && *local != *remote) moved.emplace(tracking_ref(id), *remote);
  }
  // One git run says which branches the remote moved; on no answer every
  // one whose copy differs is taken for moved (its rebase finds out).
  const auto moved_commits = fetched ? commits_reached(store, moved, locals) : std::nullopt;
  std::set<std::string> to_rebase;
  if (moved_commits) {
    for (const auto& [ref, commits] : *moved_commits) to_rebase.insert(ref);
  } else if (fetched) {
    for (const auto& [ref, commit] : moved) to_rebase.insert(ref);
  }

  std::optional<GitRunError> rebase_failure;
  std::size_t done = 0;
  for (AgentRun& run : runs) {
    // The last agent is done once the push is over.
    if (progress && done > 0 && done < runs.size()) progress({done, runs.size(), runs[done - 1].id});
    ++done;
    if (!run.report) continue;
    SyncReport& report = *run.report;
    if (rebase_in_progress(run.worktree)) {
      // Left by a sync that was killed, or one that runs now: under the
      // agent's lock only the first is still there.
      if (const auto lock = lock_agent(run.id, kAgentLockWait); lock) (void)abort_stuck_rebase(run.worktree);
    }
    const auto local = ref_in(refs, local_ref(run.id));
    const auto remote = ref_in(refs, tracking_ref(run.id));
    if (!fetched || !remote || !local) {
      // As one agent's sync: after a failed fetch, or for a branch the
      // remote lacks, the push still runs (and makes the branch).
      run.to_push = true;
      continue;
    }
    if (!to_rebase.contains(tracking_ref(run.id))) {
      run.to_push = *local != *remote;
      report.in_sync = !run.to_push;
      continue;
    }
    const auto lock = lock_agent(run.id, kAgentLockWait);
    if (!lock) {
      run.report = std::unexpected(lock.error());
      continue;
    }
    const std::string& id = run.id;
    const auto rebased = rebase_onto_fetched(agent_branch(id), run.worktree, report,
                                             [&id](const fs::path& dir, const SyncReport& made) {
                                               return detail::put_back_sync_stash(id, dir, made);
                                             });
    if (!rebased) {
      run.rebase_failed = true;
      if (!rebase_failure) rebase_failure = rebased.error();
      run.to_push = true;
      continue;
    }
    // Only behind: the rebase made it the remote's, and nothing is left to send.
    const auto head = git_in(run.worktree, {"rev-parse", "HEAD"});
    run.to_push = !head || *head != *remote;
    report.in_sync = !run.to_push;
  }

  // What each push sends: the commits of its branch, as the rebases left
  // it, that no branch of the remote holds (a new branch is sent whole).
  const auto now = agent_refs(store);
  std::vector<std::string> branches;
  std::map<std::string, std::string> sending;
  for (const AgentRun& run : runs) {
    if (!run.report || !run.to_push) continue;
    branches.push_back(agent_branch(run.id));
    if (const auto head = ref_in(now, local_ref(run.id))) sending.emplace(local_ref(run.id), *head);
  }
  std::vector<std::string> on_remote;
  for (const auto& [name, commit] : now) {
    if (name.starts_with("refs/remotes/origin/")) on_remote.push_back(name);
  }
  const auto to_send = commits_reached(store, sending, on_remote);
  const StorePush push = branches.empty() ? StorePush{} : push_store_branches(store, branches);

  for (AgentRun& run : runs) {
    if (!run.report || !run.to_push) continue;
    SyncReport& report = *run.report;
    ++report.push_attempts;
    const auto found = push.branches.find(agent_branch(run.id));
    if (found == push.branches.end()) {
      report.push = push.failed ? step_of(std::unexpected(*push.failed), push.limit)
                                : SyncStep{false, "git gave no status for " + local_ref(run.id)};
      continue;
    }
    report.push = SyncStep{found->second.ok, found->second.text};
    if (found->second.ok) {
      if (to_send) {
        if (const auto sent = to_send->find(local_ref(run.id)); sent != to_send->end()) report.pushed = sent->second;
      }
      continue;
    }
    run.alone = !run.rebase_failed && lost_push_race(found->second.error());
  }
  record_sync_outcome(run_outcome(runs, push, fetched, !push.branches.empty(), rebase_failure));

  std::vector<AgentSyncOutcome> outcomes;
  for (AgentRun& run : runs) {
    if (run.alone) {
      // Another machine pushed this branch after the store's fetch: its own
      // sync fetches, rebases and pushes again, winning races as it does.
      run.report = sync_agent_now_report(run.id, /*ignore_backoff=*/true);
    } else if (run.report) {
      // The observer is told while the agent's lock is held, as for one
      // agent's sync; a lock that stays taken does not keep the report
      // from the journal.
      const auto lock = lock_agent(run.id, kAgentLockWait);
      publish_sync_report(*run.report);
    }
    outcomes.push_back({run.id, std::move(run.report)});
  }
  if (progress && !runs.empty()) progress({runs.size(), runs.size(), runs.back().id});
  return outcomes;
}

}  // namespace qel
