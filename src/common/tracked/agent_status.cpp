// What every agent worktree looks like, for `qel status` and hosts alike.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/stash_list.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked/worktree_link.hpp"
#include "qel/agent_status.hpp"

namespace qel {

using detail::agent_worktree_or_error;
using detail::check_worktree_link;
using detail::git_in;
using detail::git_in_with_input;
using detail::is_agent_branch;
using detail::read_stash_entries;
using detail::store_as_found;

namespace {

namespace fs = std::filesystem;

struct ListedWorktree {
  std::string id;
  std::optional<std::string> branch;
  std::optional<std::string> head;  // the commit id HEAD names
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
  ListedWorktree current;
  auto flush = [&] {
    if (path) {
      if (auto id = platform::unicode_path_text(path->filename()); id && is_agent_worktree(*path, *id)) {
        current.id = std::move(*id);
        worktrees.push_back(std::move(current));
      }
    }
    path.reset();
    current = ListedWorktree{};
  };
  for (const std::string& line : text::split_fields(listing, '\n')) {
    if (line.starts_with("worktree ")) {
      flush();
      path = platform::path_from_text(std::string_view(line).substr(9));
    } else if (line.starts_with("HEAD ")) {
      current.head = line.substr(5);
    } else if (line.starts_with("branch refs/heads/")) {
      current.branch = line.substr(18);
    }
  }
  flush();
  return worktrees;
}

// Threads that run the worktrees' git at once: one per core, two at the
// least (a git start waits on the disk now and then), eight at the most.
constexpr unsigned kMostThreads = 8;

constexpr std::string_view kHeadFormat = "--format=%H%x1f%h%x1f%cI%x1f%s";

std::optional<HeadCommit> parse_head_commit(std::string_view shown) {
  auto fields = text::split_fields(shown, '\x1f');
  if (fields.size() != 4) return std::nullopt;
  return HeadCommit{fields[0], fields[1], fields[3], platform::rfc3339_plus_seconds(fields[2], 0)};
}

std::optional<HeadCommit> head_commit(const fs::path& worktree) {
  const auto shown = git_in(worktree, {"log", "-1", std::string(kHeadFormat), "HEAD"});
  if (!shown) return std::nullopt;
  return parse_head_commit(*shown);
}

std::set<std::string> listed_heads(const std::vector<ListedWorktree>& worktrees) {
  std::set<std::string> heads;
  for (const auto& listed : worktrees) {
    if (listed.head) heads.insert(*listed.head);
  }
  return heads;
}

// The commits every worktree's HEAD names, by id, in one run.
std::map<std::string, HeadCommit> head_commits(const fs::path& store, const std::set<std::string>& heads) {
  std::map<std::string, HeadCommit> commits;
  if (heads.empty()) return commits;
  std::string input;
  for (const auto& head : heads) input += head + '\n';
  // A subject is one line: git joins the lines of its paragraph.
  const auto shown =
      git_in_with_input(store, {"log", "--no-walk=unsorted", "--stdin", std::string(kHeadFormat)}, input);
  if (!shown) return commits;
  for (const std::string& line : text::split_fields(*shown, '\n')) {
    if (auto commit = parse_head_commit(line)) commits.emplace(commit->commit, std::move(*commit));
  }
  return commits;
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
// agent's (a branch never pushed would otherwise count them).  One run for
// every worktree: git lists the commits some head has and none of those
// refs, each with its parents, and each head's share is counted here.
// nullopt when git cannot tell.
std::optional<std::map<std::string, std::size_t>> unpushed_commits(const fs::path& store,
                                                                   const std::set<std::string>& heads,
                                                                   const std::set<std::string>& remote_refs) {
  std::map<std::string, std::size_t> counts;
  if (heads.empty()) return counts;
  std::string input;
  for (const auto& head : heads) input += head + '\n';
  input += "^refs/heads/main\n";
  for (const auto& ref : remote_refs) input += '^' + ref + '\n';
  const auto listed = git_in_with_input(store, {"rev-list", "--parents", "--stdin"}, input);
  if (!listed) return std::nullopt;
  std::map<std::string, std::vector<std::string>> parents;
  for (const std::string& line : text::split_fields(*listed, '\n')) {
    auto ids = text::split_fields(line, ' ');
    if (ids.empty()) continue;
    std::string commit = std::move(ids.front());
    ids.erase(ids.begin());
    parents.emplace(std::move(commit), std::move(ids));
  }
  // Every commit a head reaches without passing a pushed one is listed: a
  // commit behind a pushed one is pushed too.
  for (const auto& head : heads) {
    std::set<std::string_view> seen;
    std::vector<std::string_view> waiting{head};
    while (!waiting.empty()) {
      const std::string_view commit = waiting.back();
      waiting.pop_back();
      const auto found = parents.find(std::string(commit));
      if (found == parents.end() || !seen.insert(found->first).second) continue;
      for (const auto& parent : found->second) waiting.emplace_back(parent);
    }
    counts[head] = seen.size();
  }
  return counts;
}

// Every remote-tracking ref of the store, shared by all its worktrees.
std::set<std::string> remote_tracking_refs(const fs::path& store) {
  const auto listed = git_in(store, {"for-each-ref", "--format=%(refname)", "refs/remotes/"});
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

// What one `git status` of a worktree tells.
struct WorktreeState {
  std::optional<bool> uncommitted;
  std::optional<OriginDistance> origin;
};

// `status --porcelain=v2 --branch`: header lines "# branch.<what> ...",
// then one line per changed or untracked path.
WorktreeState parse_status(std::string_view shown, std::string_view upstream) {
  WorktreeState state{.uncommitted = false, .origin = std::nullopt};
  bool upstream_is_origin = false;
  for (const std::string& line : text::split_fields(shown, '\n')) {
    if (!line.starts_with("# ")) {
      state.uncommitted = state.uncommitted.value_or(false) || !line.empty();
    } else if (line.starts_with("# branch.upstream ")) {
      upstream_is_origin = std::string_view(line).substr(18) == upstream;
    } else if (line.starts_with("# branch.ab +") && upstream_is_origin) {
      const auto fields = text::split_fields(std::string_view(line).substr(13), ' ');
      if (fields.size() != 2 || !fields[1].starts_with('-')) continue;
      const auto ahead = count_text(fields[0]);
      const auto behind = count_text(std::string_view(fields[1]).substr(1));
      if (ahead && behind) state.origin = OriginDistance{*ahead, *behind};
    }
  }
  return state;
}

// One git run per worktree: its changes and, for an agent's branch, how far
// it is from origin's copy, which git counts when told that copy is the
// branch's upstream.  The library sets no upstream: it is given for this run
// only.  --no-optional-locks: a status must never take the index lock a
// commit running at the same time needs.
WorktreeState worktree_state(const fs::path& worktree, const std::optional<std::string>& branch,
                             bool origin_fetched) {
  std::vector<std::string> args{"--no-optional-locks"};
  const bool ask_distance = origin_fetched && branch && is_agent_branch(*branch);
  if (ask_distance) {
    args.insert(args.end(), {"-c", fmt::format("branch.{}.remote=origin", *branch), "-c",
                             fmt::format("branch.{}.merge=refs/heads/{}", *branch, *branch)});
  }
  args.insert(args.end(), {"status", "--porcelain=v2", "--branch", "--ahead-behind", "--untracked-files=normal"});
  const auto shown = git_in(worktree, std::move(args));
  if (!shown) return {};
  WorktreeState state = parse_status(*shown, branch ? "origin/" + *branch : std::string());
  // A branch whose own upstream the user set elsewhere, or a branch not
  // named as agents' are, is counted apart.
  if (origin_fetched && branch && !state.origin) state.origin = origin_distance(worktree, "refs/remotes/origin/" + *branch);
  return state;
}

// Runs work(k) for every k below `count` on a few threads: the worktrees'
// git runs are independent of one another, and most of each is starting a
// process, which the machine's cores do side by side.
template <class Work>
void side_by_side(std::size_t count, Work&& work) {
  const std::size_t threads =
      std::min<std::size_t>(count, std::clamp(std::thread::hardware_concurrency(), 2U, kMostThreads));
  std::atomic<std::size_t> next{0};
  const auto take_turns = [&] {
    for (std::size_t k = next++; k < count; k = next++) work(k);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(take_turns);
  take_turns();
}

}  // namespace

std::expected<std::vector<AgentStatus>, TrackedError> read_agent_statuses() {
  const fs::path store = store_as_found();
  const auto worktrees = listed_worktrees(store);
  if (!worktrees) return std::unexpected(worktrees.error());
  // Each worktree's git below reads whatever repository its .git names.
  for (const auto& listed : *worktrees) {
    if (auto linked = check_worktree_link(listed.id); !linked) return std::unexpected(linked.error());
  }
  // What git can tell of every worktree at once: the head commits, the
  // commits no remote holds, the stash; then one run per worktree.
  const std::set<std::string> remote_refs = remote_tracking_refs(store);
  const std::set<std::string> heads = listed_heads(*worktrees);
  const std::map<std::string, HeadCommit> commits = head_commits(store, heads);
  const auto unpushed = unpushed_commits(store, heads, remote_refs);
  const std::map<std::string, std::size_t> stashed = stash_counts(store);
  std::vector<AgentStatus> agents;
  for (const auto& listed : *worktrees) {
    AgentStatus status;
    status.id = listed.id;
    status.worktree = agent_worktree_dir(listed.id);
    status.branch = listed.branch;
    if (listed.head) {
      if (const auto found = commits.find(*listed.head); found != commits.end()) status.head = found->second;
      if (unpushed) {
        if (const auto found = unpushed->find(*listed.head); found != unpushed->end()) status.unpushed = found->second;
      }
    }
    if (const auto found = stashed.find(listed.id); found != stashed.end()) status.stash_entries = found->second;
    agents.push_back(std::move(status));
  }
  side_by_side(agents.size(), [&](std::size_t k) {
    AgentStatus& status = agents[k];
    const bool origin_fetched = status.branch && remote_refs.contains("refs/remotes/origin/" + *status.branch);
    const WorktreeState state = worktree_state(status.worktree, status.branch, origin_fetched);
    status.uncommitted = state.uncommitted;
    status.origin = state.origin;
  });
  return agents;
}

std::optional<HeadCommit> agent_head(std::string_view id) {
  const auto worktree = agent_worktree_or_error(id);
  if (!worktree) return std::nullopt;
  return head_commit(*worktree);
}

std::optional<std::string> store_origin_url() {
  const fs::path store = store_as_found();
  if (!platform::exists_following_links(store)) return std::nullopt;
  auto url = git_in(store, {"config", "--get", "remote.origin.url"});
  if (!url || url->empty()) return std::nullopt;
  return std::move(*url);
}

}  // namespace qel
