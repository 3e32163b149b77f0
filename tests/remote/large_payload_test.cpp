// A payload too large to stage within the 500 ms commit limit: the caller
// gets GitFailed("git timed out"), the agent's file stays in its worktree,
// and the worktree stays usable: the next commit of a small file succeeds at
// once, whatever the killed git left behind (its index.lock above all).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "common/owlery/layout.hpp"
#include "common/tracked/commit.hpp"
#include "random_file.hpp"
#include "remote_fixture.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

class LargePayload : public qel::testing::RemoteTest {};

TEST_F(LargePayload, PastTheCommitLimitTimesOutAndLeavesTheWorktreeUsable) {
  const fs::path worktree = open_worktree("quill");
  ASSERT_FALSE(worktree.empty());

  // Double the size until staging it runs past the limit; sizes that still
  // fit are committed like any payload.
  std::uint64_t size = 0;
  std::expected<void, TrackedError> committed;
  std::string name;
  for (std::uint64_t mib = 4; mib <= 512; mib *= 2) {
    size = mib * kMiB;
    name = "payload-" + std::to_string(mib) + "MiB.bin";
    qel::testing::write_random_file(worktree / name, size, mib);
    const auto start = Clock::now();
    committed = commit_agent_payload("quill", {name}, "payload of " + std::to_string(mib) + " MiB");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "[large-payload] " << mib << " MiB: " << (committed ? "committed" : committed.error().debug())
              << " in " << elapsed.count() << " ms\n";
    if (!committed) break;
  }
  if (committed) GTEST_SKIP() << "a payload of " << size / kMiB << " MiB still fits in the commit limit here";
  EXPECT_EQ(committed.error().debug(), R"(GitFailed("git timed out"))");

  // The agent's file is where it was, whole.
  std::error_code error;
  EXPECT_EQ(fs::file_size(worktree / name, error), size);

  const fs::path lock = seed_dir() / "worktrees" / "quill" / "index.lock";
  std::cout << "[large-payload] index.lock after the time-out: " << (fs::exists(lock) ? "present" : "absent") << "\n";
  // The limit may stop `git add` part-way, or just as it has written the
  // index: then the file stays staged, as files staged before a failed
  // commit do, and the next commit takes it along.  Never is it committed
  // by the call that timed out.
  EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}).find("payload of " + std::to_string(size / kMiB)),
            std::string::npos);
  const bool staged = git_ok(worktree, {"diff", "--cached", "--name-only", "--", name}) == name;
  std::cout << "[large-payload] " << name << " after the time-out: " << (staged ? "staged" : "not staged") << "\n";

  // The next small payload goes in at once.
  const auto start = Clock::now();
  const auto small = commit("quill", "notes.md", "small\n", "small after the large one");
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(small) << small.error().debug();
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}), "small after the large one");
  EXPECT_EQ(git_ok(worktree, {"show", "HEAD:notes.md"}), "small");
  if (staged) {
    // Taken along whole by the next commit.
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain", "--", name}), "");
    EXPECT_EQ(git_ok(worktree, {"cat-file", "-s", "HEAD:" + name}), std::to_string(size));
  } else {
    // Still there, not committed.
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain", "--", name}), "?? " + name);
  }
}

}  // namespace
}  // namespace qel
