// The git runner against fake gits: output handling, time limits, and what a
// child process gets from us.
#include "common/git/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/platform/process_testing.hpp"
#include "common/platform/text.hpp"
#include "common/sync_fixtures.hpp"
#include "common/tracked_home.hpp"
#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"

namespace qel {

using detail::git_probe;
using detail::run_git;

namespace {

using namespace std::chrono_literals;
using qel::testing::FakeGit;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 2000ms;

TEST(RunGit, GivesTrimmedStdoutOnSuccess) {
  FakeGit git(R"(printf '  \t value with  inner space \n\n'; printf 'ignored\n' >&2)");
  const auto out = run_git({"anything"}, std::nullopt, kLimit);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "value with  inner space");
}

// Unchanged, after the leading arguments every run gets (core.longpaths).
TEST(RunGit, PassesArgumentsUnchanged) {
  FakeGit git(R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  const auto out = run_git({"-C", "dir with space", "", "quote\"d", "back\\slash", "caf\u00e9", "--x=y"},
                           std::nullopt, kLimit);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "[-c][core.longpaths=true][-C][dir with space][][quote\"d][back\\slash][caf\u00e9][--x=y]");
}

// An argument longer than the OS takes (Linux: 128 KiB for one) is said as
// a command line too long, not as a git that cannot be found.
TEST(RunGit, CommandLineTooLongIsSaidAsSuch) {
  FakeGit git("exit 0");
  const auto refused = run_git({std::string(std::size_t{1} << 20, 'a')}, std::nullopt, kLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GitRunError::Kind::Io);
  EXPECT_EQ(refused.error().message(), make_error_code(process::Errc::command_line_too_long).message());
}

TEST(RunGit, NonZeroCarriesUntrimmedStderr) {
  struct Case {
    std::string_view script;
    std::string_view stderr_text;
  };
  const Case cases[] = {
      {R"(printf 'fatal: not a repo\n' >&2; exit 1)", "fatal: not a repo\n"},
      {R"(printf 'out\n'; exit 128)", ""},
      {R"(printf '  padded  \n' >&2; printf '\377' >&2; exit 2)", "  padded  \n\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeGit git(c.script);
    const auto out = run_git({"x"}, std::nullopt, kLimit);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), GitRunError::Kind::NonZero);
    EXPECT_EQ(out.error().stderr_text(), c.stderr_text);
  }
}

TEST(RunGit, StandardInputIsPipedOnlyWhenGiven) {
  FakeGit git(R"(if [ -p /dev/stdin ]; then printf 'pipe:'; fi; cat)");
  struct Case {
    std::optional<std::string_view> input;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, ""},  // the null device: an immediate end, and not a pipe
      {std::string_view(), "pipe:"},
      {"hello stdin", "pipe:hello stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input ? std::string(*c.input) : "<none>");
    const auto out = run_git({"hash-object"}, c.input, kLimit);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(RunGit, LargeInputAndOutputOnBothStreamsNeverDeadlock) {
  // Megabytes on stderr first, then stdin echoed to stdout: reading one pipe
  // at a time, or writing all input before reading, would hang here.
  FakeGit git(R"(head -c 3000000 /dev/zero | tr '\0' e >&2; cat)");
  const std::string input(5'000'000, 'i');
  const auto out = run_git({"x"}, input, 20s);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(out->size(), input.size());
}

TEST(RunGit, InputTheChildNeverReadsNeitherKillsNorHangs) {
  FakeGit git("exit 0");
  const std::string input(8'000'000, 'x');
  const auto start = Clock::now();
  const auto out = run_git({"x"}, input, 10s);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunGit, HangingGitIsTerminatedAtTheLimit) {
  FakeGit git("printf 'partial' ; printf 'noise' >&2; exec sleep 30");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, 300ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 300ms + 150ms);
}

TEST(RunGit, TimeoutReturnsWhileGitsChildStillHoldsThePipes) {
  // git is terminated, but the sleep it started keeps stdout and stderr open.
  FakeGit git("sleep 20 & sleep 20");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, 300ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
  EXPECT_LT(elapsed, 300ms + 1s);
}

TEST(RunGit, SuccessReturnsPromptlyWhenABackgroundChildKeepsThePipes) {
  FakeGit git("printf 'done\\n'; sleep 20 &");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, 10s);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "done");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(RunGit, GitThatIgnoresSigtermIsStillEndedAtTheLimit) {
  FakeGit git("trap '' TERM; exec sleep 30");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
  EXPECT_LT(Clock::now() - start, 300ms + 300ms);
}

