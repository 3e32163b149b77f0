#pragma once
// Reading an agent's history and what it has not committed yet.  Nothing
// here changes anything or creates anything: not the home, the store, a
// worktree or a lock file.  Each call runs git in the agent's worktree.
// Implemented in the tracked floor: history_log.cpp, history_changes.cpp,
// history_stamp.cpp, and agent_worktree.cpp (existing_agent_worktree, with
// the id checks every call shares).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/errors.hpp"

namespace qel {

// CommitStamp: the provenance lines a commit of the library ends with,
// each missing when the commit does not carry it.
//   Machine: HOST / Project: qel / Branch: main / Head-SHA: 3f2c... / Head-Subject: ...
struct CommitStamp {
  std::optional<std::string> machine;
  std::optional<std::string> project;
  std::optional<std::string> branch;
  std::optional<std::string> head;  // Head-SHA: the project's head when the agent committed
  std::optional<std::string> head_subject;
};

// AgentCommit: one commit on the agent's branch.
struct AgentCommit {
  std::string commit;      // full id
  std::string subject;     // the first line of the message, stamp left out
  std::string time;        // committer time, RFC 3339 in UTC: 2026-12-17T08:19:02Z
  bool on_remote = false;  // reachable from origin's remote-tracking branch of the agent
  CommitStamp stamp;
};

// WorktreeChanges: what the worktree holds beyond its head.
struct WorktreeChanges {
  std::string diff;                    // `git diff HEAD` of the tracked files (staged or not)
  std::vector<std::string> untracked;  // untracked files, not ignored, by name
};

// parse_commit_stamp reads the stamp from a whole commit message: its last
// paragraph, when that is made of "Key: value" lines.
//   parse_commit_stamp("notes\n\nMachine: h\nProject: qel").project == "qel"
[[nodiscard]] CommitStamp parse_commit_stamp(std::string_view message);

// existing_agent_worktree gives the worktree of an agent that has one, and
// nullopt for an invalid id or an agent that has none, creating nothing.
// Where file names ignore case it finds "quill"'s for "Quill", which the
// calls below refuse (IdClash).
// Throws FatalError, as home_dir() does, when no variable names a home.
//   if (!qel::existing_agent_worktree("quill")) show("no agent quill");
[[nodiscard]] std::optional<std::filesystem::path> existing_agent_worktree(std::string_view id);

// agent_log gives the agent's own commits (those of its branch that the
// store's branch main does not hold), newest first, at most `limit`.
// Errors: InvalidId, IdClash (where file names ignore case, an id that
// differs only in case from an agent's), NoSuchAgent (no worktree),
// GitUnavailable, GitFailed, Stopped when the worktree is not the store's
// (worktree.hpp).
//   for (const auto& c : *qel::agent_log("quill", 10)) show(c.subject, c.stamp.project);
[[nodiscard]] std::expected<std::vector<AgentCommit>, TrackedError> agent_log(std::string_view id, std::size_t limit);

// show_agent_commit gives `git show` of one commit of the agent's worktree
// (message and patch).  `revision` is a name git resolves in the worktree
// (an id, HEAD~2, a-quill); one that starts with '-' or holds a control
// character is refused as InvalidRevision, one that names no commit is
// GitFailed.  Other errors as agent_log.
//   auto text = qel::show_agent_commit("quill", "HEAD~1");
[[nodiscard]] std::expected<std::string, TrackedError> show_agent_commit(std::string_view id,
                                                                         std::string_view revision = "HEAD");

// agent_commit_paths gives the paths one commit of the agent's worktree
// changed (against its first parent; every path of a first commit), as git
// stores them, in git's order.  `revision` as for show_agent_commit.  Errors
// as show_agent_commit.
//   auto paths = qel::agent_commit_paths("quill", "HEAD");  // {"notes.md"}
[[nodiscard]] std::expected<std::vector<std::string>, TrackedError> agent_commit_paths(std::string_view id,
                                                                                       std::string_view revision);

// agent_worktree_changes gives the uncommitted changes of the agent's
// worktree.  Errors as agent_log.
//   auto changes = qel::agent_worktree_changes("quill");
[[nodiscard]] std::expected<WorktreeChanges, TrackedError> agent_worktree_changes(std::string_view id);

}  // namespace qel
