// The store is packed after commits once its loose objects pass a size or a
// count; against a real git in a private home.
#include "common/tracked/store_upkeep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/file_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "support/random_file.hpp"
#include "support/wait_for_path.hpp"

#if !defined(_WIN32)
#include "common/children.hpp"

#include <signal.h>
#include <unistd.h>
#endif

namespace qel::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::GitRecorder;
using qel::testing::GitRule;
using qel::testing::StderrCapture;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(StoreUpkeep, ObjectCountsAndWhatTheyCallFor) {
  const std::string typical =
      "count: 12\nsize: 48\nin-pack: 3\npacks: 1\nsize-pack: 2\nprune-packable: 0\ngarbage: 0\nsize-garbage: 0\n";
  EXPECT_EQ(parse_object_counts(typical), (ObjectCounts{12, 48 * 1024, 1, 2 * 1024}));
  for (const std::string_view broken : {"", "count: 12\nsize: 48\npacks: 1\n", "count: x\nsize: 1\npacks: 1\nsize-pack: 1\n",
                                        "count: 1\nsize: 1\npacks: -1\nsize-pack: 1\n"}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(parse_object_counts(broken), std::nullopt);
  }

  struct Case {
    const char* name;
    ObjectCounts counts;
    Upkeep expected;
  };
  const Case cases[] = {
      {"fresh store", {0, 0, 0, 0}, Upkeep::None},
      {"just under every threshold", {kLooseObjectsLimit - 1, kLooseBytesLimit - 1, kPacksLimit - 1, 0}, Upkeep::None},
      {"loose bytes at the threshold", {3, kLooseBytesLimit, 0, 0}, Upkeep::RollUp},
      {"loose objects at the threshold", {kLooseObjectsLimit, 1024, 0, 0}, Upkeep::RollUp},
      {"packs at the threshold", {0, 0, kPacksLimit, 100 * kMiB}, Upkeep::Whole},
      {"loose and packs: the roll-up first", {kLooseObjectsLimit, 0, kPacksLimit, 0}, Upkeep::RollUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upkeep_for(c.counts), c.expected);
  }
}

class StoreUpkeepInHome : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    const auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }

  // Commits with plain git, as the store's loose objects pile up.
  void plain_commit(std::string_view message) {
    (void)git_ok(worktree_, {"add", "-A"});
    (void)git_ok(worktree_, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "maintenance.auto=false",
                             "commit", "-qm", std::string(message)});
  }

  // Many small files committed at once: one loose object each.
  void commit_small_files(int count) {
    fs::create_directories(worktree_ / "many");
    for (int i = 0; i < count; ++i) std::ofstream(worktree_ / "many" / ("f" + std::to_string(i))) << i << '\n';
    plain_commit("many small files");
  }

  ObjectCounts counts() {
    const auto parsed = parse_object_counts(git_ok(seed_dir(), {"count-objects", "-v"}));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(ObjectCounts{});
  }

  std::expected<void, TrackedError> library_commit(std::string_view content) {
    std::ofstream(worktree_ / "notes.md") << content;
    return commit_agent_payload("quill", {"notes.md"}, std::string(content));
  }

  // Every ref of the store and its value, but the committing agent's branch.
  std::string other_refs() {
    std::string kept;
    std::istringstream lines(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname) %(objectname)"}));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("refs/heads/a-quill ")) kept += line + '\n';
    }
    return kept;
  }

  fs::path worktree_;
};

