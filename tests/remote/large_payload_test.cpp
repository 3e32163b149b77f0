// A large payload whose staging runs past its limit: the caller gets
// GitFailed("git timed out") once the limit for its size has passed, the
// agent's file stays whole in its worktree and is not staged, and the
// worktree stays usable: the next commit of a small file succeeds at once,
// whatever the killed git left behind (its index.lock above all).  The limit
// grows with the payload (a second per MiB), beyond what any git here needs
// to stage it, so a git that hangs stands in for one that is too slow.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/git/limits.hpp"
#include "common/owlery/layout.hpp"
#include "common/tracked/commit.hpp"
#include "remote_fixture.hpp"
#include "support/git_recorder.hpp"
#include "support/random_file.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::GitRecorder;
using qel::testing::GitRule;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{2} << 20;

class LargePayload : public qel::testing::RemoteTest {};

TEST_F(LargePayload, PastTheCommitLimitTimesOutAndLeavesTheWorktreeUsable) {
  const fs::path worktree = open_worktree("quill");
  ASSERT_FALSE(worktree.empty());
  const fs::path lock = seed_dir() / "worktrees" / "quill" / "index.lock";
  const auto limit = limits::for_payload(limits::kLocalStep, kSize);

  enum class Killed { BeforeStaging, AfterWritingTheIndex, HoldingTheIndexLock };
  struct Case {
    std::string_view name;
    Killed killed;
  };
  constexpr Case cases[] = {
      {"killed before it staged anything", Killed::BeforeStaging},
      {"killed once it had written the index", Killed::AfterWritingTheIndex},
      {"killed holding the index lock", Killed::HoldingTheIndexLock},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "payload-" + std::to_string(round) + ".bin";
    qel::testing::write_random_file(worktree / name, kSize, static_cast<std::uint64_t>(round++));
    GitRule hang("* add -f --pathspec-from-file=- --pathspec-file-nul");
    if (c.killed != Killed::BeforeStaging) hang.run_git();
    if (c.killed == Killed::HoldingTheIndexLock) hang.touch(lock);
    hang.sleep(60s);
    {
      GitRecorder recorder({hang});
      const auto start = Clock::now();
      const auto committed = commit_agent_payload("quill", {name}, "payload " + name);
      const auto elapsed = Clock::now() - start;
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().debug(), R"(GitFailed("git timed out"))");
      // Ended at the limit of its size, not at the 500 ms of a small payload.
      EXPECT_GE(elapsed, limit);
      EXPECT_LT(elapsed, 30s);
    }

    // The agent's file is where it was, whole, neither committed nor staged.
    std::error_code error;
    EXPECT_EQ(fs::file_size(worktree / name, error), kSize);
    EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}).find(name), std::string::npos);
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain", "--", name}), "?? " + name);
    EXPECT_FALSE(fs::exists(lock));

    // The next small payload goes in at once: nothing left behind waits for
    // the stale-lock rule's minute or for a limit (10 s leaves room for a
    // loaded machine).
    const auto start = Clock::now();
    const std::string message = "small after " + name;
    const auto small = commit("quill", "notes.md", message + "\n", message);
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(small) << small.error().debug();
    EXPECT_LT(elapsed, 10s);
    EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}), message);
    EXPECT_EQ(git_ok(worktree, {"show", "--name-only", "--format=", "HEAD"}), "notes.md");
  }
}

}  // namespace
}  // namespace qel
