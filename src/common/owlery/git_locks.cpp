#include "common/owlery/git_locks.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/git/limits.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"

namespace qel::git_locks {

using detail::agent_lock_path;
using detail::is_agent_branch;
using detail::is_agent_id;
using detail::store_lock_path;

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

enum class Guard { Store, Agent, AgentAndStore };

struct Rule {
  Kind kind;
  Guard guard;
  // The largest fixed limit of a run of ours that may make the lock:
  // config, the remote's set-url and add; packed-refs, the maintenance after
  // a commit; the branch, a rebase (a worktree add takes 2 s, then 5 s);
  // the index and a worktree's HEAD, the sync's stash and rebase.
  std::chrono::milliseconds maker_limit;
};

constexpr Rule kRules[] = {
    {Kind::Config, Guard::Store, limits::kRemoteSetup},
    {Kind::PackedRefs, Guard::Store, limits::kRemoteStep},
    {Kind::Branch, Guard::AgentAndStore, limits::kRemoteStep},
    {Kind::Index, Guard::Agent, limits::kRemoteStep},
    {Kind::WorktreeHead, Guard::Agent, limits::kRemoteStep},
};

constexpr const Rule& rule_of(Kind kind) {
  for (const Rule& rule : kRules) {
    if (rule.kind == kind) return rule;
  }
  return kRules[0];
}

// Twice the limit: the kill, a slow machine and coarse file times all fit
// in the second half.
constexpr seconds bound_of(Kind kind) {
  return std::chrono::duration_cast<seconds>(2 * rule_of(kind).maker_limit);
}

// The guard, taken without waiting: a holder means a git of ours may be in
// flight.  A thread that holds a lock already gets it again at once (a
// commit holds the agent's lock when it opens its worktree); one that holds
// the store lock shared does not get it alone.
std::optional<std::vector<platform::FileLock>> take_guard(Kind kind, std::string_view id) {
  constexpr std::chrono::milliseconds kNoWait{0};
  const Guard guard = rule_of(kind).guard;
  std::vector<platform::FileLock> held;
  if (guard != Guard::Store) {
    if (!is_agent_id(id)) return std::nullopt;
    auto agent = platform::FileLock::acquire(agent_lock_path(id), kNoWait);
    if (!agent) return std::nullopt;
    held.push_back(std::move(*agent));
  }
  if (guard != Guard::Agent) {
    auto store = platform::FileLock::acquire(store_lock_path(), kNoWait);
    if (!store) return std::nullopt;
    held.push_back(std::move(*store));
  }
  return held;
}

std::string name_of(const fs::path& lock) {
  return platform::unicode_path_text(lock.filename()).value_or(std::string("lock"));
}

// Whole seconds since `modified`, nullopt for a time in the future.
std::optional<seconds> age_of(fs::file_time_type modified) {
  const auto now = fs::file_time_type::clock::now();
  if (modified > now) return std::nullopt;
  return std::chrono::floor<seconds>(now - modified);
}

// The kind and agent of a lock file git named, when it is one of the rule's.
std::optional<std::pair<Kind, std::string>> kind_of(const fs::path& store, const fs::path& lock) {
  const std::string name = name_of(lock);
  const std::string parent = name_of(lock.parent_path());
  std::optional<std::pair<Kind, std::string>> found;
  if (name == "config.lock") found.emplace(Kind::Config, "");
  if (name == "packed-refs.lock") found.emplace(Kind::PackedRefs, "");
  if (name == "index.lock") found.emplace(Kind::Index, parent);
  if (name == "HEAD.lock") found.emplace(Kind::WorktreeHead, parent);
  constexpr std::string_view kSuffix = ".lock";
  if (parent == "heads" && name.ends_with(kSuffix) && is_agent_branch(name.substr(0, name.size() - kSuffix.size()))) {
    found.emplace(Kind::Branch, name.substr(2, name.size() - 2 - kSuffix.size()));
  }
  if (!found) return std::nullopt;
  if (found->first != Kind::Config && found->first != Kind::PackedRefs && !is_agent_id(found->second)) return std::nullopt;
  std::error_code error;
  const fs::path named = fs::weakly_canonical(lock, error);
  if (error) return std::nullopt;
  const fs::path ours = fs::weakly_canonical(lock_path(store, found->first, found->second), error);
  if (error || named != ours) return std::nullopt;
  return found;
}

// The lock file git says it could not create because it exists.  git names
// a config lock by its config file, relative to where it runs.
std::optional<fs::path> named_lock(const fs::path& store, std::string_view git_stderr) {
  if (!git_stderr.contains("File exists")) return std::nullopt;
  if (git_stderr.contains("could not lock config file")) return lock_path(store, Kind::Config);
  constexpr std::string_view kMarker = "Unable to create '";
  const std::size_t start = git_stderr.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + kMarker.size();
  const std::size_t end = git_stderr.find('\'', from);
  if (end == std::string_view::npos) return std::nullopt;
  return platform::path_from_text(git_stderr.substr(from, end - from)).lexically_normal();
}

}  // namespace

