// The tracked store against a real git in a private home.
#include "common/tracked/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/error_testing.hpp"
#include "common/tracked_home.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::GitRecorder;
using qel::testing::GitRule;

constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class Store : public qel::testing::TrackedHomeTest {};

TEST_F(Store, FreshHomeGetsABareStoreWithOneSeedCommit) {
  const auto store = init_tracked_store();
  ASSERT_TRUE(store) << store.error().debug();
  EXPECT_EQ(*store, home() / "psyches" / "tracked" / "seed");

  EXPECT_EQ(git_ok(*store, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_ok(*store, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git_ok(*store, {"rev-list", "--count", "main"}), "1");
  EXPECT_EQ(git_ok(*store, {"log", "-1", "--format=%s|%an|%ae|%cn|%ce|%P|%T", "main"}),
            fmt::format("init: tracked seed|qel-bootstrap|qel-bootstrap@localhost|qel-bootstrap|"
                        "qel-bootstrap@localhost||{}",
                        kEmptyTree));
  EXPECT_EQ(git_ok(*store, {"config", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(git_ok(*store, {"config", "core.autocrlf"}), "false");
  EXPECT_EQ(git_ok(*store, {"config", "core.eol"}), "lf");
  // The identity is passed per command, never stored.
  const auto identity = qel::testing::git_output(*store, {"config", "--local", "--get-regexp", "^user\\."});
  EXPECT_FALSE(identity.success);
  EXPECT_EQ(identity.stdout_bytes, "");
}

TEST_F(Store, ReopeningRunsOnlyAPrune) {
  const auto created = init_tracked_store();
  ASSERT_TRUE(created) << created.error().debug();
  const std::string seed = git_ok(*created, {"rev-parse", "main"});

  GitRecorder recorder;
  const auto reopened = init_tracked_store();
  ASSERT_TRUE(reopened) << reopened.error().debug();
  EXPECT_EQ(*reopened, *created);
  // Two prunes only when the first ran out of its 500 ms on a slow machine
  // and ran once more under the next limit.
  const std::string prune = "-c core.longpaths=true -C " + created->string() + " worktree prune";
  const auto calls = recorder.calls();
  EXPECT_TRUE(calls.size() == 1 || calls.size() == 2) << fmt::format("{}", fmt::join(calls, "\n"));
  EXPECT_TRUE(std::ranges::all_of(calls, [&](const std::string& call) { return call == prune; }))
      << fmt::format("{}", fmt::join(calls, "\n"));
  EXPECT_EQ(git_ok(*created, {"rev-parse", "main"}), seed);
}

TEST_F(Store, EmptyStoreDirectoryIsCreatedInPlace) {
  fs::create_directories(seed_dir());
  const auto store = init_tracked_store();
  ASSERT_TRUE(store) << store.error().debug();
  EXPECT_EQ(git_ok(*store, {"log", "-1", "--format=%s", "main"}), "init: tracked seed");
}

// What an earlier version left when a creation step failed after init (a
// HEAD, no main, no branch, no worktree) is rebuilt; a store with any branch
// or worktree is someone's, and is opened as it is.
TEST_F(Store, HalfMadeStoreIsRebuiltAndAStoreWithWorkIsNeverTouched) {
  struct Case {
    const char* name;
    const char* extra;  // made in the half-made store; empty: nothing
    bool rebuilt;
  };
  const Case cases[] = {
      {"nothing but init", "", true},
      {"an agent branch", "branch", false},
      {"a worktree record", "worktree", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::EnvGuard own_home(scratch() / fmt::format("home-{}", n++));
    const fs::path store = seed_dir();
    (void)git_ok(scratch(), {"init", "-q", "--bare", store.string()});
    const std::string extra = c.extra;
    if (extra == "branch") {
      const std::string tree = git_ok(store, {"hash-object", "-t", "tree", "-w", "--stdin"});
      const std::string commit = git_ok(store, {"-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                                "commit-tree", tree, "-m", "work"});
      (void)git_ok(store, {"update-ref", "refs/heads/a-quill", commit});
    } else if (extra == "worktree") {
      fs::create_directories(store / "worktrees" / "quill");
    }
    const auto opened = init_tracked_store();
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(qel::testing::git_output(store, {"rev-parse", "--verify", "-q", "main"}).success, c.rebuilt);
    if (c.rebuilt) {
      EXPECT_EQ(git_ok(store, {"log", "--format=%s", "main"}), "init: tracked seed");
    } else {
      // Opened as it was: none of the creation's settings were written.
      EXPECT_FALSE(qel::testing::git_output(store, {"config", "gc.worktreePruneExpire"}).success);
      if (extra == "branch") {
        EXPECT_EQ(git_ok(store, {"log", "--format=%s", "a-quill"}), "work");
      }
    }
  }
}

// Every home computes the same seed commit, so that two machines sharing a
// remote share one root.
TEST_F(Store, SeedCommitIsTheSameInEveryHome) {
  std::vector<std::string> seeds;
  for (int n = 0; n < 2; ++n) {
    qel::testing::EnvGuard own_home(scratch() / fmt::format("home-{}", n));
    const auto store = init_tracked_store();
    ASSERT_TRUE(store) << store.error().debug();
    seeds.push_back(git_ok(*store, {"rev-parse", "main"}));
    EXPECT_EQ(git_ok(*store, {"log", "-1", "--format=%at %ct", "main"}), "0 0");
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // another second
  }
  EXPECT_EQ(seeds[0], seeds[1]);
}

TEST_F(Store, PresenceIsTheStoreHeadAndAskingCreatesNothing) {
  const fs::path home = scratch() / "not-yet";
  {
    qel::testing::EnvGuard unmade_home(home);
    EXPECT_FALSE(tracked_store_present());
    EXPECT_FALSE(fs::exists(home)) << "asking made the home";
  }
  EXPECT_FALSE(tracked_store_present());
  EXPECT_FALSE(fs::exists(qel::tracked_dir_in(qel::resolved_home_dir()))) << "asking made the tracked directory";
  EXPECT_FALSE(fs::exists(seed_dir()));
  fs::create_directories(seed_dir());
  EXPECT_FALSE(tracked_store_present());  // an empty directory is not a store yet
  (void)git_ok(scratch(), {"init", "-q", "--bare", seed_dir().string()});
  EXPECT_FALSE(tracked_store_present());  // half-made: the next opening rebuilds it
  ASSERT_TRUE(init_tracked_store());
  EXPECT_TRUE(tracked_store_present());
}

TEST_F(Store, CreationStopsAtTheFirstFailingStep) {
  struct Case {
    const char* name;
    std::vector<GitRule> rules;  // what the git does instead of handing over
    std::string_view debug;
    std::string_view last_step;  // the last step that ran
  };
  const Case cases[] = {
      {"config fails", {GitRule("*core.autocrlf*").write_stderr("boom\n").exit(3)}, R"(GitFailed("boom\n"))",
       "core.autocrlf"},
      {"hash-object hangs", {GitRule("*hash-object*").sleep(10s)}, R"(GitFailed("git timed out"))", "hash-object"},
      {"seed commit fails silently", {GitRule("*-t commit*").exit(1)}, R"(GitFailed(""))", "-t commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(seed_dir(), ignored);
    GitRecorder recorder(c.rules);
    const auto store = init_tracked_store();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().debug(), c.debug);
    const auto calls = recorder.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().contains(c.last_step)) << calls.back();
    EXPECT_FALSE(fs::exists(seed_dir() / "HEAD"));  // nothing half-made where the store belongs
  }
}

// A creation whose new directory git does not take for a repository (an
// init that left nothing, or a directory git cannot read) stops there: the
// steps after the init never look further up, into a repository that holds
// the home, and never write its configuration or move its main.
TEST_F(Store, CreationNeverWritesIntoARepositoryAroundTheHome) {
  const fs::path outer = scratch() / "outer";
  git_ok(scratch(), {"init", "-q", "-b", "main", "--", platform::path_text(outer)});
  const std::string outer_main = qel::testing::commit_file(outer, "kept.md", "kept\n", "outer work");
  const std::string outer_config = platform::read_file(outer / ".git" / "config").value_or("<unread>");
  qel::testing::EnvGuard inside(outer / "home");
  {
    GitRecorder recorder({GitRule("*init --bare*").exit(0)});
    const auto store = init_tracked_store();
    EXPECT_FALSE(store);
  }
  EXPECT_EQ(git_ok(outer, {"rev-parse", "main"}), outer_main);
  EXPECT_EQ(git_ok(outer, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(platform::read_file(outer / ".git" / "config").value_or("<unread>"), outer_config);
}

TEST_F(Store, NoGitGivesGitUnavailable) {
  qel::testing::NoGitOnPath no_git;
  qel::testing::rearm_git_unavailable_warning();
  qel::testing::StderrCapture stderr_capture;
  const auto first = init_tracked_store();
  const auto second = init_tracked_store();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().kind(), TrackedError::Kind::GitUnavailable);
  EXPECT_EQ(second.error().kind(), TrackedError::Kind::GitUnavailable);
  EXPECT_EQ(stderr_capture.take(),
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n");
}

}  // namespace
}  // namespace qel
