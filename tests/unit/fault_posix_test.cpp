// Fault runs: git missing, hanging or killed, a remote that goes away, an
// unwritable tracked directory, interrupted saves, concurrent processes and
// a long stream of commits.  Each asserts that nothing is lost and that the
// caller gets a clear result.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <functional>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/sync/sync_publish.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/children.hpp"
#include "common/tracked_home.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (GCC ships no header for it): the bytes
// allocated and not yet freed, quarantine excluded.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qel {

using detail::lock_store;
using detail::lock_store_shared;
using detail::sync_journal_path;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::GitRecorder;
using qel::testing::GitRule;
using qel::testing::ImmutableDirectory;
using Clock = std::chrono::steady_clock;

// Runs the tracked store's calls, above all ensure_worktree and commit_agent_payload, while git,
// the remote or the file system fails around them. A sync test keeps a fixed order: create the
// bare remote, save enabled settings that point at it, make the agent's worktree, write test.md,
// commit. The commit also runs the sync, so the outcome is read back from the remote's agent
// branch or from the failure count and reason in the saved settings. Faults are guards held in
// locals, so where a guard's scope ends decides which calls still meet the fault.
class Fault : public qel::testing::TrackedHomeTest {
 protected:
  // A failed ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test too.
  void enable_sync(const fs::path& remote) {
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = remote.string();
    ASSERT_TRUE(save_sync_settings(settings));
  }
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // a commit reads it. Each call replaces the whole file; tests pass new text each time so that
  // there is a change to commit.
  void write(const fs::path& worktree, std::string_view content) { std::ofstream(worktree / "test.md") << content; }
};

TEST_F(Fault, GitMissingGivesGitUnavailableAndLeavesNoStore) {
  // Has to be a named local: a temporary would be gone before the two calls below look for git.
  qel::testing::NoGitOnPath no_git;
  qel::testing::StderrCapture stderr_capture;
  const auto worktree = ensure_worktree("quill");
  const auto committed = commit_agent_payload("quill", {"test.md"}, "m");
  (void)stderr_capture.take();
  ASSERT_FALSE(worktree);
  ASSERT_FALSE(committed);
  EXPECT_EQ(worktree.error().message(), "git unavailable \u2014 tracked-dir not versioned");
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitUnavailable);
  // Git does not take a directory without HEAD for a repository, so a later call cannot mistake
  // leftovers for a finished store.
  EXPECT_FALSE(fs::exists(seed_dir() / "HEAD"));
}

// A git that hangs once at any step of the store's creation (a slow disk or
// a virus scanner on first start) costs that one call; the next request
// builds a complete store, and an agent's worktree comes from its main.
TEST_F(Fault, GitHangingAtEachStepOfStoreCreationLeavesNothingHalfMade) {
  // Fragments of git command lines, each put between asterisks to form a rule's pattern. A git
  // step added to the store's creation is covered only once it is listed here.
  const std::string_view steps[] = {"init --bare", "config gc.worktreePruneExpire", "config core.autocrlf",
                                    "config core.eol",  "hash-object -t tree",           "hash-object -t commit",
                                    "update-ref",       "symbolic-ref"};
  int n = 0;
  for (std::string_view step : steps) {
    SCOPED_TRACE(step);
    // Each round needs a home without a store (home-0, home-1 and so on); in a shared one, the
    // store completed by the round before would leave nothing to create.
    qel::testing::EnvGuard own_home(scratch() / ("home-" + std::to_string(n++)));
    {
      // The inner block ends this rule before ensure_worktree runs below, which must meet a git
      // that works.
      GitRecorder recorder({GitRule("*" + std::string(step) + "*").sleep(10s)});
      const auto start = Clock::now();
      const auto store = init_tracked_store();
      const auto elapsed = Clock::now() - start;
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().debug(), R"(GitFailed("git timed out"))");
      // The bound is 3.5 s against a sleep of 10 s, so passing it means the hanging git was given
      // up, not waited out.
      EXPECT_LT(elapsed, 2s + 1500ms);
      // The hanging step is the last call recorded: creation stopped there and ran no further git
      // command.
      EXPECT_TRUE(recorder.calls().back().contains(step));
    }
    EXPECT_FALSE(fs::exists(seed_dir() / "HEAD"));
    const auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    EXPECT_EQ(git_ok(*worktree, {"log", "--format=%s"}), "init: tracked seed");
    // No temporary directory of the failed creation is left beside the store.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(tracked_dir())) entries.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::ranges::sort(entries);
    EXPECT_EQ(entries, (std::vector<std::string>{"agents", "seed"}));
  }
}