fs::path lock_path(const fs::path& store, Kind kind, std::string_view id) {
  const fs::path agent = platform::path_from_text(id);
  switch (kind) {
    case Kind::Config: return store / "config.lock";
    case Kind::PackedRefs: return store / "packed-refs.lock";
    case Kind::Branch: return store / "refs" / "heads" / platform::path_from_text(agent_branch(id) + ".lock");
    case Kind::Index: return store / "worktrees" / agent / "index.lock";
    case Kind::WorktreeHead: return store / "worktrees" / agent / "HEAD.lock";
  }
  return store / "config.lock";
}

seconds stale_after(Kind kind) { return bound_of(kind); }

void clear_if_stale(const fs::path& store, Kind kind, std::string_view id) {
  const fs::path lock = lock_path(store, kind, id);
  std::error_code error;
  const auto size = fs::file_size(platform::long_path(lock), error);
  if (error) return;
  const auto modified = fs::last_write_time(platform::long_path(lock), error);
  if (error) return;
  const seconds bound = bound_of(kind);
  const auto age = age_of(modified);
  if (!age || *age <= bound) return;
  // Held until the lock is gone, so that no git of ours starts meanwhile.
  const auto guard = take_guard(kind, id);
  if (!guard) return;

  // A lock that went away meanwhile was not removed by this call: nothing
  // to report.
  const bool removed = fs::remove(platform::long_path(lock), error);
  const std::string name = name_of(lock);
  if (error) {
    platform::write_diagnostic_line(DiagnosticKind::Warning,
                                    fmt::format("WARNING: failed to remove stale {} at {}: {} (continuing)", name,
                                                git_path_text(lock), error.message()));
  } else if (removed) {
    platform::write_diagnostic_line(DiagnosticKind::Repair,
                                    fmt::format("tracked: removed stale {} at {} (>{}s old, {})", name,
                                                git_path_text(lock), bound.count(),
                                                size == 0 ? "0 bytes" : "not empty, no git of ours running"));
  }
}

void clear_left_by_killed_run(const fs::path& store, Kind kind, std::string_view id, fs::file_time_type run_started) {
  const fs::path lock = lock_path(store, kind, id);
  std::error_code error;
  const auto modified = fs::last_write_time(platform::long_path(lock), error);
  if (error || modified < run_started) return;
  const bool removed = fs::remove(platform::long_path(lock), error);
  if (error) {
    platform::write_diagnostic_line(DiagnosticKind::Warning,
                                    fmt::format("WARNING: failed to remove {} at {}: {} (remove it by hand)",
                                                name_of(lock), git_path_text(lock), error.message()));
  } else if (removed) {
    platform::write_diagnostic_line(DiagnosticKind::Repair,
                                    fmt::format("tracked: removed {} at {} (left by a git of ours that ran "
                                                "out of time)",
                                                name_of(lock), git_path_text(lock)));
  }
}

std::optional<std::string> busy_lock_message(const fs::path& store, std::string_view git_stderr) {
  const auto lock = named_lock(store, git_stderr);
  if (!lock) return std::nullopt;
  const auto kind = kind_of(store, *lock);
  if (!kind) return std::nullopt;
  std::error_code error;
  const auto modified = fs::last_write_time(platform::long_path(*lock), error);
  if (error) return std::nullopt;  // gone already: git's own text tells
  const seconds bound = bound_of(kind->first);
  const seconds age = age_of(modified).value_or(seconds{0});
  const std::string where = git_path_text(*lock);
  if (age <= bound) {
    return fmt::format(
        "cannot lock {}: it was made {} s ago by a git that may still be running; retry in {} s (a lock older than "
        "{} s with no git of ours running is removed then)",
        where, age.count(), (bound - age).count() + 1, bound.count());
  }
  return fmt::format(
      "cannot lock {}: it is {} s old and a git of ours may still be running (another qel command on this agent "
      "or store); retry when that command ends, and the lock is removed then",
      where, age.count());
}

}  // namespace qel::git_locks
