// The library reads git's own words in a few places: refusals, states and
// listings.  Each test here makes the situation with whichever git is on
// PATH (Debian's 2.39 in `make test`, today's in `make test-git-latest`) and
// hands git's real text to the reader that depends on it, so that a change
// of wording between gits fails here, by name, rather than as a behaviour
// somewhere else.  The rows of literal text keep each git's words that are
// known, so both stay read whichever git runs.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/git/run_error.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync/branch_clash.hpp"
#include "common/sync/report_facts.hpp"
#include "common/tracked/store_upkeep.hpp"
#include "common/sync_fixtures.hpp"
#include "common/tracked_home.hpp"
#include "support/random_file.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using qel::testing::git_output;

// A bare remote with branch a-quill and a clone of it holding one commit.
class GitText : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    remote_ = scratch() / "remote.git";
    clone_ = scratch() / "clone";
    ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote_));
    (void)git_ok(scratch(), {"clone", "-q", remote_.string(), clone_.string()});
    for (const auto& [key, value] : {std::pair{"user.name", "Other"}, std::pair{"user.email", "other@example.com"}}) {
      (void)git_ok(clone_, {"config", key, value});
    }
    ASSERT_TRUE(platform::write_file(clone_ / "notes.md", "one\n"));
    (void)git_ok(clone_, {"add", "notes.md"});
    (void)git_ok(clone_, {"commit", "-q", "-m", "one"});
    (void)git_ok(clone_, {"push", "-q", "origin", "HEAD:a-quill"});
  }

  // Runs git in the clone, which must fail; gives its standard error.
  std::string failing(const std::vector<std::string>& args) {
    const auto finished = git_output(clone_, args);
    EXPECT_FALSE(finished.success) << "git " << args.front() << " succeeded";
    return text::utf8_lossy(finished.stderr_bytes);
  }

  // Commits a file of its own in the clone.
  void commit(std::string_view name, std::string_view subject) {
    ASSERT_TRUE(platform::write_file(clone_ / name, std::string(subject) + "\n"));
    (void)git_ok(clone_, {"add", "--", std::string(name)});
    (void)git_ok(clone_, {"commit", "-q", "-m", std::string(subject)});
  }

  fs::path remote_;
  fs::path clone_;
};

// The remote refuses a-vic while it holds a-vic/x: the sync tells that
// agent which branch stands in its way.
TEST_F(GitText, PushRefusedForABranchUnderItsNameIsRead) {
  (void)git_ok(clone_, {"push", "-q", "origin", "HEAD:a-vic/x"});
  const std::string said = failing({"push", "origin", "HEAD:a-vic"});
  EXPECT_EQ(detail::remote_branch_in_the_way(GitRunError::non_zero(said)), "a-vic/x") << said;
}

// What the sync's stash prints tells whether it saved an entry and under
// which message, the one the stash list then shows.
TEST_F(GitText, StashWordsAreRead) {
  ASSERT_TRUE(platform::write_file(clone_ / "stray.md", "stray\n"));
  const auto saved = git_output(clone_, {"stash", "--include-untracked"});
  ASSERT_TRUE(saved.success) << saved.stderr_bytes;
  EXPECT_TRUE(detail::stash_saved(saved.stdout_bytes)) << saved.stdout_bytes;
  EXPECT_EQ(detail::saved_stash_message(saved.stdout_bytes), git_ok(clone_, {"stash", "list", "-1", "--format=%gs"}));

  const auto nothing = git_output(clone_, {"stash", "--include-untracked"});
  ASSERT_TRUE(nothing.success) << nothing.stderr_bytes;
  EXPECT_FALSE(detail::stash_saved(nothing.stdout_bytes)) << nothing.stdout_bytes;
  EXPECT_EQ(detail::saved_stash_message(nothing.stdout_bytes), "");
}

// The sync asks which paths the rebase replaced only when it replayed
// something.
TEST_F(GitText, RebaseWordsAreRead) {
  (void)git_ok(clone_, {"fetch", "-q", "origin"});
  const auto still = git_output(clone_, {"rebase", "origin/a-quill"});
  ASSERT_TRUE(still.success) << still.stderr_bytes;
  EXPECT_FALSE(detail::rebase_moved(still.stdout_bytes)) << still.stdout_bytes;

  ASSERT_NO_FATAL_FAILURE(commit("theirs.md", "theirs"));
  (void)git_ok(clone_, {"push", "-q", "origin", "HEAD:a-quill"});
  (void)git_ok(clone_, {"reset", "-q", "--hard", "HEAD~1"});
  ASSERT_NO_FATAL_FAILURE(commit("ours.md", "ours"));
  (void)git_ok(clone_, {"fetch", "-q", "origin"});
  const auto moved = git_output(clone_, {"rebase", "origin/a-quill"});
  ASSERT_TRUE(moved.success) << moved.stderr_bytes;
  EXPECT_TRUE(detail::rebase_moved(moved.stdout_bytes)) << moved.stdout_bytes;
}

