// Payload commits in agent worktrees, against a real git in a private home.
#include "common/tracked/commit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/limits.hpp"
#include "common/git/stamp.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/sync/sync_run.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/diagnostics.hpp"

namespace qel {

using detail::collect_stamp_info;
using detail::commit_in_agent_worktree;
using detail::format_stamp;
using detail::rebase_in_progress;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::git_output;
using qel::testing::GitRecorder;
using qel::testing::GitRule;

// The one git run that stages a payload, its names on standard input.
constexpr std::string_view kStaging = "* add -f --pathspec-from-file=- --pathspec-file-nul";

class Commit : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    const auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }
  void write(std::string_view name, std::string_view content) { std::ofstream(worktree_ / name) << content; }
  std::string head_count() { return git_ok(worktree_, {"rev-list", "--count", "HEAD"}); }

  fs::path worktree_;
};

TEST_F(Commit, MessageIsFollowedByABlankLineAndTheStampUnderTheBootstrapIdentity) {
  write("test.md", "phase 35 test\n");
  const auto committed = commit_agent_payload("quill", {"test.md"}, "phase 35 test");
  ASSERT_TRUE(committed) << committed.error().debug();

  const std::string stamp = format_stamp(collect_stamp_info());
  EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%B"}), "phase 35 test\n\n" + stamp);
  EXPECT_TRUE(stamp.starts_with("Machine: ")) << stamp;
  EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "qel-bootstrap <qel-bootstrap@localhost>|qel-bootstrap <qel-bootstrap@localhost>");
  EXPECT_EQ(git_ok(worktree_, {"show", "--name-only", "--format=", "HEAD"}), "test.md");
  EXPECT_EQ(git_ok(worktree_, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
}

TEST_F(Commit, SecondVersionLandsOnTopOfTheFirst) {
  write("test.md", "v1\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "first"));
  const std::string first = git_ok(worktree_, {"rev-parse", "HEAD"});
  write("test.md", "v2\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "second"));
  EXPECT_EQ(git_ok(worktree_, {"rev-parse", "HEAD^"}), first);
  EXPECT_EQ(git_ok(worktree_, {"show", "HEAD:test.md"}), "v2");
}

TEST_F(Commit, NothingStagedFailsAndRunsNoSync) {
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to(scratch() / "remote.git"));
  const SyncSettings enabled = load_sync_settings();
  GitRecorder recorder;
  const auto committed = commit_agent_payload("quill", {}, "nothing");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed);
  // git says why on its standard output only; the error carries it.
  EXPECT_TRUE(committed.error().text().contains("nothing to commit")) << committed.error().debug();
  EXPECT_EQ(recorder.count(" fetch "), 0u);
  EXPECT_EQ(recorder.count(" push "), 0u);
  EXPECT_EQ(load_sync_settings(), enabled);
}

TEST_F(Commit, MissingFileStopsStagingAndUnstagesEarlierFiles) {
  write("a.md", "a");
  write("b.md", "b");
  const auto committed = commit_agent_payload("quill", {"a.md", "missing.md", "b.md"}, "partial");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed);
  EXPECT_TRUE(committed.error().text().contains("missing.md")) << committed.error().text();
  EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(head_count(), "1");
  // The next commit takes its own file only, under its own message.
  write("c.md", "c");
  ASSERT_TRUE(commit_agent_payload("quill", {"c.md"}, "only c"));
  EXPECT_EQ(git_ok(worktree_, {"show", "--name-only", "--format=", "HEAD"}), "c.md");
}