// True while the process is running (a zombie has ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state_at = line.rfind(')');
  return state_at != std::string::npos && state_at + 2 < line.size() && line[state_at + 2] != 'Z';
}

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// A time-out ends git's whole tree: a remote helper or an ssh that git
// started must not live on, holding its connection.
TEST(RunGit, TimeoutEndsEveryProcessGitStarted) {
  qel::testing::TempDir dir;
  const std::string pids = qel::testing::shell_quote((dir.path() / "pids").string());
  // A child, and a grandchild, that ignore the pipes and would outlive git.
  FakeGit git("sh -c 'sleep 30 </dev/null >/dev/null 2>&1 & echo $! >> " + pids + "; exec sleep 30' "
              "</dev/null >/dev/null 2>&1 & echo $! >> " + pids + "\n"
              "while [ \"$(wc -l < " + pids + ")\" -lt 2 ]; do sleep 0.01; done\nexec sleep 30");
  const auto out = run_git({"fetch"}, std::nullopt, 500ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
  const auto started = pids_in(dir.path() / "pids");
  ASSERT_EQ(started.size(), 2u);
  // SIGKILL is delivered at once, but dying takes a moment.
  const auto deadline = Clock::now() + 2s;
  for (pid_t pid : started) {
    while (alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid)) << "process " << pid << " outlived the time-out";
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

// When waiting for git fails, the call still returns within its limit, and
// git does not outlive it.
TEST(RunGit, FailedWaitEndsGitAndKeepsTheLimit) {
  qel::testing::TempDir dir;
  const std::string pid_file = qel::testing::shell_quote((dir.path() / "pid").string());
  FakeGit git("echo $$ > " + pid_file + "; exec sleep 30");
  process::testing::fail_next_wait(std::make_error_code(std::errc::io_error));
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, 300ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Io);
  EXPECT_EQ(out.error().io_error(), std::make_error_code(std::errc::io_error));
  EXPECT_LT(elapsed, 300ms + 150ms);
  for (pid_t pid : pids_in(dir.path() / "pid")) EXPECT_FALSE(alive(pid));
}

// An empty PATH entry means the current directory to posix_spawnp; a `git`
// planted there must never run.
TEST(RunGit, GitInTheCurrentDirectoryIsNeverRun) {
  qel::testing::TempDir dir;
  ASSERT_TRUE(platform::write_file(dir.path() / "git", "#!/bin/sh\necho planted\n"));
  std::filesystem::permissions(dir.path() / "git", std::filesystem::perms::owner_all);
  qel::testing::CurrentDirGuard cwd(dir.path());
  for (const char* path : {"", ":/nonexistent", ".", "./"}) {
    SCOPED_TRACE(path);
    qel::testing::ScopedEnv only_here("PATH", std::string(path));
    const auto out = run_git({"--version"}, std::nullopt, kLimit);
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().kind(), GitRunError::Kind::SpawnFailed);
  }
}

// A host that ignores SIGCHLD has its children reaped by the OS: the run
// cannot tell how git ended, and says so instead of failing obscurely.
TEST(RunGit, IgnoredSigchldGivesOneClearError) {
  FakeGit git("echo fine");
  for (const bool no_wait_flag : {false, true}) {
    SCOPED_TRACE(no_wait_flag ? "SA_NOCLDWAIT" : "SIG_IGN");
    struct sigaction ignore {};
    ignore.sa_handler = no_wait_flag ? SIG_DFL : SIG_IGN;
    ignore.sa_flags = no_wait_flag ? SA_NOCLDWAIT : 0;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const auto out = run_git({"x"}, std::nullopt, kLimit);
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), GitRunError::Kind::Io);
    EXPECT_EQ(out.error().io_error(), process::make_error_code(process::Errc::child_status_lost));
    EXPECT_TRUE(out.error().io_error().message().contains("SIGCHLD")) << out.error().io_error().message();
  }
  EXPECT_EQ(run_git({"x"}, std::nullopt, kLimit).value_or("failed"), "fine");
}

