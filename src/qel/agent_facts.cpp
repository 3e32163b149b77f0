/*
 * Gathers what git reports about each agent worktree of a store. read_agent_facts lists the
 * worktrees, reads origin's refs once for all of them, then queries each worktree for its head,
 * its changes and its distance from origin. Only a failed listing fails the whole call; a later
 * query that fails leaves its own field empty and the reading goes on.
 */
#include "qel/agent_facts.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/sync/timestamp.hpp"
#include "common/tracked/worktree.hpp"
#include "qel/git_query.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

// One block of git's listing; `branch` stays empty when the block names none, as with a detached
// HEAD.
struct ListedWorktree {
  std::string id;
  std::optional<std::string> branch;
};

// The worktree paths git keeps may differ in spelling from ours (symbolic
// links, separators): the directories are compared, not the texts.
bool is_agent_worktree(const fs::path& listed, const std::string& id) {
  std::error_code error;
  // The id is checked before a path is built from it. With an error code, a directory that is gone
  // gives false instead of throwing.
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
      // The directory's last name serves as the id; a worktree elsewhere that happens to share the
      // name fails the comparison and is left out.
      if (auto id = platform::unicode_path_text(path->filename()); id && is_agent_worktree(*path, *id)) {
        worktrees.push_back({*id, branch});
      }
    }
    path.reset();
    branch.reset();
  };
  for (const std::string& line : split_fields(listing, '\n')) {
    if (line.starts_with("worktree ")) {
      // A new "worktree" line is what ends the block before it. The offsets are prefix lengths: 9
      // here and 18 for the branch, so refs/heads/feature/x gives feature/x.
      flush();
      path = platform::path_from_text(std::string_view(line).substr(9));
    } else if (line.starts_with("branch refs/heads/")) {
      branch = line.substr(18);
    }
  }
  // No line follows the last block to end it.
  flush();
  return worktrees;
}

std::optional<HeadCommit> head_commit(const fs::path& worktree) {
  const auto shown = git_in(worktree, {"log", "-1", "--format=%H%x1f%cI%x1f%s", "HEAD"});
  if (!shown) return std::nullopt;
  auto fields = split_fields(*shown, '\x1f');
  // A subject holding the separator itself would make more than three fields, and is given as
  // unknown rather than cut.
  if (fields.size() != 3) return std::nullopt;
  return HeadCommit{fields[0], fields[2], rfc3339_plus_seconds(fields[1], 0)};
}

std::optional<bool> has_uncommitted_files(const fs::path& worktree) {
  // --no-optional-locks: a status must never take the index lock a commit
  // running at the same time needs.
  const auto changes =
      git_in(worktree, {"--no-optional-locks", "status", "--porcelain", "--untracked-files=normal"});
  if (!changes) return std::nullopt;
  // Porcelain output is empty for a clean worktree; untracked files count as changes, ignored ones
  // do not.
  return !changes->empty();
}

std::optional<std::size_t> count_text(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12x" has to be caught by the end check.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<OriginDistance> origin_distance(const fs::path& worktree, const std::string& tracking_ref) {
  // With three dots, left counts commits only in HEAD and right those only in the ref: "3", tab,
  // "1" means ahead 3, behind 1.
  const auto counted = git_in(worktree, {"rev-list", "--left-right", "--count", "HEAD..." + tracking_ref});
  if (!counted) return std::nullopt;
  const auto fields = split_fields(*counted, '\t');
  if (fields.size() != 2) return std::nullopt;
  const auto ahead = count_text(fields[0]);
  const auto behind = count_text(fields[1]);
  if (!ahead || !behind) return std::nullopt;
  return OriginDistance{*ahead, *behind};
}

// The remote-tracking refs of origin, shared by every worktree of the store.
std::set<std::string> fetched_refs(const fs::path& store) {
  const auto listed = git_in(store, {"for-each-ref", "--format=%(refname)", "refs/remotes/origin/"});
  // A failed query looks like nothing fetched, so every agent's origin stays empty.
  if (!listed) return {};
  const auto refs = split_fields(*listed, '\n');
  return {refs.begin(), refs.end()};
}

std::expected<std::vector<ListedWorktree>, Failure> listed_worktrees(const fs::path& store) {
  const auto listing = git_in(store, {"worktree", "list", "--porcelain"});
  if (!listing) {
    return fail(fmt::format("cannot list the agent worktrees of {}: {}", git_path_text(store),
                            git_error_text(listing.error())));
  }
  auto worktrees = parse_worktree_list(*listing);
  std::ranges::sort(worktrees, {}, &ListedWorktree::id);
  return worktrees;
}

}  // namespace

std::optional<std::string> origin_url_in(const fs::path& dir) {
  // git config also fails when the key is not set, so that and an empty value both give nullopt.
  auto url = git_in(dir, {"config", "--get", "remote.origin.url"});
  if (!url || url->empty()) return std::nullopt;
  return std::move(*url);
}

std::expected<std::vector<AgentFacts>, Failure> read_agent_facts(const fs::path& store) {
  const auto worktrees = listed_worktrees(store);
  if (!worktrees) return std::unexpected(worktrees.error());
  const std::set<std::string> fetched = fetched_refs(store);
  std::vector<AgentFacts> agents;
  for (const auto& listed : *worktrees) {
    AgentFacts facts;
    facts.id = listed.id;
    facts.worktree = agent_worktree_dir(listed.id);
    facts.branch = listed.branch;
    facts.head = head_commit(facts.worktree);
    facts.uncommitted = has_uncommitted_files(facts.worktree);
    if (facts.branch) {
      const std::string tracking = "refs/remotes/origin/" + *facts.branch;
      // Looking in the set first spares a rev-list that would fail on a ref that does not exist.
      if (fetched.contains(tracking)) facts.origin = origin_distance(facts.worktree, tracking);
    }
    agents.push_back(std::move(facts));
  }
  return agents;
}

}  // namespace qel::cli