// A failed commit puts back the index entries of the paths it staged, also
// when git wrote the index before its limit killed it or the commit step
// failed; what the caller staged before stays staged as it was, and the
// working files are left as they are.
TEST_F(Commit, FailedCommitRestoresTheIndexEntriesItStaged) {
  struct Case {
    const char* name;
    std::vector<GitRule> rules;
  };
  const Case cases[] = {
      {"second file missing", {}},
      {"add killed after writing the index", {GitRule(std::string(kStaging)).run_git().sleep(10s)}},
      {"commit step refused", {GitRule("* commit --allow-empty-message *").write_stderr("refused\n").exit(1)}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "restore" + std::to_string(round++);
    const auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    const auto put = [&](std::string_view name, std::string_view content) {
      ASSERT_TRUE(platform::write_file(*worktree / name, content));
    };
    // Staged by the caller before: a.md in an older version, and kept.md.
    put("a.md", "staged a\n");
    put("kept.md", "kept\n");
    (void)git_ok(*worktree, {"add", "a.md", "kept.md"});
    put("a.md", "new a\n");
    put("b.md", "new b\n");
    const bool missing = c.rules.empty();
    const std::vector<std::string> files =
        missing ? std::vector<std::string>{"a.md", "b.md", "missing.md"} : std::vector<std::string>{"a.md", "b.md"};
    {
      GitRecorder recorder(c.rules);
      const auto committed = commit_in_agent_worktree(id, files, "fails", 2s);
      ASSERT_FALSE(committed);
    }
    EXPECT_EQ(git_ok(*worktree, {"rev-list", "--count", "HEAD"}), "1");
    EXPECT_EQ(git_ok(*worktree, {"diff", "--cached", "--name-only"}), "a.md\nkept.md");
    EXPECT_EQ(git_ok(*worktree, {"show", ":a.md"}), "staged a");
    EXPECT_EQ(platform::read_file(*worktree / "a.md").value_or(""), "new a\n");
    EXPECT_EQ(platform::read_file(*worktree / "b.md").value_or(""), "new b\n");
    EXPECT_EQ(git_ok(*worktree, {"status", "--porcelain", "--", "b.md"}), "?? b.md");
  }
}

// The index before the call is its file's bytes: a commit that lands lists
// no index entries, and one that fails after staging lists the bytes read
// before (from a copy beside the index, removed again) and the index as
// the failure left it, to put back what the call staged.
TEST_F(Commit, IndexEntriesAreListedOnlyAfterAFailure) {
  struct Case {
    const char* name;
    std::vector<GitRule> rules;
    std::size_t listings;
  };
  const Case cases[] = {
      {"commit lands", {}, 0},
      {"commit step refused", {GitRule("* commit --allow-empty-message *").write_stderr("refused\n").exit(1)}, 2},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "listed" + std::to_string(round++);
    const auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    ASSERT_TRUE(platform::write_file(*worktree / "kept.md", "kept\n"));
    (void)git_ok(*worktree, {"add", "kept.md"});
    ASSERT_TRUE(platform::write_file(*worktree / "a.md", "a\n"));
    {
      GitRecorder recorder(c.rules);
      const auto committed = commit_in_agent_worktree(id, {"a.md"}, "listed", 2s);
      EXPECT_EQ(committed.has_value(), c.listings == 0);
      EXPECT_EQ(recorder.count(" ls-files --stage -z"), c.listings);
    }
    const std::string staged = c.listings == 0 ? "" : "kept.md";
    EXPECT_EQ(git_ok(*worktree, {"diff", "--cached", "--name-only"}), staged);
    const fs::path git_dir = git_ok(*worktree, {"rev-parse", "--absolute-git-dir"});
    EXPECT_FALSE(fs::exists(git_dir / "index.qel-before"));
  }
}

// When the entries cannot be put back either, the files stay staged and the
// next commit would take them: a warning line says so, naming the files.
TEST_F(Commit, IndexNotPutBackIsWarnedAbout) {
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  ASSERT_TRUE(platform::write_file(*worktree / "a.md", "a\n"));
  std::vector<std::string> lines;
  const DiagnosticSink previous = set_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  {
    GitRecorder recorder({GitRule("* commit --allow-empty-message *").write_stderr("refused\n").exit(1),
                          GitRule("* update-index -z --index-info").write_stderr("index refused\n").exit(1)});
    ASSERT_FALSE(commit_in_agent_worktree("quill", {"a.md"}, "fails", 2s));
  }
  (void)set_diagnostic_sink(previous);
  // Other lines (the store's first opening in this process) may come first.
  const std::string expected = "WARNING: cannot put back the index entries the failed commit staged (a.md) in " +
                               git_path_text(*worktree) + ": index refused; they stay staged";
  const auto warned = std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(expected); });
  EXPECT_EQ(warned, 1) << ::testing::PrintToString(lines);
}