TEST_F(Fault, GitKilledAtEachSyncStepNeverFailsTheCommit) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote));
  ASSERT_NO_FATAL_FAILURE(enable_sync(remote));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();

  // The blanks make a pattern match the subcommand as a word of its own, not as part of a path or
  // option. Push has to stay last, because the checks after the loop read the failure it leaves in
  // the settings.
  const std::string_view steps[] = {" stash ", " fetch ", " rebase ", " push "};
  int version = 0;
  for (std::string_view step : steps) {
    SCOPED_TRACE(step);
    // Loaded anew each round, because the commit before may have recorded a failure; saving an
    // older copy would wipe it.
    SyncSettings settings = load_sync_settings();
    settings.next_retry_after_ts.reset();  // no back-off from the previous round
    ASSERT_TRUE(save_sync_settings(settings));
    // Lives for one round, so a single sync step is killed while the others run normally.
    GitRecorder recorder({GitRule("*" + std::string(step) + "*").die()});
    write(*worktree, "v" + std::to_string(++version) + "\n");
    const auto committed = commit_agent_payload("quill", {"test.md"}, "version " + std::to_string(version));
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(git_ok(*worktree, {"log", "-1", "--format=%s"}), "version " + std::to_string(version));
  }
  // The push was killed last: the settings say so.
  const SyncSettings settings = load_sync_settings();
  // The exact count is left open, since the test does not lay down which of the earlier killed
  // steps count as failures.
  EXPECT_GE(settings.consecutive_failures, 1u);
  // Nothing follows the colon, as the killed git left no error text to quote.
  EXPECT_EQ(settings.last_failure_reason, "nonzero: ");
}

TEST_F(Fault, GitHangingAtPushIsRecordedAsATimeout) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote));
  ASSERT_NO_FATAL_FAILURE(enable_sync(remote));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  GitRecorder recorder({GitRule("* push *").sleep(60s)});
  write(*worktree, "x\n");
  const auto start = Clock::now();
  // The commit itself must succeed even though its push never finishes; the timeout shows only in
  // the settings.
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "slow push"));
  // A limit of 30 s plus 5 s of slack stays well under the 60 s sleep, so a commit that waited for
  // the push to end would fail here.
  EXPECT_LT(Clock::now() - start, 30s + 5s);
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.last_failure_reason, "timeout");
  EXPECT_EQ(settings.consecutive_failures, 1u);
}

TEST_F(Fault, RemoteThatGoesAwayBetweenTwoCommitsLosesNothing) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote));
  ASSERT_NO_FATAL_FAILURE(enable_sync(remote));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  write(*worktree, "one\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "one"));
  // Shows that the sync worked while the remote was there, so the failure counted later comes from
  // its removal.
  ASSERT_EQ(git_ok(remote, {"log", "-1", "--format=%s", "a-quill"}), "one");

  fs::remove_all(remote);
  write(*worktree, "two\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "two"));
  EXPECT_EQ(git_ok(*worktree, {"log", "--format=%s", "-2"}), "two\none");
  SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.consecutive_failures, 1u);

  // The remote comes back; once the back-off is over, the next commit
  // carries everything over.
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote));
  // A time long past ends the back-off without waiting. The failure count is saved back as 1, so
  // the 0 expected at the end can only come from the sync that succeeds.
  settings.next_retry_after_ts = "1970-01-01T00:00:00Z";
  ASSERT_TRUE(save_sync_settings(settings));
  write(*worktree, "three\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "three"));
  // The new remote starts empty, so these four subjects prove that the whole branch was pushed:
  // "two", which never got out, and also "one", which only the removed remote had.
  EXPECT_EQ(git_ok(remote, {"log", "--format=%s", "a-quill"}), "three\ntwo\none\ninit: tracked seed");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
}

