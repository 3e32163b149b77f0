// Agent worktrees against a real git in a private home.
#include "common/tracked/worktree.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "common/git/agent_names.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/platform/names.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/sync_now.hpp"
#include "common/tracked_home.hpp"
#include "support/wait_for_path.hpp"

namespace qel {

using detail::Prune;
using detail::is_device_name;
using detail::kDeviceNamesReserved;
using detail::kMaxAgentIdLength;
using detail::lock_store_shared;
using detail::prune_worktrees;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::GitRecorder;
using qel::testing::GitRule;
using qel::testing::ImmutableDirectory;
using qel::testing::StderrCapture;
using qel::testing::wait_for_path;

class Worktree : public qel::testing::TrackedHomeTest {};

// DOS device names: Windows opens the device for them, so there they are no
// agent ids; elsewhere they are plain names and stay valid ids.
TEST(WorktreeId, DeviceNames) {
  struct Case {
    std::string_view name;
    bool device;
  };
  constexpr Case cases[] = {
      {"CON", true},     {"con", true},   {"Nul", true},   {"aux", true},     {"PRN", true},   {"COM1", true},
      {"com9", true},    {"LPT1", true},  {"lPt9", true},  {"COM0", false},   {"COM10", false}, {"LPT", false},
      {"CONSOLE", false}, {"con1", false}, {"nul_", false}, {"xcon", false},  {"COMA", false},  {"quill", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_device_name(c.name), c.device);
    EXPECT_EQ(is_valid_id(c.name), !(c.device && kDeviceNamesReserved));
  }
}

#ifndef _WIN32
// POSIX only for now: on Windows the full path of a 200-character ref
// lock passes MAX_PATH unless git runs with core.longpaths, which it does
// not yet.
// The longest id gets a worktree whose commits land and sync: every name
// built from it (lock files, refs, their locks) fits.
TEST_F(Worktree, LongestIdCommitsAndSyncs) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote));
  const std::string id(kMaxAgentIdLength, 'q');
  const auto worktree = ensure_worktree(id);
  ASSERT_TRUE(worktree) << worktree.error().debug();
  for (const char* version : {"one", "two"}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(platform::write_file(*worktree / "notes.md", version));
    const auto committed = commit_agent_payload(id, {"notes.md"}, version);
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", agent_branch(id)}), version);
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
  }
}
#endif

TEST(WorktreeId, Validity) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  // The longest id fits every name built from it; one more is refused.
  const std::string longest(kMaxAgentIdLength, 'q');
  const std::string too_long = longest + "q";
  const std::string broke_every_commit(240, 'q');
  const Case cases[] = {
      {"quill", true}, {"A-z_09", true}, {"-", true},   {"", false},     {"a/b", false},  {"a.b", false},
      {"a b", false},  {"caf\u00e9", false}, {"..", false}, {"a\\b", false}, {"a\nb", false},
      {longest, true}, {too_long, false}, {broke_every_commit, false}, {"CON.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_valid_id(c.id), c.valid);
  }
}

TEST_F(Worktree, FreshHomeGivesAWorktreeOnTheAgentBranchAtTheSeed) {
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  EXPECT_EQ(*worktree, home() / "psyches" / "tracked" / "agents" / "quill");
  EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(git_ok(*worktree, {"rev-parse", "HEAD"}), git_ok(seed_dir(), {"rev-parse", "main"}));
}

TEST_F(Worktree, InvalidIdsTouchNothing) {
  for (std::string_view id : {"", "a/b", "a.b", "a b", "\u00e9t\u00e9", "../escape"}) {
    SCOPED_TRACE(id);
    GitRecorder recorder;
    const auto worktree = ensure_worktree(id);
    ASSERT_FALSE(worktree);
    EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::InvalidId);
    EXPECT_EQ(worktree.error().text(), id);
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_FALSE(fs::exists(home()));
  }
}

TEST_F(Worktree, SecondRequestAddsNothing) {
  ASSERT_TRUE(ensure_worktree("quill"));
  GitRecorder recorder;
  const auto again = ensure_worktree("quill");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, agent_worktree_dir("quill"));
  EXPECT_EQ(recorder.count("worktree add"), 0u);
}

