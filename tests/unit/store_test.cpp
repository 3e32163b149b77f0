// The tracked store against a real git in a private home.
#include "common/tracked/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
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
  EXPECT_EQ(recorder.calls(), std::vector<std::string>{"-C " + created->string() + " worktree prune"});
  EXPECT_EQ(git_ok(*created, {"rev-parse", "main"}), seed);
}

TEST_F(Store, EmptyStoreDirectoryIsCreatedInPlace) {
  fs::create_directories(seed_dir());
  const auto store = init_tracked_store();
  ASSERT_TRUE(store) << store.error().debug();
  EXPECT_EQ(git_ok(*store, {"log", "-1", "--format=%s", "main"}), "init: tracked seed");
}

TEST_F(Store, HalfCreatedStoreIsTakenAsPresentAndNotRepaired) {
  // A creation that stopped after init: HEAD exists, main does not.
  const fs::path store = seed_dir();
  (void)git_ok(scratch(), {"init", "-q", "--bare", store.string()});
  GitRecorder recorder;
  const auto opened = init_tracked_store();
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(recorder.count("init"), 0u);
  EXPECT_EQ(recorder.count("commit-tree"), 0u);
  EXPECT_FALSE(qel::testing::git_output(store, {"rev-parse", "--verify", "-q", "main"}).success);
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
      {"commit-tree fails silently", {GitRule("*commit-tree*").exit(1)}, R"(GitFailed(""))", "commit-tree"},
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
  }
}

TEST_F(Store, NoGitGivesGitUnavailable) {
  qel::testing::NoGitOnPath no_git;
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