// git never asks anyone: no terminal prompt, no askpass program (an empty
// GIT_ASKPASS also stops the fall-back to SSH_ASKPASS), no ssh or credential
// manager dialog; everything else of the environment passes unchanged.
TEST(RunGit, GitGetsTheEnvironmentOfAnUnattendedRun) {
  qel::testing::ScopedEnv askpass("GIT_ASKPASS", std::string("/usr/bin/some-dialog"));
  qel::testing::ScopedEnv own("QEL_TEST_VARIABLE", std::string("kept as it is"));
  FakeGit git(R"sh(printf '%s|%s|%s|%s|%s|%s' "$GIT_TERMINAL_PROMPT" "${GIT_ASKPASS-unset}" "$SSH_ASKPASS_REQUIRE" )sh"
              R"sh("$GCM_INTERACTIVE" "$QEL_TEST_VARIABLE" "$(env | grep -c '^GIT_ASKPASS=')")sh");
  EXPECT_EQ(run_git({"x"}, std::nullopt, kLimit).value_or("failed"), "0||never|never|kept as it is|1");
  EXPECT_EQ(git_probe("/", {"x"}), "0||never|never|kept as it is|1");
}

TEST(RunGit, MissingGitIsSpawnFailed) {
  qel::testing::NoGitOnPath no_git;
  const auto out = run_git({"--version"}, std::nullopt, kLimit);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::SpawnFailed);
}

TEST(RunGit, ConcurrentRunsNeverSeeEachOthersOutput) {
  FakeGit git(R"(printf '%s:' "$3"; cat; printf '%s' "$3" >&2; exit 3)");  // after -c core.longpaths=true
  constexpr int kThreads = 12;
  constexpr int kRuns = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRuns; ++r) {
        const std::string tag = "t" + std::to_string(t) + "r" + std::to_string(r);
        const auto out = run_git({tag}, tag, 20s);
        if (out || out.error().kind() != GitRunError::Kind::NonZero || out.error().stderr_text() != tag) {
          failures[static_cast<std::size_t>(t)] += tag + " ";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST(RunGit, ChildGetsOnlyItsThreeStandardStreams) {
  // A descriptor opened without close-on-exec by someone else in the process
  // must not reach git.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // Probe descriptor numbers directly: a glob over /proc/$$/fd would open one.
  const std::string script = "for fd in 3 4 5 6 7 8 9 " + std::to_string(stray) +
                             R"sh(; do if [ -e /proc/$$/fd/$fd ] && [ "$(readlink /proc/$$/fd/$fd)" != "$0" ]; then printf '%s ' "$fd"; fi; done)sh";
  FakeGit git(script);
  const auto out = run_git({"x"}, "in", kLimit);
  ::close(stray);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "");
}

TEST(RunGit, GitRunsInASessionOfItsOwnWithDefaultSignals) {
  // Ignore SIGINT and block SIGTERM here; git must get neither setting.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  FakeGit git(R"sh(set -- $(cat /proc/$$/stat); pid=$1; sid=$6; tty=$7
[ "$pid" = "$sid" ] && printf 'leader '
printf 'tty=%s ' "$tty"
grep -E '^Sig(Blk|Ign)' /proc/$$/status | tr '\t\n' '  ')sh");
  const auto out = run_git({"x"}, std::nullopt, kLimit);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &previous, nullptr);
  ASSERT_TRUE(out) << out.error().debug();
  // Session leader without a controlling terminal (tty number 0).
  EXPECT_TRUE(out->starts_with("leader tty=0 ")) << *out;
  const auto mask_of = [&](std::string_view key) {
    const auto at = out->find(key);
    return at == std::string::npos ? ~0ULL : std::stoull(out->substr(at + key.size(), 16), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigBlk: "), 0ULL);
  // glibc keeps its two internal real-time signals out of reach; SIGINT must be back to default.
  EXPECT_EQ(mask_of("SigIgn: ") & (1ULL << (SIGINT - 1)), 0ULL);
}

TEST(GitProbe, GivesTrimmedValidOutputOrNothing) {
  struct Case {
    std::string_view script;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"(printf '  %s|%s|%s \n' "$1" "$3" "$5")", std::string("-c|-C|rev-parse")},
      {R"(printf '\n')", std::string("")},
      {R"(printf 'ok\377\n')", std::nullopt},  // not UTF-8
      {R"(printf 'fine\n'; exit 1)", std::nullopt},
      {R"(printf 'loud\n' >&2)", std::string("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeGit git(c.script);
    EXPECT_EQ(git_probe("/", {"rev-parse", "HEAD"}), c.expected);
  }
}

TEST(GitProbe, RunsInTheGivenDirectory) {
  FakeGit git(R"(printf '%s' "$4")");  // git -c core.longpaths=true -C <dir> x
  qel::testing::TempDir dir;
  EXPECT_EQ(git_probe(dir.path(), {"x"}), dir.path().string());
}

// A directory whose name is not UTF-8 reaches git as its own bytes.
TEST(GitProbe, DirectoryWhoseNameIsNotUtf8ReachesGitUnchanged) {
  FakeGit git(R"(cd "$4" && ls)");
  qel::testing::TempDir parent;
  const std::filesystem::path odd = parent.path() / std::string("caf\xff");
  std::filesystem::create_directory(odd);
  ASSERT_TRUE(platform::write_file(odd / "inside", ""));
  EXPECT_EQ(git_probe(odd, {"x"}), "inside");
}

TEST(GitProbe, HangingGitGivesNothingAfterHalfASecond) {
  FakeGit git("printf 'x'; exec sleep 30");
  const auto start = Clock::now();
  EXPECT_EQ(git_probe("/", {"x"}), std::nullopt);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 700ms);
}

TEST(GitProbe, OutsideARepositoryGivesNothing) {
  QEL_REQUIRE_GIT();
  qel::testing::TempDir dir;
  qel::testing::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().parent_path().native());
  EXPECT_EQ(git_probe(dir.path(), {"rev-parse", "HEAD"}), std::nullopt);
}

