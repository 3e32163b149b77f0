#pragma once
// What a host (or `qel status`) can tell of every agent worktree, read with
// git queries that change nothing and reach no remote.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"

namespace qel {

struct HeadCommit {
  std::string commit;        // full object id
  std::string short_commit;  // git's abbreviation
  std::string subject;
  std::string time;          // committer time, RFC 3339 in UTC
};

// Commits of HEAD not in origin's copy of the branch, and the reverse, as of
// the last fetch.
struct OriginDistance {
  std::size_t ahead = 0;
  std::size_t behind = 0;
};

struct AgentStatus {
  std::string id;
  std::filesystem::path worktree;
  std::optional<std::string> branch;     // nullopt: HEAD is detached
  std::optional<HeadCommit> head;        // nullopt: git could not tell
  std::optional<bool> uncommitted;       // files not committed; nullopt: git could not tell
  std::optional<OriginDistance> origin;  // nullopt: origin's branch never fetched
  std::size_t stash_entries = 0;         // entries the sync put aside (stash.hpp)
  // Commits of HEAD that no remote-tracking ref holds, leaving out the
  // store's main, which every agent branch starts from.  For a synced agent
  // that is `ahead`; for one that never synced, every commit it made.
  // nullopt: git could not tell.
  std::optional<std::size_t> unpushed;
};

// read_agent_statuses gives every agent worktree of the store, ordered by
// id.  Call it once the store exists (tracked_store_present).  Errors:
// Stopped when git cannot list the worktrees or one of them is not the
// store's (worktree.hpp).
//   for (const auto& agent : *qel::read_agent_statuses()) show(agent.id, agent.unpushed);
[[nodiscard]] std::expected<std::vector<AgentStatus>, TrackedError> read_agent_statuses();

// agent_head gives the commit agent `id`'s worktree is on; nullopt when the
// id is not one, has no worktree or clashes by case with another agent's
// (as agent_log), the worktree is not the store's, or git cannot tell.
//   if (auto head = qel::agent_head("quill")) show(head->short_commit);
[[nodiscard]] std::optional<HeadCommit> agent_head(std::string_view id);

// store_origin_url gives the URL of remote "origin" that the store and every
// worktree share (the library wires it once and never changes it, so it may
// differ from the remote of the sync settings); nullopt when none is wired
// or there is no store yet.
[[nodiscard]] std::optional<std::string> store_origin_url();

}  // namespace qel