TEST_F(Fault, UnwritableTrackedDirectoryGivesAClearError) {
  const fs::path tracked = tracked_dir();
  ImmutableDirectory frozen(tracked);
  // Without the freeze the call below could succeed and the test would fail for no fault of the
  // store.
  if (!frozen.locked()) GTEST_SKIP() << "cannot make a directory immutable here";
  const auto worktree = ensure_worktree("quill");
  ASSERT_FALSE(worktree);
  EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::Io);
  EXPECT_TRUE(worktree.error().message().starts_with("io error: ")) << worktree.error().message();
}

// A lock file that cannot be made names itself and the folder to mend.
TEST_F(Fault, UnwritableLocksFolderNamesTheLockFile) {
  // Made before the folder is frozen, so that the lock files are the one thing the calls below
  // cannot create.
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().message();
  write(*worktree, "one\n");
  const fs::path locks = home() / "locks";
  // An existing lock file could still be opened in a frozen folder; only making a new one fails.
  // The removal has to come before the freeze, which would block it as well.
  for (const auto& entry : fs::directory_iterator(locks)) fs::remove(entry.path());
  ImmutableDirectory frozen(locks);
  if (!frozen.locked()) GTEST_SKIP() << "cannot make a directory immutable here";
  // Gives an empty string on success, so a call that wrongly succeeds fails the prefix check. A
  // lock it did get is released when the call returns and cannot disturb the next case.
  const auto message = [](const auto& result) { return result ? std::string() : result.error().message(); };
  struct Case {
    std::string_view name;
    std::string_view file;
    // Wraps calls with different result types in one table and delays them until the loop runs
    // them under their own trace.
    std::function<std::string()> call;
  };
  const Case cases[] = {
      {"agent lock", "agent-quill.lock", [&] { return message(lock_agent("quill", 0ms)); }},
      {"store lock", "store.lock", [&] { return message(lock_store()); }},
      {"shared store lock", "store.lock", [&] { return message(lock_store_shared()); }},
      {"commit", "agent-quill.lock", [&] { return message(commit_agent_payload("quill", {"test.md"}, "one")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = c.call();
    // The system's own reason stands between this prefix and the ending checked next, and is left
    // open.
    EXPECT_TRUE(refused.starts_with("io error: cannot open the lock file " + git_path_text(locks / c.file) + ": "))
        << refused;
    EXPECT_TRUE(refused.ends_with("(the folder " + git_path_text(locks) + " must be a directory this user can write)"))
        << refused;
  }
}

TEST_F(Fault, SettingsSaveKilledMidWayLeavesOldOrNewContent) {
  // Other features' members make the file large enough for a write to be cut.
  nlohmann::ordered_json other = nlohmann::ordered_json::object();
  other["notes"] = std::string(2'000'000, 'n');
  other["theme"] = "dark";
  // Puts members in the file that SyncSettings does not own; each save has to carry them over.
  ASSERT_TRUE(platform::write_file(sync_settings_path(), other.dump()));

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SyncSettings settings;
      // The loop has no exit, so the child never runs on into the rest of the test; only the kill
      // ends it.
      for (std::uint32_t n = 1;; ++n) {
        settings.consecutive_failures = n;
        (void)save_sync_settings(settings);
      }
    }
    // The delays run from 30 ms to 149 ms (30 + 17 * 7), so the kills fall at different points of
    // a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone before the file is read, and leaves no zombie.
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto content = platform::read_file(sync_settings_path());
    ASSERT_TRUE(content);
    // With exceptions off, cut text gives a discarded value, which is not an object, so the check
    // below reports it.
    const auto parsed = nlohmann::ordered_json::parse(*content, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << "torn settings file of " << content->size() << " bytes";
    EXPECT_EQ(parsed["notes"].get_ref<const std::string&>().size(), 2'000'000u);
    EXPECT_EQ(parsed["theme"], "dark");
  }
}

TEST_F(Fault, TwoProcessesCommittingForTwoAgentsBothLand) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote));
  ASSERT_NO_FATAL_FAILURE(enable_sync(remote));
  // Both worktrees are made up front, so the children compete only in the commit and its sync.
  for (std::string_view id : {"left", "right"}) {
    const auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    write(*worktree, std::string(id) + "\n");
  }

  constexpr std::string_view kIds[] = {"left", "right"};
  // Child 0 commits for "left" and child 1 for "right": different agents, but one store, one
  // settings file and one remote.
  EXPECT_EQ(qel::testing::in_children(2,
                                      [&](int index) {
                                        const std::string id(kIds[index]);
                                        return commit_agent_payload(id, {"test.md"}, "from " + id).has_value();
                                      }),
            0);
  for (std::string_view id : {"left", "right"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(git_ok(agent_worktree_dir(id), {"log", "-1", "--format=%s"}), "from " + std::string(id));
    EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", agent_branch(id)}), "from " + std::string(id));
  }
}