TEST(Process, CaptureWithoutLimitCollectsBothStreamsAndStatus) {
  const auto finished = process::capture(
      {.program = "sh", .args = {"-c", "printf out; printf err >&2; exit 7"}});
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_FALSE(finished->success);
  EXPECT_EQ(finished->exit_code, 7);
  EXPECT_EQ(finished->stdout_bytes, "out");
  EXPECT_EQ(finished->stderr_bytes, "err");
}

TEST(Process, KilledChildIsNotSuccess) {
  const auto finished = process::capture({.program = "sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_FALSE(finished->success);
  EXPECT_EQ(finished->exit_code, -1);
}

// A time limit ends a child still running at it, and says so; a child that
// ended before it is left as it ended.
TEST(Process, TimeLimitEndsOnlyAChildStillRunningAtIt) {
  struct Case {
    std::string_view script;
    bool timed_out;
    int exit_code;
  };
  constexpr Case cases[] = {
      {"printf early; exec sleep 30", true, -1},
      {"printf early; exit 3", false, 3},
  };
  constexpr auto limit = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = Clock::now();
    const auto finished =
        process::capture({.program = "sh", .args = {"-c", std::string(c.script)}, .time_limit = limit});
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->timed_out, c.timed_out);
    EXPECT_EQ(finished->exit_code, c.exit_code);
    EXPECT_FALSE(finished->success);
    EXPECT_EQ(finished->stdout_bytes, "early");
    EXPECT_LT(elapsed, limit + 150ms);
  }
}

// When waiting fails, the child's end was not seen: it is ended, so that a
// capture comes back at once instead of waiting for it to finish.
TEST(Process, FailedWaitEndsTheChildInsteadOfWaitingForIt) {
  process::testing::fail_next_wait(std::make_error_code(std::errc::io_error));
  const auto start = Clock::now();
  const auto finished = process::capture({.program = "sh", .args = {"-c", "exec sleep 5"}});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), std::make_error_code(std::errc::io_error));
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace qel
