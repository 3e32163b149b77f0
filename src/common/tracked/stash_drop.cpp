#include "common/tracked/stash_drop.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/git/identity.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/stash_list.hpp"
#include "qel/stash.hpp"

namespace qel {

using detail::bootstrap_identity_args;
using detail::check_agent_id;
using detail::read_agent_stash_entry;
using detail::store_as_found;

namespace fs = std::filesystem;

namespace detail {
namespace {

// The k of stash@{k} that holds `commit` now: other agents' syncs add and
// drop entries, so positions read earlier may have moved.
std::optional<std::size_t> current_position(const fs::path& store, const std::string& commit) {
  const auto log = git_in(store, {"log", "--walk-reflogs", "--format=%H", "refs/stash"});
  if (!log) return std::nullopt;
  const auto commits = text::split_fields(*log, '\n');
  const auto found = std::ranges::find(commits, commit);
  if (found == commits.end()) return std::nullopt;
  return static_cast<std::size_t>(found - commits.begin());
}

// "Dropped stash@{0} (<commit>)": which commit the drop removed.
std::string dropped_commit(std::string_view output) {
  const std::size_t open = output.rfind('(');
  const std::size_t close = output.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(output.substr(open + 1, close - open - 1));
}

// git's stash commands want a work tree; in the bare store the store itself
// stands in, as drop and store only write refs/stash and its log.
std::vector<std::string> stash_args(bool in_store, std::vector<std::string> args) {
  if (in_store) args.insert(args.begin(), "--work-tree=.");
  return args;
}

}  // namespace

std::expected<void, std::string> drop_stash_commit(const fs::path& store, const fs::path& worktree,
                                                   const std::string& commit) {
  const bool in_store = worktree.empty();
  const fs::path& where = in_store ? store : worktree;
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto position = current_position(store, commit);
    if (!position) return std::unexpected("the entry is no longer in the stash list");
    const auto dropped = git_in(where, stash_args(in_store, {"stash", "drop", fmt::format("stash@{{{}}}", *position)}));
    if (!dropped) return std::unexpected(dropped.error().message());
    const std::string removed = dropped_commit(*dropped);
    if (removed == commit) return {};
    if (removed.empty()) return std::unexpected("git did not say which entry it dropped: " + *dropped);
    const auto message = git_in(store, {"log", "-1", "--format=%s", removed});
    auto store_again = bootstrap_identity_args();
    const auto stored_args = stash_args(in_store, {"stash", "store", "-m", message.value_or("restored entry"), removed});
    store_again.insert(store_again.end(), stored_args.begin(), stored_args.end());
    if (auto stored = git_in(where, store_again); !stored) {
      return std::unexpected(fmt::format("dropped another entry ({}) by mistake and could not put it back: {}",
                                         removed, stored.error().message()));
    }
  }
  return std::unexpected("the stash list kept changing");
}

}  // namespace detail

std::expected<StashEntry, TrackedError> drop_stash_entry(std::string_view id, std::size_t index) {
  if (auto checked = check_agent_id(id); !checked) return std::unexpected(checked.error());
  const std::string what = fmt::format("cannot drop stash entry {} of {}", index, id);
  const auto stop = [](std::string sentence) { return std::unexpected(TrackedError::stopped(std::move(sentence))); };
  // Only this agent's sync adds entries of this agent, under its lock: the
  // index read below stays this agent's while it is held.  A removed agent
  // has no sync, and no lock file is made for it.
  std::optional<AgentLock> lock;
  if (platform::exists_following_links(agent_worktree_dir(id) / ".git")) {
    auto taken = lock_agent(id, kAgentLockWait);
    if (!taken) return stop(fmt::format("{}: {}", what, taken.error().message()));
    lock.emplace(std::move(*taken));
  }
  const fs::path store = store_as_found();
  auto read = read_agent_stash_entry(store, id, index, what);
  if (!read) return std::unexpected(read.error());
  StashEntry entry = std::move(*read);
  // In the store, which stands whether or not the agent still has a worktree.
  if (auto dropped = detail::drop_stash_commit(store, {}, entry.commit); !dropped) {
    return stop(fmt::format("{}: {}", what, dropped.error()));
  }
  return entry;
}

}  // namespace qel