// The listing of the objects directory counts what git counts, and weighs
// the files about as git does; a commit far from every
// threshold asks git nothing, one from half a threshold on counts with git.
TEST_F(StoreUpkeepInHome, ObjectsAreCountedWithoutGitUntilAThresholdIsNear) {
  commit_small_files(50);
  (void)git_ok(seed_dir(), {"repack", "-d", "-q"});
  for (int i = 0; i < 30; ++i) std::ofstream(worktree_ / ("loose" + std::to_string(i))) << "loose " << i << '\n';
  plain_commit("loose files");
  const ObjectCounts estimate = estimate_object_counts(seed_dir());
  const ObjectCounts counted = counts();
  EXPECT_EQ(estimate.loose_objects, counted.loose_objects);
  EXPECT_EQ(estimate.packs, counted.packs);
  EXPECT_GT(estimate.loose_bytes, 0u);
  // git weighs disk blocks (POSIX) or whole KiB of the sum (Windows).
  EXPECT_LE(estimate.loose_bytes, counted.loose_bytes + 1024);

  struct Case {
    const char* name;
    std::uint64_t random_bytes;
    std::size_t counted_by_git;
  };
  const Case cases[] = {
      {"far from every threshold", 0, 0},
      {"half the loose bytes", kLooseBytesLimit / 2 + kMiB, 1},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.random_bytes) {
      qel::testing::write_random_file(worktree_ / ("half" + std::to_string(round)), c.random_bytes, 40 + round);
      plain_commit("half a threshold");
    }
    GitRecorder recorder;
    ASSERT_TRUE(library_commit(std::string("counted ") + c.name));
    EXPECT_EQ(recorder.count(" count-objects -v"), c.counted_by_git);
    EXPECT_EQ(recorder.count(" repack "), 0u);
    ++round;
  }
}

