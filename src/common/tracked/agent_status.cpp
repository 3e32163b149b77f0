// What every agent worktree looks like, for `qel status` and hosts alike.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/stash_list.hpp"
#include "common/tracked/worktree.hpp"
#include "qel/agent_status.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

struct ListedWorktree {
  std::string id;
  std::optional<std::string> branch;
};

// The worktree paths git keeps may differ in spelling from ours (symbolic
// links, separators): the directories are compared, not the texts.
bool is_agent_worktree(const fs::path& listed, const std::string& id) {
  std::error_code error;
  return is_valid_id(id) && fs::equivalent(listed, agent_worktree_dir(id), error) && !error;
}

// `worktree list --porcelain`: blocks of "worktree <path>", then "HEAD
// <id>", "branch refs/heads/<name>" or "detached", "bare", and so on.
std::vector<ListedWorktree> parse_worktree_list(std::string_view listing) {
  std::vector<ListedWorktree> worktrees;
  std::optional<fs::path> path;
  std::optional<std::string> branch;
  auto flush = [&] {
    if (path) {
      if (auto id = platform::unicode_path_text(path->filename()); id && is_agent_worktree(*path, *id)) {
        worktrees.push_back({*id, branch});
      }
    }
    path.reset();
    branch.reset();
  };
  for (const std::string& line : text::split_fields(listing, '\n')) {
    if (line.starts_with("worktree ")) {
      flush();
      path = platform::path_from_text(std::string_view(line).substr(9));
    } else if (line.starts_with("branch refs/heads/")) {
      branch = line.substr(18);
    }
  }
  flush();
  return worktrees;
}

std::optional<HeadCommit> head_commit(const fs::path& worktree) {
  const auto shown = git_in(worktree, {"log", "-1", "--format=%H%x1f%h%x1f%cI%x1f%s", "HEAD"});
  if (!shown) return std::nullopt;
  auto fields = text::split_fields(*shown, '\x1f');
  if (fields.size() != 4) return std::nullopt;
  return HeadCommit{fields[0], fields[1], fields[3], rfc3339_plus_seconds(fields[2], 0)};
}

std::optional<bool> has_uncommitted_files(const fs::path& worktree) {
  // --no-optional-locks: a status must never take the index lock a commit
  // running at the same time needs.
  const auto changes =
      git_in(worktree, {"--no-optional-locks", "status", "--porcelain", "--untracked-files=normal"});
  if (!changes) return std::nullopt;
  return !changes->empty();
}

std::optional<std::size_t> count_text(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<OriginDistance> origin_distance(const fs::path& worktree, const std::string& tracking_ref) {
  const auto counted = git_in(worktree, {"rev-list", "--left-right", "--count", "HEAD..." + tracking_ref});
  if (!counted) return std::nullopt;
  const auto fields = text::split_fields(*counted, '\t');
  if (fields.size() != 2) return std::nullopt;
  const auto ahead = count_text(fields[0]);
  const auto behind = count_text(fields[1]);
  if (!ahead || !behind) return std::nullopt;
  return OriginDistance{*ahead, *behind};
}

// One rule whether the agent ever synced or not: a commit is pushed once
// some remote-tracking ref holds it.  The store's main is left out too: every
// agent branch starts from it, and its commits are the store's, not the
// agent's (a branch never pushed would otherwise count them).
std::optional<std::size_t> unpushed_commits(const fs::path& worktree) {
  const auto counted = git_in(worktree, {"rev-list", "--count", "HEAD", "--not", "--remotes", "refs/heads/main"});
  if (!counted) return std::nullopt;
  return count_text(*counted);
}

// The remote-tracking refs of origin, shared by every worktree of the store.
std::set<std::string> fetched_refs(const fs::path& store) {
  const auto listed = git_in(store, {"for-each-ref", "--format=%(refname)", "refs/remotes/origin/"});
  if (!listed) return {};
  const auto refs = text::split_fields(*listed, '\n');
  return {refs.begin(), refs.end()};
}

// How many entries the sync put aside per agent.  A stash list git cannot
// read counts as empty here: the status still shows everything else, and
// `qel stash list` names the failure.
std::map<std::string, std::size_t> stash_counts(const fs::path& store) {
  std::map<std::string, std::size_t> counts;
  const auto entries = read_stash_entries(store, std::nullopt, /*with_files=*/false);
  if (!entries) return counts;
  for (const auto& entry : *entries) ++counts[entry.agent];
  return counts;
}

std::expected<std::vector<ListedWorktree>, TrackedError> listed_worktrees(const fs::path& store) {
  const auto listing = git_in(store, {"worktree", "list", "--porcelain"});
  if (!listing) {
    return std::unexpected(TrackedError::stopped(fmt::format(
        "cannot list the agent worktrees of {}: {}", git_path_text(store), listing.error().message())));
  }
  auto worktrees = parse_worktree_list(*listing);
  std::ranges::sort(worktrees, {}, &ListedWorktree::id);
  return worktrees;
}

}  // namespace

std::expected<std::vector<AgentStatus>, TrackedError> read_agent_statuses() {
  const fs::path store = store_as_found();
  const auto worktrees = listed_worktrees(store);
  if (!worktrees) return std::unexpected(worktrees.error());
  const std::set<std::string> fetched = fetched_refs(store);
  const std::map<std::string, std::size_t> stashed = stash_counts(store);
  std::vector<AgentStatus> agents;
  for (const auto& listed : *worktrees) {
    AgentStatus status;
    status.id = listed.id;
    status.worktree = agent_worktree_dir(listed.id);
    status.branch = listed.branch;
    status.head = head_commit(status.worktree);
    status.uncommitted = has_uncommitted_files(status.worktree);
    if (status.branch) {
      const std::string tracking = "refs/remotes/origin/" + *status.branch;
      if (fetched.contains(tracking)) status.origin = origin_distance(status.worktree, tracking);
    }
    if (const auto found = stashed.find(listed.id); found != stashed.end()) status.stash_entries = found->second;
    status.unpushed = unpushed_commits(status.worktree);
    agents.push_back(std::move(status));
  }
  return agents;
}

std::optional<HeadCommit> agent_head(std::string_view id) {
  if (!is_valid_id(id)) return std::nullopt;
  return head_commit(agent_worktree_dir(id));
}

std::optional<std::string> store_origin_url() {
  const fs::path store = store_as_found();
  if (!platform::exists_following_links(store)) return std::nullopt;
  auto url = git_in(store, {"config", "--get", "remote.origin.url"});
  if (!url || url->empty()) return std::nullopt;
  return std::move(*url);
}

}  // namespace qel
