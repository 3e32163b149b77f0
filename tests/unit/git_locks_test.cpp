// git's lock files that a killed git of ours leaves in the store: each kind
// met by the operation that writes it, stale (removed, and the operation
// goes on) or young (the operation fails and says when to retry).
#include "common/owlery/git_locks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/owlery/layout.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/remove.hpp"
#include "qel/sync_remote.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git_locks::Kind;
using qel::testing::git_ok;
using qel::testing::StderrCapture;

class GitLocks : public qel::testing::TrackedHomeTest {};

enum class Operation { SetUrl, Commit, Remove, Add };

// Runs `operation` for agent quill, whose worktree is there.
std::expected<void, TrackedError> run(Operation operation) {
  switch (operation) {
    case Operation::SetUrl: return set_sync_remote_url("/srv/moved.git");
    case Operation::Commit: {
      std::ofstream(agent_worktree_dir("quill") / "notes.md") << "more\n";
      return commit_agent_payload("quill", {"notes.md"}, "notes");
    }
    case Operation::Remove: {
      const auto removed = remove_agent("quill", {.force = true});
      if (!removed) return std::unexpected(removed.error());
      return {};
    }
    case Operation::Add: {
      const auto added = ensure_worktree("lark");
      if (!added) return std::unexpected(added.error());
      return {};
    }
  }
  return {};
}

// What shows that the operation went through.
void expect_done(Operation operation) {
  switch (operation) {
    case Operation::SetUrl: EXPECT_EQ(git_ok(seed_dir(), {"remote", "get-url", "origin"}), "/srv/moved.git"); break;
    case Operation::Commit:
      EXPECT_EQ(git_ok(agent_worktree_dir("quill"), {"log", "-1", "--format=%s"}), "notes");
      break;
    case Operation::Remove:
      EXPECT_EQ(git_ok(seed_dir(), {"branch", "--list", "a-quill"}), "");
      break;
    case Operation::Add:
      EXPECT_EQ(git_ok(agent_worktree_dir("lark"), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-lark");
      break;
  }
}

struct KindCase {
  const char* name;
  Kind kind;
  Operation operation;
  std::string_view id = "quill";  // whose lock
};

constexpr KindCase kKinds[] = {
    {"config.lock, set-url", Kind::Config, Operation::SetUrl},
    {"branch lock, commit", Kind::Branch, Operation::Commit},
    {"index.lock, commit", Kind::Index, Operation::Commit},
    {"worktree HEAD.lock, commit", Kind::WorktreeHead, Operation::Commit},
    {"packed-refs.lock, remove", Kind::PackedRefs, Operation::Remove},
    {"branch lock, remove", Kind::Branch, Operation::Remove},
    {"branch lock, worktree add", Kind::Branch, Operation::Add, "lark"},
};

// Leaves the lock of `kind` as a killed git would, `age` old.
fs::path leave_lock(Kind kind, std::chrono::seconds age, std::string_view id = "quill") {
  const fs::path lock = git_locks::lock_path(seed_dir(), kind, id);
  std::ofstream(lock).flush();
  fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
  return lock;
}

// A home with agent quill, one commit made, and origin in the store.
void home_with_quill() {
  ASSERT_TRUE(ensure_worktree("quill"));
  std::ofstream(agent_worktree_dir("quill") / "notes.md") << "first\n";
  ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "first"));
  (void)git_ok(seed_dir(), {"remote", "add", "origin", "/srv/old.git"});
}

TEST_F(GitLocks, StaleLockIsRemovedAndTheOperationGoesOn) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    qel::testing::EnvGuard own_home(scratch() / fmt::format("stale-{}", &c - kKinds));
    ASSERT_NO_FATAL_FAILURE(home_with_quill());
    const auto bound = git_locks::stale_after(c.kind);
    const fs::path lock = leave_lock(c.kind, bound + 2s, c.id);

    StderrCapture stderr_capture;
    const auto done = run(c.operation);
    const std::string err = stderr_capture.take();
    EXPECT_TRUE(done) << done.error().message();
    if (done) expect_done(c.operation);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(err.contains(fmt::format("tracked: removed stale {} at {} (>{}s old, 0 bytes)\n",
                                         lock.filename().string(), git_path_text(lock), bound.count())))
        << err;
  }
}