TEST_F(Worktree, WorktreeDeletedByHandIsReattachedWithItsHistory) {
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const std::string head = qel::testing::commit_file(*worktree, "notes.md", "kept\n", "agent work");
  fs::remove_all(*worktree);

  GitRecorder recorder;
  const auto again = ensure_worktree("quill");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(git_ok(*again, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_ok(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(recorder.count("worktree add ../agents/quill -b a-quill main"), 1u);
  EXPECT_EQ(recorder.count("worktree add ../agents/quill a-quill"), 1u);
}

// A prune walks every worktree record of the store.  While no worktree
// directory is gone there is nothing for it to drop: requests, commits and
// new worktrees run none.  The first request after a worktree directory
// was deleted by hand runs one, which drops that record; then none again.
TEST_F(Worktree, PruneRunsOnlyOnceAWorktreeDirectoryIsGone) {
  for (std::string_view id : {"quill", "owl", "wren"}) ASSERT_TRUE(ensure_worktree(id)) << id;
  {
    GitRecorder recorder;
    ASSERT_TRUE(ensure_worktree("quill"));
    std::ofstream(agent_worktree_dir("quill") / "notes.md") << "notes\n";
    ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "notes"));
    ASSERT_TRUE(ensure_worktree("lark"));
    ASSERT_TRUE(ensure_worktree("lark"));
    EXPECT_EQ(recorder.count("worktree prune"), 0u);
  }
  // Speed: file times on Windows (mingw's stat) are whole seconds, so the
  // removal must fall in a later second than the last note of the agents
  // directory's time for the store to see it.
  std::this_thread::sleep_for(1100ms);
  fs::remove_all(agent_worktree_dir("owl"));
  ASSERT_TRUE(fs::exists(seed_dir() / "worktrees" / "owl"));
  {
    GitRecorder recorder;
    ASSERT_TRUE(ensure_worktree("quill"));
    EXPECT_EQ(recorder.count("worktree prune"), 1u);
  }
  EXPECT_FALSE(fs::exists(seed_dir() / "worktrees" / "owl"));
  EXPECT_FALSE(git_ok(seed_dir(), {"worktree", "list", "--porcelain"}).contains("agents/owl"));
  GitRecorder recorder;
  ASSERT_TRUE(ensure_worktree("wren"));
  EXPECT_EQ(recorder.count("worktree prune"), 0u);
}

// A removed worktree directory that the agents directory's time does not
// show (file times too coarse to tell, say) still gets its worktree back:
// the record of the worktree about to be added goes first.  Otherwise git
// would make the branch anew and then refuse the path as "a missing but
// already registered worktree".
TEST_F(Worktree, RecordOfTheWorktreeToAddGoesFirstWhateverTheDirectoryTimeSays) {
  ASSERT_TRUE(ensure_worktree("quill"));
  ASSERT_TRUE(ensure_worktree("owl"));
  const fs::path agents = agent_worktree_dir("quill").parent_path();
  fs::remove_all(agent_worktree_dir("quill"));
  (void)git_ok(seed_dir(), {"update-ref", "-d", "refs/heads/a-quill"});
  // The store's note of the agents directory's time catches up with the
  // removal, as if the two times could not be told apart.  (Windows cannot
  // set a directory's time through the standard library, so the note moves.)
  fs::last_write_time(seed_dir() / "qel-agents-seen", fs::last_write_time(agents));

  const auto again = ensure_worktree("quill");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(git_ok(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(git_ok(*again, {"rev-parse", "HEAD"}), git_ok(seed_dir(), {"rev-parse", "main"}));
}

// The same when the machine is so slow that every prune runs past its
// 500 ms: a prune cut short would leave the record of the deleted
// directory, and the fallback add would fail ("missing but already
// registered worktree").  Each prune runs once more under 2 s (the first
// run hangs past 500 ms, the second ends well within 2 s).
TEST_F(Worktree, WorktreeDeletedByHandIsReattachedWhenPrunesAreSlow) {
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const std::string head = qel::testing::commit_file(*worktree, "notes.md", "kept\n", "agent work");
  fs::remove_all(*worktree);

  GitRecorder recorder({GitRule("* worktree prune").sleep(800ms).run_git()});
  const auto again = ensure_worktree("quill");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(git_ok(*again, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_ok(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  // Every prune ran twice.
  const std::size_t prunes = recorder.count(" worktree prune");
  EXPECT_GE(prunes, 2u);
  EXPECT_EQ(prunes % 2, 0u) << prunes;
}

TEST_F(Worktree, AddFailuresAndTheirTexts) {
  ASSERT_TRUE(init_tracked_store());
  struct Case {
    const char* name;
    std::vector<GitRule> rules;
    std::string_view debug;
    std::size_t adds;  // worktree add runs seen
  };
  const Case cases[] = {
      // Each add that runs out of time runs once more under 5 s.
      {"first add times out", {GitRule("*worktree add*").sleep(10s)}, R"(GitFailed("worktree add timed out"))", 2},
      {"fallback times out",
       {GitRule("*worktree add*-b*").write_stderr("fatal: a branch named 'a-quill' Already Exists\n").exit(128),
        GitRule("*worktree add*").sleep(10s)},
       R"(GitFailed("worktree add (fallback) timed out"))", 3},
      {"fallback refused",
       {GitRule("*worktree add*-b*").write_stderr("fatal: 'a-quill' is ALREADY USED BY WORKTREE at x\n").exit(128),
        GitRule("*worktree add*").write_stderr("Nope\n").exit(128)},
       R"(WorktreeFailed("Nope\n"))", 2},
      {"other failure, no fallback", {GitRule("*worktree add*").write_stderr("Other Trouble\n").exit(1)},
       R"(WorktreeFailed("Other Trouble\n"))", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRecorder recorder(c.rules);
    const auto worktree = ensure_worktree("quill");
    ASSERT_FALSE(worktree);
    EXPECT_EQ(worktree.error().debug(), c.debug);
    EXPECT_EQ(recorder.count("worktree add"), c.adds);
  }
}

// Adds run beside each other, and git dies on a worktree record another
// add has begun but not yet written.  Here lark's record is half made
// (its commondir still empty) while a test thread holds the store lock as
// lark's add would: quill's add meets it and fails, then runs again once
// the lock is free, the record whole by then.
TEST_F(Worktree, AddThatMeetsAnotherAddsHalfMadeRecordRunsAgainAlone) {
  ASSERT_TRUE(ensure_worktree("lark"));
  const fs::path commondir = seed_dir() / "worktrees" / "lark" / "commondir";
  std::string whole;
  {
    std::ifstream in(commondir, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(whole.empty());
  // The records are known clean from here: quill's request prunes nothing.
  prune_worktrees(seed_dir(), Prune::Always);
  const fs::path failed_once = scratch() / "failed-once";
  GitRecorder recorder({GitRule("*worktree add ../agents/quill *").run_git().touch(failed_once)});
  std::optional<std::expected<fs::path, TrackedError>> quill;
  {
    auto held = lock_store_shared();
    ASSERT_TRUE(held);
    std::optional<platform::FileLock> lark_add(std::move(*held));
    std::ofstream(commondir, std::ios::binary | std::ios::trunc).flush();
    std::thread adding([&] { quill.emplace(ensure_worktree("quill")); });
    EXPECT_TRUE(wait_for_path(failed_once, 20s));
    std::ofstream(commondir, std::ios::binary | std::ios::trunc) << whole;
    lark_add.reset();
    adding.join();
  }
  ASSERT_TRUE(quill.has_value());
  ASSERT_TRUE(*quill) << quill->error().debug();
  EXPECT_EQ(recorder.count("worktree add ../agents/quill -b a-quill main"), 2u) << fmt::format("{}", fmt::join(recorder.calls(), "\n"));
  EXPECT_EQ(git_ok(**quill, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(git_ok(agent_worktree_dir("lark"), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-lark");
}

// A machine too slow for the add's 2 s: it runs once more under 5 s (the
// first run hangs past 2 s before git starts; the second ends well within
// 5 s).
TEST_F(Worktree, AddThatRunsOutOfTimeRunsOnceMoreUnderALongerLimit) {
  ASSERT_TRUE(init_tracked_store());
  GitRecorder recorder({GitRule("*worktree add*").sleep(3s).run_git()});
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  EXPECT_EQ(recorder.count("worktree add ../agents/quill -b a-quill main"), 2u) << fmt::format("{}", fmt::join(recorder.calls(), "\n"));
  EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(git_ok(*worktree, {"status", "--porcelain"}), "");
}

// An add killed by its limit while it held the lock on its new branch (as
// git holds it while it makes the branch) leaves that lock behind: the run
// once more, and every later add, would fail on it at once.  Each killed
// run's lock goes, and the next request adds the worktree.
TEST_F(Worktree, AddEndedByItsLimitLeavesNoLockOnItsBranch) {
  ASSERT_TRUE(init_tracked_store());
  const fs::path lock = seed_dir() / "refs" / "heads" / "a-quill.lock";
  {
    GitRecorder recorder({GitRule("*worktree add*").touch(lock).sleep(10s)});
    StderrCapture stderr_capture;
    const auto worktree = ensure_worktree("quill");
    const std::string err = stderr_capture.take();
    ASSERT_FALSE(worktree);
    EXPECT_EQ(worktree.error().debug(), R"(GitFailed("worktree add timed out"))");
    EXPECT_EQ(recorder.count("worktree add"), 2u);
    EXPECT_TRUE(err.contains("tracked: removed a-quill.lock at " + git_path_text(lock) +
                             " (left by a git of ours that ran out of time)\n"))
        << err;
  }
  EXPECT_FALSE(fs::exists(lock));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().message();
  EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
}

// An add killed by its limit once it had made the worktree (here made
// whole, its record still locked as a killed add leaves it) must leave
// nothing that passes for a whole worktree: in one whose checkout was cut
// short, the next commit would record every file not yet checked out as
// deleted.  What each run made is taken away; the branch stays, and the
// next request attaches it.
TEST_F(Worktree, AddCutShortLeavesNothingThatPassesForAWorktree) {
  ASSERT_TRUE(init_tracked_store());
  const fs::path record = seed_dir() / "worktrees" / "quill";
  {
    GitRecorder recorder({GitRule("*worktree add*").run_git().touch(record / "locked").sleep(30s)});
    StderrCapture stderr_capture;
    const auto worktree = ensure_worktree("quill");
    const std::string err = stderr_capture.take();
    ASSERT_FALSE(worktree);
    // The first add made the branch, so its second run is refused (and its
    // touch fails, the record being gone, which ends it) and the fallback
    // runs: twice, each cut short.
    EXPECT_EQ(worktree.error().debug(), R"(GitFailed("worktree add (fallback) timed out"))");
    EXPECT_EQ(recorder.count("worktree add"), 4u);
    EXPECT_TRUE(err.contains("tracked: removed the half-made worktree at ")) << err;
  }
  EXPECT_FALSE(fs::exists(agent_worktree_dir("quill")));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(git_ok(seed_dir(), {"worktree", "list", "--porcelain"}).find("agents/quill"), std::string::npos);

  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
}

// The remote is wired only into a worktree that is there: after the add,
// never before it, and not at all when the add failed.
TEST_F(Worktree, OriginIsWiredOnlyOnceTheWorktreeIsThere) {
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to(scratch() / "remote.git"));
  ASSERT_TRUE(init_tracked_store());
  const auto is_remote_run = [](const std::vector<std::string>& run) {
    return std::ranges::find(run, "remote") != run.end();
  };
  {
    GitRecorder recorder({GitRule("*worktree add*").write_stderr("Other Trouble\n").exit(1)});
    ASSERT_FALSE(ensure_worktree("quill"));
    EXPECT_TRUE(std::ranges::none_of(recorder.runs(), is_remote_run));
  }
  GitRecorder recorder;
  ASSERT_TRUE(ensure_worktree("quill"));
  const auto runs = recorder.runs();
  const auto add = std::ranges::find_if(runs, [](const auto& run) { return std::ranges::find(run, "add") != run.end(); });
  const auto remote = std::ranges::find_if(runs, is_remote_run);
  ASSERT_NE(add, runs.end());
  ASSERT_NE(remote, runs.end());
  EXPECT_LT(add, remote);
}

TEST_F(Worktree, NonEmptyDirectoryWithoutGitFailsWithGitsText) {
  const fs::path worktree = agent_worktree_dir("quill");
  fs::create_directories(worktree);
  std::ofstream(worktree / "stray.txt") << "x";
  const auto result = ensure_worktree("quill");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TrackedError::Kind::WorktreeFailed);
  EXPECT_TRUE(result.error().text().contains("fatal: ")) << result.error().text();
}

TEST_F(Worktree, NoGitGivesGitUnavailable) {
  qel::testing::NoGitOnPath no_git;
  StderrCapture stderr_capture;
  const auto result = ensure_worktree("quill");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TrackedError::Kind::GitUnavailable);
  (void)stderr_capture.take();
}

struct LockCase {
  const char* name;
  std::chrono::seconds age;
  std::string_view content;
  bool removed;
  bool agent_busy = false;  // another thread holds the agent's lock
};

TEST_F(Worktree, StaleIndexLockRule) {
  const LockCase cases[] = {
      {"young", 30s, "", false},
      {"just stale", 61s, "", true},
#ifndef _WIN32
      // Needs the store opened within a tenth of a second; under Wine that
      // takes longer.
      {"60.9 seconds is not stale", 60s, "", false},
#endif
      {"holds data, young", 30s, "x", false},
      {"holds data, agent busy", 120s, "x", false, true},
      {"holds data, no git of ours", 120s, "x", true},
      {"from the future", -120s, "", false},
  };
  ASSERT_TRUE(ensure_worktree("quill"));
  const fs::path lock = seed_dir() / "worktrees" / "quill" / "index.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(lock) << c.content;
    auto stamp = fs::file_time_type::clock::now() - c.age;
    if (c.age == 60s) stamp -= 900ms;
    fs::last_write_time(lock, stamp);

    // A commit of another process or thread may be on its way: its git may
    // be writing the index right now.
    std::promise<void> taken;
    std::promise<void> release;
    std::optional<std::thread> holder;
    if (c.agent_busy) {
      holder.emplace([&] {
        const auto held = lock_agent("quill", 5s);
        taken.set_value();
        release.get_future().wait();
      });
      taken.get_future().wait();
    }
    StderrCapture stderr_capture;
    const auto worktree = ensure_worktree("quill");
    const std::string err = stderr_capture.take();
    if (holder) {
      release.set_value();
      holder->join();
    }
    ASSERT_TRUE(worktree) << worktree.error().debug();
    EXPECT_EQ(fs::exists(lock), !c.removed);
    const std::string kind = c.content.empty() ? "0 bytes" : "not empty, no git of ours running";
    EXPECT_EQ(err, c.removed ? "tracked: removed stale index.lock at " + git_path_text(lock) + " (>60s old, " + kind +
                                   ")\n"
                             : "");
    std::error_code ignored;
    fs::remove(lock, ignored);
  }
}

TEST_F(Worktree, StaleLockThatCannotBeRemovedIsReported) {
  ASSERT_TRUE(ensure_worktree("quill"));
  const fs::path record = seed_dir() / "worktrees" / "quill";
  const fs::path lock = record / "index.lock";
  std::ofstream(lock).flush();
  fs::last_write_time(lock, fs::file_time_type::clock::now() - 300s);
  ImmutableDirectory frozen(record);
  if (!frozen.locked()) GTEST_SKIP() << "cannot make a directory immutable here";

  StderrCapture stderr_capture;
  const auto worktree = ensure_worktree("quill");
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const std::string prefix = "WARNING: failed to remove stale index.lock at " + git_path_text(lock) + ": ";
  EXPECT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_TRUE(err.ends_with(" (continuing)\n")) << err;
  EXPECT_TRUE(fs::exists(lock));
}

// Ids that differ only in case: two agents where names are case-sensitive;
// where names ignore case the second would land in the first one's
// directory, so every way in refuses it, whether the first agent is found
// by its worktree directory or, with the directory gone, by its branch.
TEST_F(Worktree, IdsThatDifferOnlyInCase) {
  for (const bool directory_gone : {false, true}) {
    SCOPED_TRACE(directory_gone ? "branch only" : "worktree directory");
    qel::testing::EnvGuard own_home(scratch() / (directory_gone ? "home-branch" : "home-directory"));
    const auto lower = ensure_worktree("quill");
    ASSERT_TRUE(lower) << lower.error().debug();
    std::ofstream(*lower / "notes.md") << "lower\n";
    ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "lower notes"));
    if (directory_gone) {
      fs::remove_all(*lower);
      prune_worktrees(seed_dir(), Prune::Always);
    }

    const auto upper = ensure_worktree("Quill");
    if constexpr (platform::kNamesIgnoreCase) {
      ASSERT_FALSE(upper) << platform::path_text(*upper);
      EXPECT_EQ(upper.error().debug(), R"(IdClash("Quill", "quill"))");
      const auto committed = commit_agent_payload("Quill", {"notes.md"}, "upper notes");
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().debug(), R"(IdClash("Quill", "quill"))");
      const auto synced = sync_agent_now("Quill", true);
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().debug(), R"(IdClash("Quill", "quill"))");
      EXPECT_EQ(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname)", "refs/heads/a-*"}), "refs/heads/a-quill");
    } else {
      ASSERT_TRUE(upper) << upper.error().debug();
      EXPECT_EQ(*upper, agent_worktree_dir("Quill"));
      EXPECT_EQ(git_ok(*upper, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-Quill");
      EXPECT_FALSE(fs::exists(*upper / "notes.md"));
    }
    if (!directory_gone) {
      EXPECT_EQ(git_ok(*lower, {"log", "-1", "--format=%s"}), "lower notes");
    }
  }
}

}  // namespace
}  // namespace qel
