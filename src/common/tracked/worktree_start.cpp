/*
 * Picks the `worktree add` arguments for a new agent's branch and words the line reported
 * afterwards. choose_worktree_start tries the checks that need no fetch first, and each of them
 * can settle on main; only a fetch that succeeds makes the remote's branch the start. The result
 * then goes to worktree_started_note together with the add's output. The latest failed fetch sits
 * in one process-wide slot behind a mutex, shared by the threads that add worktrees.
 */
#include "common/tracked/worktree_start.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/shown_text.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/store_fetch.hpp"

namespace qel::detail {
namespace {

// The last store fetch of this process that could not reach the remote:
// which store, which remote, why and when.  Worktrees added soon after, of
// the same store from the same remote, do not ask again.
struct Unanswered {
  std::mutex mutex;
  std::filesystem::path store;
  std::string remote;  // the settings' remote_url
  std::string reason;
  std::chrono::steady_clock::time_point at;
  // Needed beside `at`, whose initial value is the steady clock's epoch and could itself lie less
  // than a minute back.
  bool set = false;
};

// As long as the sync's first back-off step: a remote that comes back is
// asked again after that.
constexpr auto kNotAskedAgainFor = std::chrono::minutes(1);

Unanswered& unanswered() {
  static Unanswered state;
  return state;
}

// The lock covers only this look, not the fetch that may follow, so threads that start together
// can each ask the remote once before the first failure is noted.
std::optional<std::string> earlier_failure(const std::filesystem::path& store, std::string_view remote) {
  auto& state = unanswered();
  const std::lock_guard lock(state.mutex);
  // A failure noted at second 10 is reused at second 69; at second 70 the remote is asked again.
  const bool recent = std::chrono::steady_clock::now() - state.at < kNotAskedAgainFor;
  if (!state.set || !recent || state.store != store || state.remote != remote) return std::nullopt;
  return state.reason;
}

// There is one slot: a failure for another store or remote replaces this one, and the replaced
// pair is asked again at its next add.
void remember_failure(const std::filesystem::path& store, std::string_view remote, std::string reason) {
  auto& state = unanswered();
  const std::lock_guard lock(state.mutex);
  state.store = store;
  state.remote = std::string(remote);
  state.reason = std::move(reason);
  state.at = std::chrono::steady_clock::now();
  state.set = true;
}

WorktreeStart from_main(const std::string& branch, std::optional<std::string> note = std::nullopt) {
  return WorktreeStart{{"-b", branch, "main"}, false, std::move(note)};
}

std::string from_main_line(std::string_view id, std::string_view why) {
  return fmt::format(
      "tracked: {0}'s worktree starts from main: {1}; if the remote holds {0}'s work from another machine, the first "
      "sync that reaches it rebases this worktree's commits onto it",
      id, why);
}

}  // namespace

WorktreeStart choose_worktree_start(const std::filesystem::path& store, std::string_view id) {
  const std::string branch = agent_branch(id);
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled) return from_main(branch);
  if (settings.retry_pending(platform::now_rfc3339())) {
    return from_main(branch, from_main_line(id, fmt::format("the sync is backing off until {}, so the remote was "
                                                            "not asked for {}",
                                                            settings.next_retry_after_ts.value_or("?"), branch)));
  }
  const auto source = store_fetch_source(store, settings);
  if (!source) return from_main(branch);
  // Keyed by the settings' URL: the source turns from it to "origin" once
  // the first worktree has wired the store.
  const std::string remote = settings.remote_url.value_or("");
  if (const auto failed = earlier_failure(store, remote)) {
    return from_main(branch, from_main_line(id, fmt::format("the remote did not answer a fetch less than a minute "
                                                            "ago ({}), so it was not asked for {}",
                                                            *failed, branch)));
  }
  const auto fetched = fetch_agent_branch_into_store(store, *source, branch);
  // Without --no-track git would by default make origin's branch the upstream of the new one,
  // because the start point is a remote-tracking ref.
  if (fetched) return WorktreeStart{{"--no-track", "-b", branch, "refs/remotes/origin/" + branch}, true, std::nullopt};
  // Tested before remember_failure: a missing branch is an answer from the remote, and noting it
  // would keep the next agents from fetching theirs for a minute.
  if (remote_lacks_branch(fetched.error())) return from_main(branch);  // a new agent
  const std::string reason = fetch_failure_text(fetched.error());
  remember_failure(store, remote, reason);
  return from_main(branch, from_main_line(id, fmt::format("cannot fetch {} from the remote ({})", branch, reason)));
}

std::optional<std::string> worktree_started_note(const WorktreeStart& start, std::string_view id,
                                                 std::string_view added) {
  if (!start.from_remote) return start.from_main_note;
  constexpr std::string_view kHeadAt = "HEAD is now at ";
  std::string at;
  // "HEAD is now at 1a2b3c4 Add notes" gives " at 1a2b3c4 Add notes"; with no such line `at` stays
  // empty and the sentence still reads whole.
  for (const std::string& line : text::split_fields(added, '\n')) {
    if (line.starts_with(kHeadAt)) {
      at = fmt::format(" at {}", text::escape_controls(text::trim(std::string_view(line).substr(kHeadAt.size()))));
    }
  }
  return fmt::format("tracked: {0}'s worktree continues the remote's {1}{2} (where the last machine to sync {0} "
                     "left it)",
                     id, agent_branch(id), at);
}

}  // namespace qel::detail