// A lock file that another git holds (or one left behind) is named with
// its age and when to retry, for the store's config and an agent's branch.
TEST_F(GitText, BusyLockWordsAreRead) {
  const std::string head = git_ok(clone_, {"rev-parse", "HEAD"});
  struct Case {
    const char* lock;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"config.lock", {"config", "qel.probe", "1"}},
      {"refs/heads/a-quill.lock", {"update-ref", "refs/heads/a-quill", head}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    ASSERT_TRUE(platform::write_file(remote_ / c.lock, ""));
    const auto finished = git_output(remote_, c.args);
    EXPECT_FALSE(finished.success);
    const auto message = git_locks::busy_lock_message(remote_, finished.stderr_bytes);
    EXPECT_TRUE(message) << finished.stderr_bytes;
    fs::remove(remote_ / c.lock);
  }
}

// A stale origin/a-quill/x stops `fetch origin -- a-quill` from making
// origin/a-quill.
TEST_F(GitText, FetchThatCannotMakeTheTrackingRefIsRead) {
  (void)git_ok(clone_, {"update-ref", "-d", "refs/remotes/origin/a-quill"});
  (void)git_ok(clone_, {"update-ref", "refs/remotes/origin/a-quill/x", "HEAD"});
  const std::string said = failing({"fetch", "origin", "--no-tags", "--", "a-quill"});
  EXPECT_TRUE(detail::fetch_left_tracking_ref(said, "a-quill")) << said;
}

TEST_F(GitText, FetchWordsOfEachGitAreRead) {
  struct Case {
    const char* git;
    std::string_view text;
    bool left;
  };
  static constexpr Case kCases[] = {
      {"2.39", "From /tmp/r\n * branch            a-quill    -> FETCH_HEAD\n"
               "error: cannot lock ref 'refs/remotes/origin/a-quill': 'refs/remotes/origin/a-quill/x' exists; "
               "cannot create 'refs/remotes/origin/a-quill'\n"
               " ! [new branch]      a-quill    -> origin/a-quill  (unable to update local ref)\n",
       true},
      {"2.55", "error: some local refs could not be updated; try running\n"
               " 'git remote prune origin' to remove any old, conflicting branches\nFrom /tmp/r\n"
               " * branch            a-quill    -> FETCH_HEAD\n"
               " ! [new branch]      a-quill    -> origin/a-quill  (unable to update local ref)\n",
       true},
      {"no such branch", "fatal: couldn't find remote ref a-quill\n", false},
      {"a clash of another ref", "error: cannot lock ref 'refs/remotes/origin/b': 'refs/remotes/origin/b/x' exists; "
                                 "cannot create 'refs/remotes/origin/b'\n",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.git);
    EXPECT_EQ(detail::fetch_left_tracking_ref(c.text, "a-quill"), c.left);
  }
}

// The store upkeep decides from `count-objects -v` whether to pack: loose
// objects as written, then none and one pack after a repack.
TEST_F(GitText, ObjectCountsAreRead) {
  const auto counted = [&] {
    const auto counts = detail::parse_object_counts(git_ok(remote_, {"count-objects", "-v"}));
    EXPECT_TRUE(counts);
    return counts.value_or(detail::ObjectCounts{});
  };
  const detail::ObjectCounts before = counted();
  // Bytes that do not compress: a system where git counts a file's size,
  // not its blocks, shows them too (sizes are in whole KiB).
  std::uint64_t seed = 1;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    qel::testing::write_random_file(scratch() / name, 64 << 10, seed++);
    (void)git_ok(remote_, {"hash-object", "-w", (scratch() / name).string()});
  }
  const detail::ObjectCounts loose = counted();
  EXPECT_EQ(loose.loose_objects, before.loose_objects + 3);
  EXPECT_GE(loose.loose_bytes, before.loose_bytes + 3 * (64 << 10));
  (void)git_ok(remote_, {"repack", "-a", "-d", "-q"});
  (void)git_ok(remote_, {"prune-packed"});
  const detail::ObjectCounts packed = counted();
  EXPECT_EQ(packed.packs, 1u);
  EXPECT_GT(packed.pack_bytes, 0u);
  EXPECT_EQ(packed.loose_objects, 3u);  // the three blobs no ref reaches stay loose
}

}  // namespace
}  // namespace qel
