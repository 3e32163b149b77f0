#pragma once
// What `qel status` shows of each agent worktree, read with git queries that
// change nothing and reach no remote.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/outcome.hpp"

namespace qel::cli {

struct HeadCommit {
  std::string commit;   // full object id
  std::string subject;
  std::string time;     // committer time, RFC 3339 in UTC
};

// Commits of HEAD not in origin's copy of the branch, and the reverse, as of
// the last fetch.
struct OriginDistance {
  std::size_t ahead = 0;
  std::size_t behind = 0;
};

struct AgentFacts {
  std::string id;
  std::filesystem::path worktree;
  std::optional<std::string> branch;        // nullopt: HEAD is detached
  std::optional<HeadCommit> head;           // nullopt: git could not tell
  std::optional<bool> uncommitted;          // files not committed; nullopt: git could not tell
  std::optional<OriginDistance> origin;     // nullopt: origin's branch never fetched
};

// origin_url_in gives the URL of remote "origin" as git in `dir` (the store
// or a worktree: they share one configuration) reads it; nullopt when none
// is wired.
[[nodiscard]] std::optional<std::string> origin_url_in(const std::filesystem::path& dir);

// read_agent_facts gives the facts of every agent worktree of `store`,
// ordered by id.
[[nodiscard]] std::expected<std::vector<AgentFacts>, Failure> read_agent_facts(const std::filesystem::path& store);

}  // namespace qel::cli