// Payload names are file names: glob characters, ":/" and other pathspec
// magic name the file of that name and nothing else; a name no file has
// fails and stages nothing, so that no stray file is ever committed.
TEST_F(Commit, PayloadNamesAreTakenLiterally) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // files in the worktree besides the strays
    std::string payload;
    const char* committed;  // the commit's files, or nullptr when the call fails
  };
  const Case cases[] = {
      {"brackets", {"data[1].csv", "data1.csv"}, "data[1].csv", "data[1].csv"},
      {"brackets naming no file", {"data1.csv"}, "data[1].csv", nullptr},
      {"top-level magic", {}, ":/", nullptr},
      {"exclude magic", {}, ":(exclude)x", nullptr},
      {"long magic", {}, ":(top)secret-draft.md", nullptr},
      {"short exclude", {}, ":!x", nullptr},
#ifndef _WIN32
      // Names Windows does not allow in a file name.
      {"star", {"*.csv", "data1.csv"}, "*.csv", "*.csv"},
      {"question mark", {"data?.csv", "data1.csv"}, "data?.csv", "data?.csv"},
      {"leading colon", {":notes.md", "notes.md"}, ":notes.md", ":notes.md"},
      {"magic-looking file", {":(exclude)x", "x"}, ":(exclude)x", ":(exclude)x"},
#endif
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "literal" + std::to_string(round++);
    const auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    for (const auto& file : c.present) ASSERT_TRUE(platform::write_file(*worktree / file, file + "\n"));
    ASSERT_TRUE(platform::write_file(*worktree / "secret-draft.md", "stray\n"));
    ASSERT_TRUE(platform::write_file(*worktree / "x", "stray\n"));

    const auto committed = commit_in_agent_worktree(id, {c.payload}, "literal", 2s);
    if (c.committed) {
      ASSERT_TRUE(committed) << committed.error().debug();
      EXPECT_EQ(git_ok(*worktree, {"show", "--name-only", "--format=", "HEAD"}), std::string(c.committed));
    } else {
      EXPECT_FALSE(committed);
      EXPECT_EQ(git_ok(*worktree, {"rev-list", "--count", "HEAD"}), "1");
    }
    EXPECT_EQ(git_ok(*worktree, {"diff", "--cached", "--name-only"}), "");
  }
}