// Past a threshold the commit's upkeep packs every loose object, the commit's
// own too; a store far past one (grown before there was any upkeep) says so.
// The store's own "no automatic maintenance" is kept, and so is another
// process's repack under way (the upkeep lock held).
TEST_F(StoreUpkeepInHome, CommitPastAThresholdLeavesAPackedStore) {
  enum class Setting { None, MaintenanceOff, GcAutoZero, LockHeld };
  struct Case {
    const char* name;
    std::uint64_t random_bytes;  // one file of them
    int small_files;
    Setting setting;
    bool packed;
    bool said;
  };
  const Case cases[] = {
      {"loose bytes past the threshold", kLooseBytesLimit + kMiB, 0, Setting::None, true, false},
      {"a store grown for long", 0, static_cast<int>(kOvergrownFactor * kLooseObjectsLimit), Setting::None, true, true},
      {"maintenance.auto=false", kLooseBytesLimit + kMiB, 0, Setting::MaintenanceOff, false, false},
      {"gc.auto=0", kLooseBytesLimit + kMiB, 0, Setting::GcAutoZero, false, false},
      {"another repack under way", kLooseBytesLimit + kMiB, 0, Setting::LockHeld, false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    if (c.random_bytes) qel::testing::write_random_file(worktree_ / ("big" + std::to_string(round)), c.random_bytes, round);
    if (c.small_files) commit_small_files(c.small_files);
    if (c.random_bytes) plain_commit("big file");
    if (c.setting == Setting::MaintenanceOff) (void)git_ok(seed_dir(), {"config", "maintenance.auto", "false"});
    if (c.setting == Setting::GcAutoZero) (void)git_ok(seed_dir(), {"config", "gc.auto", "0"});
    // Another holder: a thread of its own (this thread would get the lock again).
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false, done = false;
    std::optional<std::thread> holder;
    if (c.setting == Setting::LockHeld) {
      holder.emplace([&] {
        auto lock = platform::FileLock::acquire(upkeep_lock_path(), 5s);
        std::unique_lock guard(mutex);
        taken = lock.has_value();
        changed.notify_all();
        changed.wait(guard, [&] { return done; });
      });
      std::unique_lock guard(mutex);
      changed.wait(guard, [&] { return taken; });
    }
    const ObjectCounts before = counts();
    ASSERT_GT(before.loose_objects, 0u);

    StderrCapture stderr_lines;
    const auto committed = library_commit(std::string("round ") + std::to_string(round));
    const std::string said = stderr_lines.take();
    ASSERT_TRUE(committed) << committed.error().debug();
    const ObjectCounts after = counts();
    if (c.packed) {
      EXPECT_EQ(after.loose_objects, 0u);
      EXPECT_GE(after.packs, 1u);
    } else {
      EXPECT_GT(after.loose_objects, before.loose_objects);  // the commit's own objects too
    }
    EXPECT_EQ(said.find("tracked: packed the store at ") != std::string::npos, c.said) << said;
    // Every commit is whole, packed or not.
    (void)git_ok(worktree_, {"fsck", "--no-progress", "--no-dangling"});

    if (holder) {
      {
        std::lock_guard guard(mutex);
        done = true;
      }
      changed.notify_all();
      holder->join();
    }
    (void)qel::testing::git_output(seed_dir(), {"config", "--unset-all", "maintenance.auto"});
    (void)qel::testing::git_output(seed_dir(), {"config", "--unset-all", "gc.auto"});
  }
}

// Loose refs pile up as agents come and push (a branch and origin's copy of
// it each): past kLooseRefsLimit the commit's upkeep packs them, every ref
// keeping its value, and leaves none loose; below it nothing runs.  A
// packed-refs lock that a killed run left long ago is removed first; the
// store's own "no automatic maintenance" is kept.
TEST_F(StoreUpkeepInHome, LooseRefsPastTheBoundArePackedByTheCommit) {
  struct Case {
    const char* name;
    std::uint64_t extra_refs;
    bool stale_lock;
    bool maintenance_off;
    bool packed;
  };
  const Case cases[] = {
      {"below the bound", kLooseRefsLimit / 2, false, false, false},
      {"past the bound", kLooseRefsLimit, false, false, true},
      {"past the bound, a stale packed-refs lock", 2 * kLooseRefsLimit, true, false, true},
      {"past the bound, maintenance.auto=false", 2 * kLooseRefsLimit, false, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    (void)git_ok(seed_dir(), {"pack-refs", "--all"});
    // Loose refs as git writes them: one file each, the commit's id in it.
    const std::string main_commit = git_ok(seed_dir(), {"rev-parse", "refs/heads/main"});
    for (std::uint64_t ref = 0; ref < c.extra_refs; ++ref) {
      const fs::path file = seed_dir() / "refs" / (ref % 2 ? "heads" : "remotes/origin") / fmt::format("a-r{}x{}", round, ref);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << main_commit << '\n';
    }
    const fs::path lock = seed_dir() / "packed-refs.lock";
    if (c.stale_lock) {
      std::ofstream(lock).flush();
      fs::last_write_time(lock, fs::file_time_type::clock::now() - 10min);
    }
    if (c.maintenance_off) (void)git_ok(seed_dir(), {"config", "maintenance.auto", "false"});
    const std::uint64_t before = count_loose_refs(seed_dir());
    ASSERT_GE(before, c.extra_refs);
    const std::string refs_before = other_refs();

    StderrCapture stderr_lines;
    GitRecorder recorder({GitRule("* pack-refs --all").run_git()});
    ASSERT_TRUE(library_commit(std::string("refs ") + c.name));
    const std::string said = stderr_lines.take();

    EXPECT_EQ(recorder.count(" pack-refs --all"), c.packed ? 1u : 0u);
    EXPECT_EQ(recorder.count(" count-objects -v"), 0u);  // the objects are far from every threshold
    // Unpacked, the committed branch is loose again as well.
    EXPECT_EQ(count_loose_refs(seed_dir()), c.packed ? 0u : before + 1) << said;
    EXPECT_EQ(other_refs(), refs_before);
    EXPECT_EQ(git_ok(seed_dir(), {"rev-parse", "refs/heads/a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
    EXPECT_EQ(fs::exists(lock), false);
    EXPECT_EQ(said.find("tracked: removed stale packed-refs.lock") != std::string::npos, c.stale_lock) << said;
    (void)qel::testing::git_output(seed_dir(), {"config", "--unset-all", "maintenance.auto"});
  }
}

// Roll-ups leave packs behind; from kPacksLimit of them on, the upkeep packs
// the store whole.  It runs outside the commit's 500 ms: this gc takes a
// second longer than git needs, and still packs the store.
TEST_F(StoreUpkeepInHome, PacksPiledUpAreMadeOneOutsideTheCommitsLimit) {
  for (std::uint64_t pack = 0; pack < kPacksLimit; ++pack) {
    std::ofstream(worktree_ / ("part" + std::to_string(pack))) << pack << '\n';
    plain_commit("part");
    (void)git_ok(seed_dir(), {"repack", "-d", "-q"});
  }
  ASSERT_EQ(counts().packs, kPacksLimit);
  GitRecorder recorder({GitRule("* gc --quiet").sleep(1s).run_git()});
  ASSERT_TRUE(library_commit("whole"));
  EXPECT_EQ(recorder.count(" gc --quiet"), 1u);
  EXPECT_EQ(counts().packs, 1u);
  EXPECT_EQ(counts().loose_objects, 0u);
}

#if !defined(_WIN32)
// The upkeep holds its own lock and the store lock shared while git packs:
// another process's commits go on meanwhile, that of an agent whose
// worktree exists and that of a new agent (its worktree added under the
// store lock shared), and their own upkeep leaves the store to the one
// packing it.  The gc here is held for seconds before it starts; both
// commits end before it does.
TEST_F(StoreUpkeepInHome, OtherAgentsCommitWhileTheStoreIsPacked) {
  ASSERT_TRUE(ensure_worktree("lark"));
  for (std::uint64_t pack = 0; pack < kPacksLimit; ++pack) {
    std::ofstream(worktree_ / ("part" + std::to_string(pack))) << pack << '\n';
    plain_commit("part");
    (void)git_ok(seed_dir(), {"repack", "-d", "-q"});
  }
  ASSERT_EQ(counts().packs, kPacksLimit);
  const fs::path started = scratch() / "gc-started";
  const fs::path ended = scratch() / "gc-ended";
  GitRecorder recorder({GitRule("* gc --quiet").touch(started).sleep(5s).run_git().touch(ended)});
  const int failed = qel::testing::in_children(2, [&](int process) {
    if (process == 0) return library_commit("packs the store").has_value();
    if (!qel::testing::wait_for_path(started, 60s)) return false;
    for (const std::string id : {"lark", "wren"}) {
      const auto worktree = ensure_worktree(id);
      if (!worktree) return false;
      std::ofstream(*worktree / "notes.md") << id << '\n';
      if (const auto committed = commit_agent_payload(id, {"notes.md"}, id + " during the gc"); !committed) {
        std::fprintf(stderr, "%s: %s\n", id.c_str(), committed.error().debug().c_str());
        return false;
      }
    }
    if (fs::exists(ended)) {
      std::fprintf(stderr, "the commits waited for the gc\n");
      return false;
    }
    return true;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(recorder.count(" gc --quiet"), 1u);
  EXPECT_TRUE(fs::exists(ended));
  for (const std::string id : {"lark", "wren"}) {
    EXPECT_EQ(git_ok(seed_dir(), {"log", "-1", "--format=%s", agent_branch(id)}), id + " during the gc");
  }
  EXPECT_EQ(git_ok(seed_dir(), {"log", "-1", "--format=%s", agent_branch("quill")}), "packs the store");
  (void)git_ok(seed_dir(), {"fsck", "--no-progress", "--no-dangling"});
}

// git writes a new pack completely before it removes what the pack holds:
// killing the repack at any point loses nothing, and the next commit's
// upkeep packs the store.
TEST_F(StoreUpkeepInHome, RepackKilledMidwayLosesNothing) {
  qel::testing::write_random_file(worktree_ / "big.bin", 48 * kMiB, 7);
  plain_commit("big file");
  const std::string big_commit = git_ok(worktree_, {"rev-parse", "HEAD"});
  // Killed by SIGKILL a moment into its work (the pack-objects it runs
  // compresses 48 MiB for a second or more).
  GitRecorder recorder({GitRule("* repack -d -l -q --geometric=2").run_git()});
  // git runs in the worktree or the store: anywhere in this home.
  const std::string here = home().string();
  std::atomic<bool> stop = false;
  std::atomic<int> killed = 0;
  std::thread killer([&] {
    while (!stop && killed == 0) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
        if (error || !cwd.string().starts_with(here)) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (line.find("pack-objects") == std::string::npos) continue;
        std::this_thread::sleep_for(200ms);  // well into its work
        if (::kill(std::stoi(entry.path().filename().string()), SIGKILL) == 0) ++killed;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto committed = library_commit("during a repack");
  stop = true;
  killer.join();
  ASSERT_TRUE(committed) << committed.error().debug();
  ASSERT_EQ(killed, 1) << "the repack was not seen running";

  (void)git_ok(worktree_, {"fsck", "--no-progress", "--no-dangling", "--full"});
  EXPECT_EQ(git_ok(worktree_, {"rev-parse", "HEAD^"}), big_commit);
  EXPECT_EQ(git_ok(worktree_, {"cat-file", "-s", big_commit + ":big.bin"}), std::to_string(48 * kMiB));
  ASSERT_TRUE(library_commit("after the repack"));
  EXPECT_EQ(counts().loose_objects, 0u);
}
#endif

}  // namespace
}  // namespace qel::detail