// AddressSanitizer replaces malloc, so mallinfo2 would not describe the heap in use there; hence
// the two sources.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(Fault, LongStreamOfCommitsKeepsMemoryFlat) {
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const auto commit_round = [&](int n) {
    write(*worktree, "round " + std::to_string(n) + "\n");
    const auto committed = commit_agent_payload("quill", {"test.md"}, "round " + std::to_string(n));
    ASSERT_TRUE(committed) << committed.error().debug();
  };
  // The first 15 commits let one-time allocations settle, so that they do not count as growth.
  for (int n = 0; n < 15; ++n) ASSERT_NO_FATAL_FAILURE(commit_round(n));
  const std::size_t warmed = live_heap_bytes();
  for (int n = 15; n < 60; ++n) ASSERT_NO_FATAL_FAILURE(commit_round(n));
  const std::size_t after = live_heap_bytes();
  // 64 KiB over the 45 measured commits is about 1456 bytes each; a steady leak above that fails
  // the test.
  EXPECT_LT(after, warmed + 64 * 1024) << "live heap grew from " << warmed << " to " << after << " bytes";
  // 60 rounds and the seed commit: each round added exactly one.
  EXPECT_EQ(git_ok(*worktree, {"rev-list", "--count", "HEAD"}), "61");
}

// The most memory this process has held at once (Linux: KiB).
long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // This is a high-water mark that never falls, so the difference of two readings shows only
  // growth beyond the earlier peak.
  return usage.ru_maxrss;
}

// A huge journal (sparse here) is read only as far as its last
// kSyncJournalTailBytes: the sync's memory does not grow with it, and the
// commit lands.
TEST_F(Fault, HugeJournalCostsTheSyncNoMoreThanItsTail) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote));
  ASSERT_NO_FATAL_FAILURE(enable_sync(remote));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const fs::path journal = sync_journal_path("quill");
  fs::create_directories(journal.parent_path());
  { std::ofstream(journal, std::ios::binary) << ""; }
  constexpr std::uintmax_t kHuge = std::uintmax_t{256} << 20;
  // Extends the file to 256 MiB that read as zeros, without writing them.
  fs::resize_file(journal, kHuge);
  const long before = peak_resident_kib();
  write(*worktree, "x\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "beside a huge journal"));
  const long grown_kib = peak_resident_kib() - before;
  // The limit is 65536 KiB, or 64 MiB, a quarter of the journal; loading all of it would go well
  // past that.
  EXPECT_LT(grown_kib, 64L << 10) << "the peak grew by " << grown_kib << " KiB";
  EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", "a-quill"}), "beside a huge journal");
  // The sync also cuts the journal down; merely adding to it would leave it above 256 MiB.
  EXPECT_LT(fs::file_size(journal), kSyncJournalTailBytes);
}

}  // namespace
}  // namespace qel