// A .gitignore that came with the branch (another clone pushed one of "*")
// does not refuse what the caller named: the named files are committed, and
// a file it ignores that was not named stays out.
TEST_F(Commit, NamedFilesAreCommittedWhenAGitignoreIgnoresThem) {
  struct Case {
    const char* name;
    const char* ignore;
    std::vector<std::string> payload;
    const char* committed;
  };
  const Case cases[] = {
      {"everything ignored", "*\n", {"notes.md"}, "notes.md"},
      {"file in an ignored directory", "sub/\n", {"sub/deep.md"}, "sub/deep.md"},
      {"ignored and plain together", "*.log\n", {"run.log", "plain.md"}, "plain.md\nrun.log"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ignored" + std::to_string(round++);
    const auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    ASSERT_TRUE(platform::write_file(*worktree / ".gitignore", c.ignore));
    (void)git_ok(*worktree, {"add", "-f", ".gitignore"});
    (void)git_ok(*worktree, {"-c", "user.name=other", "-c", "user.email=other@example.com", "commit", "-q", "-m",
                             "ignore from another clone"});
    fs::create_directories(*worktree / "sub");
    for (const auto& file : c.payload) ASSERT_TRUE(platform::write_file(*worktree / file, file + "\n"));
    ASSERT_TRUE(platform::write_file(*worktree / "stray.log", "not named\n"));

    const auto committed = commit_in_agent_worktree(id, c.payload, "named", 2s);
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(git_ok(*worktree, {"show", "--name-only", "--format=", "HEAD"}), c.committed);
    EXPECT_EQ(git_ok(*worktree, {"ls-files", "--", "stray.log"}), "");
  }
}

// Thousands of names go to git in one staging run, through its standard
// input: no command line holds them (Windows takes 32,767 characters, and
// Wine cuts a longer one without a word), and one git start each would cost
// minutes where starting a process is slow.  A failed commit of as many
// puts every entry back.  Depends on the machine's speed: 5,000 small files
// are written and staged, about 1 s here and 10 s under Wine; the limits
// give 2 ms a path.
TEST_F(Commit, FiveThousandNamesAreStagedInOneRunAndPutBackWhenTheCommitFails) {
  constexpr int kNames = 5'000;
  std::vector<std::string> files;
  std::size_t characters = 0;
  for (int i = 0; i < kNames; ++i) {
    files.push_back(fmt::format("payload-{:033}.txt", i));  // 45 characters, as an agent's names
    characters += files.back().size() + 1;
    ASSERT_TRUE(platform::write_file(worktree_ / files.back(), files.back() + "\n"));
  }
  ASSERT_GT(characters, 32'767u);  // more than any command line could carry
  {
    GitRecorder recorder({GitRule("* commit --allow-empty-message *").write_stderr("refused\n").exit(1)});
    ASSERT_FALSE(commit_in_agent_worktree("quill", files, "refused", limits::kLocalStep));
    EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(recorder.count(" add "), 1u);
  }
  GitRecorder recorder;
  const auto committed = commit_in_agent_worktree("quill", files, "many", limits::kLocalStep);
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(recorder.count(" add "), 1u);
  // What each git got on its command line, as the recorder saw it: short.
  std::size_t longest = 0;
  for (const auto& run : recorder.runs()) {
    std::size_t line = 0;
    for (const auto& arg : run) line += arg.size() + 1;
    longest = std::max(longest, line);
  }
  EXPECT_LT(longest, 1'000u);
  std::string all;  // the names sort as they were made
  for (const auto& file : files) all += (all.empty() ? "" : "\n") + file;
  EXPECT_EQ(git_ok(worktree_, {"show", "--name-only", "--format=", "HEAD"}), all);
  EXPECT_EQ(git_ok(worktree_, {"status", "--porcelain"}), "");
}

TEST_F(Commit, EmptyMessageIsAccepted) {
  write("test.md", "x");
  const auto committed = commit_agent_payload("quill", {"test.md"}, "");
  ASSERT_TRUE(committed) << committed.error().debug();
  // git drops the leading blank lines; the stamp is the whole message.
  EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%B"}), format_stamp(collect_stamp_info()));
}

TEST_F(Commit, FileNamesThatLookLikeOptionsAreCommittedAsFiles) {
  write("-n", "dry?");
  write("--all", "all?");
  write("bystander.txt", "must not be staged");
  const auto committed = commit_agent_payload("quill", {"-n", "--all"}, "odd names");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(git_ok(worktree_, {"show", "--name-only", "--format=", "HEAD"}), "--all\n-n");
  EXPECT_EQ(git_ok(worktree_, {"status", "--porcelain"}), "?? bystander.txt");
}

TEST_F(Commit, InvalidIdFailsBeforeAnyGitRun) {
  GitRecorder recorder;
  const auto committed = commit_agent_payload("../quill", {"test.md"}, "escape");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::InvalidId);
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(Commit, StagingRunsOnceForAllFilesUnderTheLimit) {
  write("a.md", "a");
  write("b.md", "b");
  GitRecorder recorder({GitRule(std::string(kStaging)).sleep(10s)});
  // Room for the add where processes start slowly (Wine), far short of the
  // hang.
  const auto committed = commit_in_agent_worktree("quill", {"a.md", "b.md"}, "slow", 2s);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().debug(), R"(GitFailed("git timed out"))");
  EXPECT_EQ(recorder.count(" add "), 1u);
  EXPECT_EQ(recorder.count(" commit "), 0u);
}

// The time limits of the payload commit (500 ms) and of the remote wiring
// (5 s): a git that takes just under a limit is waited for, one that takes
// just over it is not.
TEST_F(Commit, PayloadAndWiringRunUnderTheirOwnLimits) {
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to(scratch() / "remote.git"));
  ASSERT_TRUE(ensure_worktree("quill"));  // origin wired
  // origin comes from an included file, which the config file alone does
  // not show: the wiring lists the remotes on every commit.
  const std::string url = git_ok(seed_dir(), {"remote", "get-url", "origin"});
  (void)git_ok(seed_dir(), {"remote", "remove", "origin"});
  // Written by git, which quotes what a config value needs (a Windows
  // path's backslashes).
  const std::string included = (seed_dir() / "origin.inc").string();
  (void)git_ok(seed_dir(), {"config", "-f", included, "remote.origin.url", url});
  (void)git_ok(seed_dir(), {"config", "-f", included, "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  (void)git_ok(seed_dir(), {"config", "include.path", "origin.inc"});
  struct Case {
    const char* name;
    std::chrono::milliseconds sleep;
    const char* step;  // the run that sleeps first
    bool in_time;
  };
  const Case cases[] = {
      {"commit just under 500 ms", 200ms, "* commit --allow-empty-message *", true},
      {"commit just over 500 ms", 800ms, "* commit --allow-empty-message *", false},
      {"remote listing just under 5 s", 4600ms, "* remote", true},
      {"remote listing just over 5 s", 5400ms, "* remote", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "limit-" + std::to_string(round++) + ".md";
    write(file, "x\n");
    // The matching run sleeps, then the real git runs.
    GitRecorder recorder({GitRule(c.step).sleep(c.sleep).run_git()});
    const auto committed = commit_agent_payload("quill", {file}, "limit");
    if (std::string_view(c.step) == "* remote") {
      // A listing in time finds origin; one cut short leads to an add.
      ASSERT_TRUE(committed) << committed.error().debug();
      EXPECT_EQ(recorder.count(" remote add "), c.in_time ? 0u : 1u);
    } else {
      EXPECT_EQ(committed.has_value(), c.in_time) << (committed ? "" : committed.error().debug());
    }
  }
}

// git writes the commit, then runs hooks and its automatic maintenance; on a
// slow machine the limit can fire after the commit exists.  The call
// succeeds then, and the sync runs.
TEST_F(Commit, CommitThatLandedBeforeTheLimitRanOutSucceedsAndSyncs) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote));
  ASSERT_TRUE(ensure_worktree("quill"));  // wires origin
  write("test.md", "slow\n");
  GitRecorder recorder({GitRule("* commit --allow-empty-message *").run_git().sleep(2s)});
  const auto committed = commit_agent_payload("quill", {"test.md"}, "slow commit");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%s"}), "slow commit");
  EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", "a-quill"}), "slow commit");
}

// The same fake git, but the commit is never made: the time-out stands.
// Also when the head could not be read before the commit (that read ran out
// of time twice, under 500 ms and then 2 s): without the head before,
// nothing shows that a commit landed.
TEST_F(Commit, CommitThatTimedOutWithoutLandingFails) {
  struct Case {
    std::string_view name;
    std::vector<GitRule> rules;
  };
  const Case cases[] = {
      {"head read before", {GitRule("* commit --allow-empty-message *").sleep(2s)}},
      {"head unread before",
       {GitRule("* rev-parse -q --verify HEAD").sleep(3s).run_git(),
        GitRule("* commit --allow-empty-message *").sleep(2s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("test.md", std::string(c.name) + "\n");
    GitRecorder recorder(c.rules);
    const auto committed = commit_agent_payload("quill", {"test.md"}, "never made");
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().debug(), R"(GitFailed("git timed out"))");
    EXPECT_EQ(head_count(), "1");
  }
}

// A git killed by the limit while it held the index lock leaves the lock
// behind; the next commit must not trip over it.  Also when the question
// where the lock lies, asked right after the time-out, is slow too: it runs
// once more under a longer limit (its first run hangs past 500 ms, the
// second ends well within 2 s).
TEST_F(Commit, IndexLockOfAKilledGitDoesNotBlockTheNextCommit) {
  const fs::path lock = seed_dir() / "worktrees" / "quill" / "index.lock";
  struct Case {
    std::string_view name;
    std::optional<GitRule> lock_query;
  };
  const Case cases[] = {
      {"lock found at once", std::nullopt},
      {"lock found on the second try", GitRule("* rev-parse --git-path index.lock").sleep(800ms).run_git()},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = fmt::format("big-{}.bin", round);
    const std::string small = fmt::format("small-{}.md", round++);
    write(big, "pretend this is large\n");
    {
      std::vector<GitRule> rules{GitRule(std::string(kStaging)).touch(lock).sleep(5s)};
      if (c.lock_query) rules.push_back(*c.lock_query);
      GitRecorder recorder(rules);
      const auto committed = commit_agent_payload("quill", {big}, "big");
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().debug(), R"(GitFailed("git timed out"))");
      EXPECT_EQ(recorder.count(" rev-parse --git-path index.lock"), c.lock_query ? 2u : 1u);
    }
    EXPECT_TRUE(fs::exists(worktree_ / big));
    EXPECT_FALSE(fs::exists(lock));
    write(small, "small\n");
    const auto next = commit_agent_payload("quill", {small}, "small");
    ASSERT_TRUE(next) << next.error().debug();
    EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%s"}), "small");
  }
}

// Staging and the commit step get kPerStagedMebibyte more for each MiB they
// take in.  With N MiB worth at least 2 s: a step of an N MiB payload that
// takes 1.5 s, three times the 500 ms of a small payload, is waited for (its
// limit is at least 2.5 s), and the commit step's limit counts every file of
// the payload (two files of N MiB: at least 4.5 s, where one alone would give
// 2.5 s; the step takes 3.5 s).  Each limit lies a second or more from the
// sleep on either side.  The files are sparse: git reads their zeros in a
// few tens of milliseconds.
TEST_F(Commit, StagingAndCommitLimitsGrowWithThePayload) {
  constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;
  const auto n = static_cast<std::uintmax_t>((2000ms + limits::kPerStagedMebibyte - 1ms) / limits::kPerStagedMebibyte);
  const auto n_worth = limits::kPerStagedMebibyte * static_cast<std::chrono::milliseconds::rep>(n);
  struct Case {
    std::string name;
    std::vector<std::uintmax_t> sizes;
    std::string_view slow_step;  // "add" (of the first file) or "commit"
    std::chrono::milliseconds sleep;
    bool in_time;
  };
  const Case cases[] = {
      {fmt::format("staging {} MiB for 1.5 s", n), {n * kMiB}, "add", 1500ms, true},
      {fmt::format("committing {} MiB for 1.5 s", n), {n * kMiB}, "commit", 1500ms, true},
      {fmt::format("committing two files of {} MiB", n), {n * kMiB, n * kMiB}, "commit",
       limits::kLocalStep + n_worth * 3 / 2, true},
      {"staging 1 KiB for 1.5 s", {1024}, "add", 1500ms, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    for (const std::uintmax_t size : c.sizes) {
      files.push_back(fmt::format("payload-{}.log", round++));
      write(files.back(), files.back() + "\n");
      fs::resize_file(worktree_ / files.back(), size);
    }
    const std::string step = c.slow_step == "add" ? std::string(kStaging) : "* commit --allow-empty-message *";
    GitRecorder recorder({GitRule(step).sleep(c.sleep).run_git()});
    const auto committed = commit_agent_payload("quill", files, c.name);
    EXPECT_EQ(committed.has_value(), c.in_time) << (committed ? "" : committed.error().debug());
    if (c.in_time) {
      EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%s"}), c.name);
    }
  }
}

// A payload of 200 MiB (an agent's log that grew) commits, and what the
// branch holds is the whole file.  Depends on the disk's speed: it writes
// 200 MiB and git reads them (about 10 s on a loaded 2-core machine).
TEST_F(Commit, PayloadOf200MiBCommits) {
  constexpr std::size_t kSize = std::size_t{200} << 20;
  {
    std::ofstream log(worktree_ / "daemon.log", std::ios::binary);
    std::string chunk;
    std::size_t written = 0;
    for (std::size_t line = 0; written < kSize; ++line) {
      chunk += fmt::format("2026-05-27T09:30:00Z quill step {:010}: wrote live_context.md, committed\n", line);
      if (chunk.size() >= (std::size_t{1} << 20) || written + chunk.size() >= kSize) {
        chunk.resize(std::min(chunk.size(), kSize - written));
        log << chunk;
        written += chunk.size();
        chunk.clear();
      }
    }
    ASSERT_TRUE(log.good());
  }
  const auto committed = commit_agent_payload("quill", {"daemon.log"}, "the log grew");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(git_ok(worktree_, {"log", "-1", "--format=%s"}), "the log grew");
  EXPECT_EQ(git_ok(worktree_, {"cat-file", "-s", "HEAD:daemon.log"}), std::to_string(kSize));
  EXPECT_EQ(git_ok(worktree_, {"status", "--porcelain"}), "");
}

// A sync interrupted in the middle of a rebase (the process was killed)
// leaves the worktree on a detached head.  The next payload must land on
// the agent's branch, not on that head.
TEST_F(Commit, RebaseLeftByAnInterruptedSyncDoesNotSwallowTheNextCommit) {
  write("notes.md", "base\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "base"));
  // A diverging history and a rebase stopped on a conflict, as a killed run leaves it.
  (void)git_ok(worktree_, {"branch", "other", "HEAD"});
  (void)git_ok(worktree_, {"checkout", "-q", "other"});
  (void)git_ok(worktree_, {"rm", "-q", "notes.md"});
  (void)git_ok(worktree_, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "gone"});
  (void)git_ok(worktree_, {"checkout", "-q", "a-quill"});
  write("notes.md", "edited\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "edit"));
  const auto stopped = git_output(worktree_, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "rebase",
                                              "-X", "theirs", "other"});
  ASSERT_FALSE(stopped.success);
  ASSERT_TRUE(rebase_in_progress(worktree_));

  write("new.md", "new\n");
  const auto committed = commit_agent_payload("quill", {"new.md"}, "after the crash");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_FALSE(rebase_in_progress(worktree_));
  EXPECT_EQ(git_ok(worktree_, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(git_ok(worktree_, {"log", "--format=%s", "a-quill", "-3"}), "after the crash\nedit\nbase");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
}

}  // namespace
}  // namespace qel