TEST_F(GitLocks, YoungLockFailsTheOperationWithWhenToRetry) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    qel::testing::EnvGuard own_home(scratch() / fmt::format("young-{}", &c - kKinds));
    ASSERT_NO_FATAL_FAILURE(home_with_quill());
    const auto bound = git_locks::stale_after(c.kind);
    const fs::path lock = leave_lock(c.kind, 3s, c.id);

    StderrCapture stderr_capture;
    const auto done = run(c.operation);
    const std::string err = stderr_capture.take();
    ASSERT_FALSE(done);  // the next row runs in a home of its own
    const std::string message = done.error().message();
    // The seconds may tick while the operation runs.
    const std::string made = fmt::format("cannot lock {}: it was made ", git_path_text(lock));
    EXPECT_TRUE(message.contains(made)) << message;
    EXPECT_TRUE(message.contains(" s ago by a git that may still be running; retry in ")) << message;
    EXPECT_TRUE(message.contains(fmt::format(" s (a lock older than {} s with no git of ours running is removed then)",
                                             bound.count())))
        << message;
    EXPECT_FALSE(message.contains("Another git process")) << message;
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(err.contains("removed stale")) << err;
  }
}

// A lock whose guard is held belongs to a git of ours that may be running,
// however old it is: another thread holds the agent's lock here.
TEST_F(GitLocks, StaleLockUnderAHeldGuardStays) {
  ASSERT_NO_FATAL_FAILURE(home_with_quill());
  for (const Kind kind : {Kind::Index, Kind::WorktreeHead, Kind::Branch}) {
    SCOPED_TRACE(git_locks::lock_path(seed_dir(), kind, "quill").filename().string());
    const fs::path lock = leave_lock(kind, git_locks::stale_after(kind) + 60s);
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
      const auto held = lock_agent("quill", 5s);
      taken.set_value();
      release.get_future().wait();
    });
    taken.get_future().wait();
    StderrCapture stderr_capture;
    git_locks::clear_if_stale(seed_dir(), kind, "quill");
    const std::string err = stderr_capture.take();
    release.set_value();
    holder.join();
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(err, "");
    fs::remove(lock);
  }
}

// git names a lock in several ways: a config lock by its config file,
// relative to where git runs, others by a path that may hold "./".  Only
// the store's own locks of the rule's kinds are read.
TEST_F(GitLocks, BusyLockMessageReadsWhatGitSays) {
  ASSERT_TRUE(init_tracked_store());
  const fs::path store = seed_dir();
  const fs::path branch = git_locks::lock_path(store, Kind::Branch, "quill");
  const fs::path config = git_locks::lock_path(store, Kind::Config);
  const fs::path other = store / "refs" / "heads" / "main.lock";
  for (const fs::path& lock : {branch, config, other}) std::ofstream(lock).flush();
  const std::string root = git_path_text(store);
  struct Case {
    const char* name;
    std::string stderr_text;
    std::optional<fs::path> names;
  };
  const Case cases[] = {
      {"config", "error: could not lock config file config: File exists\nfatal: could not set 'remote.origin.url'\n",
       config},
      {"branch with ./", "fatal: cannot lock ref 'refs/heads/a-quill': Unable to create '" + root +
                             "/./refs/heads/a-quill.lock': File exists.\n\nAnother git process seems to be running\n",
       branch},
      {"not an agent branch", "fatal: Unable to create '" + root + "/refs/heads/main.lock': File exists.\n",
       std::nullopt},
      {"another store", "fatal: Unable to create '/elsewhere/seed/packed-refs.lock': File exists.\n", std::nullopt},
      {"lock gone", "fatal: Unable to create '" + root + "/packed-refs.lock': File exists.\n", std::nullopt},
      {"other failure", "fatal: not a git repository\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = git_locks::busy_lock_message(store, c.stderr_text);
    ASSERT_EQ(message.has_value(), c.names.has_value()) << message.value_or("");
    if (message) {
      EXPECT_TRUE(message->starts_with("cannot lock " + git_path_text(*c.names) + ": ")) << *message;
    }
  }
}

}  // namespace
}  // namespace qel
