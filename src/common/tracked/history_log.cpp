// agent_log: an agent's own commits with their stamps, read only.
#include "qel/history.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>

#include "common/git/limits.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "qel/home.hpp"

namespace qel {

using detail::agent_worktree_or_error;

namespace {

constexpr auto kReadLimit = limits::kQuery;
// Between the fields of one commit and after each commit: bytes no message
// of a text commit holds.
constexpr char kFieldEnd = '\x1f';
constexpr char kRecordEnd = '\x1e';

// A run that fails for any reason counts as no such ref, so both callers then leave out the
// exclusion instead of failing.
bool ref_exists(const detail::WorktreeGit& git, const std::string& ref) {
  return git.run({"rev-parse", "-q", "--verify", ref}, kReadLimit).has_value();
}

// The commits of the branch that origin's copy of it does not hold; every
// commit of the branch when it was never fetched.
std::expected<std::set<std::string>, GitRunError> not_on_remote(const detail::WorktreeGit& git,
                                                                const std::string& branch) {
  std::vector<std::string> args{"rev-list", "refs/heads/" + branch};
  // The caret leaves out all that the remote ref reaches: with A, B and C on the branch and origin
  // at B, only C is listed. The ref is checked first because git fails on a revision it cannot
  // resolve, and the whole log would fail with it.
  if (const std::string remote = "refs/remotes/origin/" + branch; ref_exists(git, remote)) args.push_back("^" + remote);
  args.emplace_back("--");
  auto listed = git.run(args, kReadLimit);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> ids;
  for (std::string_view rest = *listed; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    ids.emplace(text::trim(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return ids;
}

// Text with anything but digits, a minus sign included, comes back as it is, so an odd field is
// still shown. "86400" gives the start of 2 January 1970, and empty text counts as zero.
std::string utc_time(std::string_view unix_seconds) {
  long long seconds = 0;
  for (char c : unix_seconds) {
    if (c < '0' || c > '9') return std::string(unix_seconds);
    seconds = seconds * 10 + (c - '0');
  }
  return platform::format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds)));
}

// The message without its stamp paragraph: what the author wrote.
std::string subject_of(std::string_view message, const CommitStamp& stamp) {
  message = text::trim_end(message);
  // A machine is set only when the last paragraph is a stamp, so cutting at the last blank line
  // removes just that: "Fix x", a blank line and "Machine: m" leave "Fix x". With no blank line
  // the stamp is the whole message and the subject is empty.
  if (stamp.machine) {
    const std::size_t blank = message.rfind("\n\n");
    message = blank == std::string_view::npos ? std::string_view{} : message.substr(0, blank);
  }
  return std::string(text::trim_end(text::first_line(message)));
}

AgentCommit commit_of(std::string_view record, const std::set<std::string>& unpushed) {
  AgentCommit commit;
  std::string_view rest = record;
  // Each call takes the text up to the next separator and moves past it, so the calls must follow
  // the order of the log format: id, then time.
  const auto next = [&rest]() {
    const std::size_t end = rest.find(kFieldEnd);
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
  };
  commit.commit = std::string(text::trim(next()));
  commit.time = utc_time(next());
  // The remainder is taken whole, not through next(), so a separator inside the message would not
  // cut it short.
  const std::string_view message = rest;
  commit.stamp = parse_commit_stamp(message);
  commit.subject = subject_of(message, commit.stamp);
  // Both git listings print full ids, which is what lets them be compared as text.
  commit.on_remote = !unpushed.contains(commit.commit);
  return commit;
}

}  // namespace

std::expected<std::vector<AgentCommit>, TrackedError> agent_log(std::string_view id, std::size_t limit) {
  const auto worktree = agent_worktree_or_error(id);
  if (!worktree) return std::unexpected(worktree.error());
  std::vector<AgentCommit> commits;
  // Tested after the worktree lookup, so an agent without a worktree is an error even when no
  // commits are asked for.
  if (limit == 0) return commits;
  const detail::WorktreeGit git(*worktree);
  const std::string branch = agent_branch(id);
  const auto unpushed = not_on_remote(git, branch);
  if (!unpushed) return std::unexpected(TrackedError::from(unpushed.error()));

  // Git applies the count after the exclusion below, so commits reachable from main do not use up
  // the limit.
  std::vector<std::string> args{"log", fmt::format("--max-count={}", limit),
                                fmt::format("--format=%H{}%ct{}%B{}", kFieldEnd, kFieldEnd, kRecordEnd),
                                "refs/heads/" + branch};
  // The store's seed is on main and on every branch: it is no agent's own.
  if (ref_exists(git, "refs/heads/main")) args.emplace_back("^refs/heads/main");
  args.emplace_back("--");
  const auto listed = git.run(args, kReadLimit);
  if (!listed) return std::unexpected(TrackedError::from(listed.error()));
  // Git ends each entry with a line feed of its own, after the record mark. The trimmed test stops
  // at the last one, which would otherwise become an empty commit, and the trim below takes it off
  // the front of the following record.
  for (std::string_view rest = *listed; !text::trim(rest).empty();) {
    const std::size_t end = rest.find(kRecordEnd);
    commits.push_back(commit_of(text::trim(rest.substr(0, end)), *unpushed));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return commits;
}

}  // namespace qel
