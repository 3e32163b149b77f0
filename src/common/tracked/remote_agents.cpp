// The agents the sync's remote holds: one fetch of every agent branch into
// the store, then one listing of the copies it made.
#include "qel/remote_agents.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/store_fetch.hpp"
#include "common/tracked/error.hpp"
#include "common/tracked/git_query.hpp"
#include "qel/store.hpp"

namespace qel {

using detail::fetch_agent_branches_into_store;
using detail::fetch_failure_text;
using detail::git_in;
using detail::is_agent_branch;
using detail::store_fetch_source;

namespace {

// The trailing slash limits for-each-ref to refs below origin, and lstrip=3 in kListFormat cuts
// exactly these three parts: refs/remotes/origin/x is listed as x.
constexpr std::string_view kTrackingPrefix = "refs/remotes/origin/";
// These two bytes must stay equal to the %1f and %1e in kListFormat. A line feed could not
// separate records, since a commit message holds line feeds of its own.
constexpr char kFieldEnd = '\x1f';
constexpr char kRecordEnd = '\x1e';
// Branch, commit, its abbreviation, committer time, subject, whole message.
constexpr std::string_view kListFormat =
    "--format=%(refname:lstrip=3)%1f%(objectname)%1f%(objectname:short)%1f%(committerdate:iso-strict)%1f"
    "%(contents:subject)%1f%(contents)%1e";

// Gives nothing for a ref whose name is not an agent branch, and for the bare line feed after the
// last kRecordEnd, which does not split into six fields.
std::optional<RemoteAgent> parse_record(std::string_view record) {
  // for-each-ref ends each record with a line feed of its own.
  while (record.starts_with('\n')) record.remove_prefix(1);
  const auto fields = text::split_fields(record, kFieldEnd);
  if (fields.size() != 6 || !is_agent_branch(fields[0])) return std::nullopt;
  RemoteAgent agent;
  // Cuts the first two characters of the branch name, so the is_agent_branch check has to come
  // before it.
  agent.id = fields[0].substr(2);
  // The subject (field 4) goes in before the time (field 3), unlike their order in kListFormat.
  agent.head = HeadCommit{fields[1], fields[2], fields[4], platform::rfc3339_plus_seconds(fields[3], 0)};
  agent.stamp = parse_commit_stamp(fields[5]);
  // The worktree stays unset unless a .git is there: a leftover directory alone does not count.
  if (platform::exists_following_links(agent_worktree_dir(agent.id) / ".git")) {
    agent.worktree = agent_worktree_dir(agent.id);
  }
  return agent;
}

// For origin the configured URL is looked up; the plain name stays when git cannot give one.
std::string remote_shown(const std::filesystem::path& store, const std::string& source) {
  if (source != "origin") return source;
  const auto url = git_in(store, {"config", "--get", "remote.origin.url"});
  return url ? *url : source;
}

}  // namespace

std::expected<RemoteAgents, TrackedError> read_remote_agents() {
  const SyncSettings settings = load_sync_settings();
  // Checked before init_tracked_store, so a call without enabled sync ends before the store is
  // opened.
  if (settings.state != SyncState::Enabled) {
    return std::unexpected(TrackedError::stopped(fmt::format(
        "cannot list the remote's agents: sync is {}, not enabled, so there is no remote to ask (turn it on with: "
        "qel sync enable URL)",
        sync_state_text(settings.state))));
  }
  const auto store = init_tracked_store();
  if (!store) return std::unexpected(store.error());
  const auto source = store_fetch_source(*store, settings);
  if (!source) {
    return std::unexpected(TrackedError::stopped(
        "cannot list the remote's agents: sync is enabled but no remote URL is set (set one with: qel sync enable "
        "URL)"));
  }
  RemoteAgents listed;
  listed.remote = remote_shown(*store, *source);
  // A failed fetch ends the call, because tracking refs left by an earlier fetch would otherwise
  // be listed as the remote's present state.
  if (const auto fetched = fetch_agent_branches_into_store(*store, *source); !fetched) {
    if (fetched.error().kind() == GitRunError::Kind::SpawnFailed) {
      return std::unexpected(TrackedError::from(fetched.error()));
    }
    return std::unexpected(TrackedError::stopped(fmt::format(
        "cannot list the remote's agents: the fetch from the remote failed: {}; check that the remote answers "
        "(git ls-remote URL), then try again",
        fetch_failure_text(fetched.error()))));
  }
  const auto refs = git_in(*store, {"for-each-ref", std::string(kListFormat), std::string(kTrackingPrefix)});
  if (!refs) {
    return std::unexpected(TrackedError::stopped(fmt::format(
        "cannot list the remote's agents: the fetch worked but git cannot list what came: {}; try again",
        refs.error().message())));
  }
  for (const std::string& record : text::split_fields(*refs, kRecordEnd)) {
    if (auto agent = parse_record(record)) listed.agents.push_back(std::move(*agent));
  }
  std::ranges::sort(listed.agents, {}, &RemoteAgent::id);
  return listed;
}

}  // namespace qel
