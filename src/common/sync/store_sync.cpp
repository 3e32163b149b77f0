#include "common/sync/store_sync.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "common/git/limits.hpp"
#include "common/git/runner.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/store_fetch.hpp"

namespace qel::detail {

using detail::run_git;

namespace {

// The names a run of push carries stay well under Windows' 32,767
// characters of command line, with room for git's own arguments.
constexpr std::size_t kPushNamesBudget = 24'000;

std::vector<std::string> in_store(const std::filesystem::path& store, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", platform::path_text(store)});
  return args;
}

// What the push sends, about, as bytes_to_push counts it for one branch.
std::uintmax_t bytes_to_push(const std::filesystem::path& store, const std::vector<std::string>& branches) {
  std::string input;
  for (const std::string& branch : branches) input += "refs/heads/" + branch + "\n";
  const auto counted = run_git(in_store(store, {"rev-list", "--objects", "--disk-usage", "--stdin", "--not",
                                                "--remotes=origin"}),
                               input, limits::kQuery);
  if (!counted) return 0;
  std::uintmax_t bytes = 0;
  const auto [end, error] = std::from_chars(counted->data(), counted->data() + counted->size(), bytes);
  return error == std::errc{} && end == counted->data() + counted->size() ? bytes : 0;
}

// Lines of git's standard error that name `branch` as a whole word of a ref
// ("refs/heads/a-quill" followed by a quote, a blank or the line's end).
std::string lines_naming(std::string_view stderr_text, const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  std::string lines;
  for (const std::string& line : text::split_fields(stderr_text, '\n')) {
    for (std::size_t at = line.find(ref); at != std::string::npos; at = line.find(ref, at + 1)) {
      const std::size_t after = at + ref.size();
      if (after == line.size() || line[after] == '\'' || line[after] == ' ' || line[after] == ':') {
        lines += "\n" + line;
        break;
      }
    }
  }
  return lines;
}

// --porcelain: "<flag>\t<from>:<to>\t<summary>" per ref; '!' is a refusal,
// every other flag (' ', '+', '-', '*', '=') a ref the remote now holds.
void read_porcelain(std::string_view out, std::string_view err, StorePush& push) {
  for (const std::string& line : text::split_fields(out, '\n')) {
    const auto fields = text::split_fields(line, '\t');
    if (fields.size() < 3 || fields[0].size() != 1) continue;
    const std::string_view to = std::string_view(fields[1]).substr(fields[1].find(':') + 1);
    constexpr std::string_view kHeads = "refs/heads/";
    if (!to.starts_with(kHeads)) continue;
    const std::string branch(to.substr(kHeads.size()));
    const bool ok = fields[0] != "!";
    push.branches[branch] = BranchPush{ok, ok ? fields[2] : fields[2] + lines_naming(err, branch)};
  }
}

}  // namespace

std::expected<std::string, GitRunError> fetch_store_agents(const std::filesystem::path& store) {
  auto fetched = fetch_agent_branches_into_store(store, "origin");
  // A commit's own sync was updating one of the same copies: it is soon
  // done, and the remote is not failing.
  if (!fetched && fetched.error().kind() == GitRunError::Kind::NonZero &&
      fetched.error().stderr_text().contains("cannot lock ref 'refs/remotes/origin/")) {
    fetched = fetch_agent_branches_into_store(store, "origin");
  }
  return fetched;
}

std::optional<std::map<std::string, std::vector<std::string>>> commits_reached(
    const std::filesystem::path& store, const std::map<std::string, std::string>& from,
    const std::vector<std::string>& except) {
  std::map<std::string, std::vector<std::string>> reached;
  if (from.empty()) return reached;
  std::string input;
  for (const auto& [ref, head] : from) input += head + "\n";
  for (const std::string& ref : except) input += "^" + ref + "\n";
  // Every commit wanted, oldest first, with its parents; which ref reaches
  // which is walked here, since two agents' branches may share a commit.
  const auto listed =
      run_git(in_store(store, {"rev-list", "--reverse", "--topo-order", "--parents", "--stdin"}), input, limits::kQuery);
  if (!listed) return std::nullopt;
  std::map<std::string, std::pair<std::size_t, std::vector<std::string>>> commits;  // id -> order, parents
  for (const std::string& line : text::split_fields(*listed, '\n')) {
    auto ids = text::split_fields(line, ' ');
    if (ids.empty()) continue;
    const std::string id = ids.front();
    ids.erase(ids.begin());
    commits.emplace(id, std::pair{commits.size(), std::move(ids)});
  }
  for (const auto& [ref, head] : from) {
    std::vector<std::string> walk{head};
    std::map<std::size_t, std::string> found;  // by order: oldest first
    while (!walk.empty()) {
      const std::string id = std::move(walk.back());
      walk.pop_back();
      const auto commit = commits.find(id);
      if (commit == commits.end() || found.contains(commit->second.first)) continue;
      found.emplace(commit->second.first, id);
      walk.insert(walk.end(), commit->second.second.begin(), commit->second.second.end());
    }
    if (found.empty()) continue;
    auto& list = reached[ref];
    for (auto& [order, id] : found) list.push_back(std::move(id));
  }
  return reached;
}

StorePush push_store_branches(const std::filesystem::path& store, const std::vector<std::string>& branches) {
  StorePush push;
  std::size_t next = 0;
  while (next < branches.size()) {
    std::vector<std::string> batch;
    std::size_t length = 0;
    while (next < branches.size() && (batch.empty() || length + branches[next].size() + 1 <= kPushNamesBudget)) {
      length += branches[next].size() + 1;
      batch.push_back(branches[next++]);
    }
    const auto limit = limits::for_push(bytes_to_push(store, batch));
    push.limit = std::max(push.limit, limit);
    std::vector<std::string> args{"push", "--porcelain", "origin", "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    const auto pushed = run_git(in_store(store, std::move(args)), std::nullopt, limit);
    const std::size_t known = push.branches.size();
    if (pushed) {
      read_porcelain(*pushed, {}, push);
    } else {
      read_porcelain(pushed.error().stdout_text(), pushed.error().stderr_text(), push);
    }
    if (!pushed && push.branches.size() == known && !push.failed) push.failed = pushed.error();
  }
  return push;
}

}  // namespace qel::detail
