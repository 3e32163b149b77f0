// The git runner and the process layer on Windows, against the compiled
// stand-in for git (tests/windows/fake_git.cpp): real CreateProcessW, named
// pipes and TerminateProcess.  Limits are generous because Wine starts
// processes more slowly than Windows does.
#ifdef _WIN32

#include "common/git/runner.hpp"

#include "support/windows_api.hpp"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/files.hpp"
#include "common/platform/process.hpp"
#include "common/platform/process_testing.hpp"
#include "common/platform/text.hpp"
#include "common/sync_fixtures.hpp"
#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"

namespace qel {

using detail::git_probe;
using detail::run_git;

namespace {

using namespace std::chrono_literals;
using qel::testing::FakeGit;
using qel::testing::ScopedEnv;
using qel::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 10s;

std::vector<std::string> split_nul(std::string_view joined) {
  std::vector<std::string> parts;
  while (!joined.empty()) {
    const auto end = joined.find('\0');
    parts.emplace_back(joined.substr(0, end));
    if (end == std::string_view::npos) break;
    joined.remove_prefix(end + 1);
  }
  return parts;
}

process::Command fake_git_command(std::vector<std::string> args = {}) {
  return {.program = "git", .args = std::move(args)};
}

// The process ids the fake's "tree" step wrote, one a line.
std::vector<DWORD> ids_in(const std::filesystem::path& file) {
  std::vector<DWORD> ids;
  const std::string text = platform::read_file(file).value_or("");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    ids.push_back(static_cast<DWORD>(std::stoul(text.substr(start, end - start))));
    start = end + 1;
  }
  return ids;
}

// ends_soon: the process is gone, or ends within two seconds (termination
// is carried out asynchronously).  A process still running then is ended
// here, so that a failing test leaves nothing behind.
bool ends_soon(DWORD id) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 2000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(process, 1);
  ::CloseHandle(process);
  return ended;
}

// The stand-in gits this process started that are still running.  Only
// git.exe counts: Wine starts its own processes (services.exe, say) from
// whichever program first needs them, and they show as that program's
// children for as long as they run.
std::vector<DWORD> running_git_children() {
  std::vector<DWORD> children;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() && ::lstrcmpiW(entry.szExeFile, L"git.exe") == 0) {
      children.push_back(entry.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return children;
}

TEST(RunGitWindows, ArgumentsArriveUnchanged) {
  FakeGit git("args");
  const std::vector<std::string> args = {
      "-C", "dir with space", "", "quote\"d", "\"", "back\\slash", "trail\\", "trail space\\", "\\\\srv\\share x",
      "a\\\"b", "\\\"\\", "tab\there", "new\nline", "caf\u00e9 \U0001F600", "--x=y", "%PATH%", "^&|<>",
  };
  const auto out = run_git(args, std::nullopt, kLimit);
  ASSERT_TRUE(out) << out.error().debug();
  // After the leading arguments that let Git for Windows reach long paths.
  std::vector<std::string> expected{"-c", "core.longpaths=true"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(split_nul(*out), expected);
}

// CreateProcessW takes 32,767 characters of command line; Wine cuts a
// longer one without a word (the last argument arrives shortened).  A line
// at the limit arrives whole; one past it is refused before the start, and
// said as such.
TEST(RunGitWindows, CommandLineLongerThanWindowsTakesIsRefused) {
  FakeGit git("args");
  // "git -c core.longpaths=true " and the argument, with its NUL: 27 + n + 1.
  const std::size_t fits = process::kWindowsCommandLineLimit - 28;
  const auto whole = run_git({std::string(fits, 'a')}, std::nullopt, kLimit);
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(split_nul(*whole).back(), std::string(fits, 'a'));
  const auto refused = run_git({std::string(fits + 1, 'a')}, std::nullopt, kLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GitRunError::Kind::Io);
  EXPECT_EQ(refused.error().message(), make_error_code(process::Errc::command_line_too_long).message());
}

TEST(RunGitWindows, ChildSeesOurEnvironmentDirectoryAndProgramName) {
  ScopedEnv probe("QEL_FAKE_PROBE", L"value-caf\u00e9");
  FakeGit git("argv0\ncwd\nenv QEL_FAKE_PROBE");
  const auto out = run_git({"x"}, std::nullopt, kLimit);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "git\n" + platform::path_text(std::filesystem::current_path()) + "\nvalue-caf\u00e9");
}

TEST(RunGitWindows, GivesTrimmedStdoutAndDropsStderrOnSuccess) {
  FakeGit git("stdout   \\t value with  inner space \\r\\n\\n\nstderr ignored\\n");
  const auto out = run_git({"x"}, std::nullopt, kLimit);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "value with  inner space");
}

TEST(RunGitWindows, NonZeroCarriesUntrimmedStderr) {
  struct Case {
    std::string_view steps;
    std::string_view stderr_text;
  };
  const Case cases[] = {
      {"stderr fatal: not a repo\\n\nexit 1", "fatal: not a repo\n"},
      {"stdout out\\n\nexit 128", ""},
      {"stderr   padded  \\r\\n\nstderr \\xff\nexit 2", "  padded  \r\n\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    FakeGit git(c.steps);
    const auto out = run_git({"x"}, std::nullopt, kLimit);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), GitRunError::Kind::NonZero);
    EXPECT_EQ(out.error().stderr_text(), c.stderr_text);
  }
}

TEST(RunGitWindows, StandardInputIsPipedOnlyWhenGiven) {
  FakeGit git("stdin-kind\ncat");
  struct Case {
    std::optional<std::string_view> input;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, "char"},  // the NUL device: an immediate end of input
      {std::string_view(), "pipe"},
      {"hello stdin", "pipe\nhello stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input ? std::string(*c.input) : "<none>");
    const auto out = run_git({"hash-object"}, c.input, kLimit);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(RunGitWindows, LargeInputAndOutputOnBothStreamsNeverDeadlock) {
  // Megabytes on stderr first, then stdin echoed to stdout: reading one pipe
  // at a time, or writing all input before reading, would hang here.
  FakeGit git("fill-stderr 3000000\ncat\nexit 5");
  std::string input(5'000'000, 'i');
  input[1234567] = '\n';
  const auto finished = process::capture(
      {.program = "git", .args = {}, .stdin_mode = process::Input::Pipe}, input);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->exit_code, 5);
  EXPECT_EQ(finished->stderr_bytes, std::string(3'000'000, 'e'));
  EXPECT_TRUE(finished->stdout_bytes == input) << finished->stdout_bytes.size() << " bytes";
}

TEST(RunGitWindows, InputTheChildNeverReadsNeitherFailsNorHangs) {
  FakeGit git("exit 0");
  const std::string input(8'000'000, 'x');
  const auto start = Clock::now();
  const auto out = run_git({"x"}, input, kLimit);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunGitWindows, HangingGitIsTerminatedAtTheLimit) {
  FakeGit git("stdout partial\nstderr noise\nsleep 30000");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, 500ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 500ms + 3s);
}

TEST(RunGitWindows, TimeoutReturnsWhileGitsChildStillHoldsThePipes) {
  // git is terminated, but the copy it started keeps all three pipes open.
  FakeGit git("hold 8000\nsleep 30000");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, "never read", 500ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
  EXPECT_LT(elapsed, 500ms + 3s);
}

TEST(RunGitWindows, TimeoutEndsEveryProcessGitStarted) {
  // git starts a child, which starts a grandchild; neither holds a pipe, so
  // only the time-out can end them.
  TempDir dir;
  const auto ids_file = dir.path() / L"tree.ids";
  FakeGit git("tree " + qel::testing::step_value(platform::path_text(ids_file)) + " 2\nsleep 30000");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, 5s);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
  EXPECT_LT(elapsed, 5s + 3s);
  const std::vector<DWORD> ids = ids_in(ids_file);
  ASSERT_EQ(ids.size(), 3u) << "git, its child and its grandchild did not all start within the limit";
  for (const DWORD id : ids) EXPECT_TRUE(ends_soon(id)) << "process " << id << " outlived the time-out";
}

TEST(RunGitWindows, FailedWaitGivesIoAndEndsGit) {
  FakeGit git("sleep 30000");
  process::testing::fail_next_wait(std::error_code(ERROR_INVALID_HANDLE, std::system_category()));
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, kLimit);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::Io);
  EXPECT_LT(Clock::now() - start, 3s);
  std::vector<DWORD> left = running_git_children();
  for (int waited = 0; waited < 20 && !left.empty(); ++waited) {
    std::this_thread::sleep_for(100ms);
    left = running_git_children();
  }
  for (const DWORD id : left) EXPECT_TRUE(ends_soon(id)) << "git (process " << id << ") is still running";
  EXPECT_TRUE(left.empty());
}

TEST(RunGitWindows, SuccessReturnsPromptlyWhenGitsChildKeepsThePipes) {
  FakeGit git("stdout done\\n\nhold 8000");
  const auto start = Clock::now();
  const auto out = run_git({"x"}, std::nullopt, kLimit);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "done");
  EXPECT_LT(Clock::now() - start, 4s);  // well before the holder lets go
}

TEST(RunGitWindows, ArgumentsNoCommandLineCanCarryAreSpawnFailed) {
  FakeGit git("exit 0");
  ASSERT_TRUE(run_git({"fine"}, std::nullopt, kLimit));
  for (const std::string& bad : {std::string("a\0b", 3), std::string("not utf-8 \xff")}) {
    SCOPED_TRACE(text::debug_quote(bad));
    const auto out = run_git({"x", bad}, std::nullopt, kLimit);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), GitRunError::Kind::SpawnFailed);
  }
}

// Where git is looked for.  Each case lays out fake programs in directories
// a and b ("self" prints the program's own path), sets PATH and the current
// directory, and names the file expected to run (empty: SpawnFailed).
TEST(RunGitWindows, GitIsFoundOnPathAsExeThenComOnly) {
  struct Case {
    std::string_view name;
    std::vector<std::string> in_a;
    std::vector<std::string> in_b;
    std::wstring_view path;  // %A% and %B% stand for the directories
    bool cwd_is_a;
    std::string_view expected;  // the end of the started program's path
  };
  const Case cases[] = {
      {"exe before com", {"git.com", "git.exe"}, {}, L"%A%", false, "a\\git.exe"},
      {"com when no exe", {"git.com"}, {}, L"%A%", false, "a\\git.com"},
      {"path order before extension order", {"git.com"}, {"git.exe"}, L"%A%;%B%", false, "a\\git.com"},
      {"empty and missing entries are skipped", {}, {"git.exe"}, L";;C:\\no\\such\\dir;%B%;", false, "b\\git.exe"},
      {"quoted entry", {}, {"git.exe"}, L"\"%B%\"", false, "b\\git.exe"},
      {"batch files are never run", {"git.bat", "git.cmd"}, {}, L"%A%", false, ""},
      {"not the current directory", {"git.exe"}, {}, L"%B%", true, ""},
      {"not a relative entry", {"git.exe"}, {}, L".;%B%", true, ""},
      {"not a drive-relative entry", {"git.exe"}, {}, L"%D%;%B%", true, ""},
      {"nothing on PATH", {}, {}, L"%B%", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // A name with a blank and a non-ASCII letter on the way, as under a
    // user profile.
    const auto base = root.path() / L"caf\u00e9 dir";
    const auto a = base / L"a";
    const auto b = base / L"b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    for (const auto& [dir, names] : {std::pair{a, c.in_a}, std::pair{b, c.in_b}}) {
      for (const auto& name : names) {
        if (name.ends_with(".bat") || name.ends_with(".cmd")) {
          ASSERT_TRUE(platform::write_file(dir / platform::path_from_text(name), "@echo batch\r\n"));
        } else {
          ASSERT_NO_FATAL_FAILURE(qel::testing::install_fake_git(dir, name, "self"));
        }
      }
    }

    std::wstring path(c.path);
    // %D%: a's drive alone, which names the current directory on that drive.
    const std::wstring drive = a.native().substr(0, 2);
    for (const auto& [token, value] : {std::pair{std::wstring(L"%A%"), a.native()},
                                       std::pair{std::wstring(L"%B%"), b.native()}, std::pair{std::wstring(L"%D%"), drive}}) {
      for (auto at = path.find(token); at != std::wstring::npos; at = path.find(token)) {
        path.replace(at, token.size(), value);
      }
    }
    ScopedEnv path_guard("PATH", path);
    const auto previous_cwd = std::filesystem::current_path();
    if (c.cwd_is_a) std::filesystem::current_path(a);
    const auto out = run_git({"x"}, std::nullopt, kLimit);
    std::filesystem::current_path(previous_cwd);

    if (c.expected.empty()) {
      ASSERT_FALSE(out) << *out;
      EXPECT_EQ(out.error().kind(), GitRunError::Kind::SpawnFailed);
    } else {
      ASSERT_TRUE(out) << out.error().debug();
      EXPECT_TRUE(out->ends_with(c.expected)) << *out;
    }
  }
}

// A start that Wine reports as ERROR_INTERNAL_ERROR (the child died in its
// loader) is tried again, three times in all; any other refusal is the
// caller's at once.
TEST(RunGitWindows, StartThatDiedInTheLoaderIsTriedAgain) {
  struct Case {
    std::string_view name;
    DWORD error;
    int failures;
    bool runs;
  };
  const Case cases[] = {
      {"one loader death", ERROR_INTERNAL_ERROR, 1, true},
      {"two loader deaths", ERROR_INTERNAL_ERROR, 2, true},
      {"three loader deaths", ERROR_INTERNAL_ERROR, 3, false},
      {"another refusal", ERROR_ACCESS_DENIED, 1, false},
  };
  FakeGit git("stdout ran");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::error_code error(static_cast<int>(c.error), std::system_category());
    process::testing::fail_next_starts(error, c.failures);
    const auto finished = process::capture(fake_git_command());
    process::testing::fail_next_starts({}, 0);
    if (c.runs) {
      ASSERT_TRUE(finished) << qel::detail::debug_error_code(finished.error());
      EXPECT_TRUE(finished->success);
      EXPECT_EQ(finished->stdout_bytes, "ran");
    } else {
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error(), error);
    }
  }
}

TEST(RunGitWindows, MissingGitIsSpawnFailed) {
  qel::testing::NoGitOnPath no_git;
  const auto out = run_git({"--version"}, std::nullopt, kLimit);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GitRunError::Kind::SpawnFailed);
}

TEST(RunGitWindows, ConcurrentRunsNeverSeeEachOthersOutput) {
  FakeGit git("args\ncat\nexit 3");
  constexpr int kThreads = 6;
  constexpr int kRuns = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRuns; ++r) {
        const std::string tag = "t" + std::to_string(t) + "r" + std::to_string(r);
        const auto finished = process::capture(
            {.program = "git", .args = {tag}, .stdin_mode = process::Input::Pipe}, tag);
        if (!finished || finished->exit_code != 3 || finished->stdout_bytes != tag + '\0' + tag) {
          failures[static_cast<std::size_t>(t)] += tag + " ";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST(RunGitWindows, ChildInheritsOnlyItsThreeStandardHandles) {
  // An inheritable handle that other code in the process left open must not
  // reach git.  The fake passes everything it inherited on to a holder that
  // outlives the run; if our write end had gone along, the pipe would still
  // have a writer after we close ours.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  FakeGit git("hold 5000");
  const auto out = run_git({"x"}, "input", kLimit);
  ::CloseHandle(write_end);
  DWORD available = 0;
  const BOOL still_written = ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = ::GetLastError();
  ::CloseHandle(read_end);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_FALSE(still_written) << "the stray handle reached the child";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(GitProbeWindows, GivesTrimmedValidOutputOrNothing) {
  struct Case {
    std::string_view steps;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"stdout   ok \\r\\n", std::string("ok")},
      {"stdout \\r\\n", std::string("")},
      {"stdout ok\\xff\\n", std::nullopt},  // not UTF-8
      {"stdout fine\\n\nexit 1", std::nullopt},
      {"stderr loud\\n", std::string("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    FakeGit git(c.steps);
    EXPECT_EQ(git_probe("C:\\", {"rev-parse", "HEAD"}), c.expected);
  }
}

TEST(GitProbeWindows, RunsGitWithDashCAndTheDirectory) {
  FakeGit git("args");
  TempDir dir;
  const auto out = git_probe(dir.path(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(out);
  const std::vector<std::string> expected{"-c", "core.longpaths=true", "-C", platform::path_text(dir.path()), "rev-parse",
                                          "HEAD"};
  EXPECT_EQ(split_nul(*out), expected);
}

TEST(GitProbeWindows, HangingGitGivesNothingAfterHalfASecond) {
  FakeGit git("stdout x\nsleep 30000");
  const auto start = Clock::now();
  EXPECT_EQ(git_probe("C:\\", {"x"}), std::nullopt);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(ProcessWindows, CaptureCollectsBothStreamsAndTheExitCode) {
  struct Case {
    std::string_view steps;
    int exit_code;
  };
  for (const Case& c : {Case{"stdout out\nstderr err\nexit 7", 7}, Case{"stdout out\nstderr err", 0},
                        Case{"stdout out\nstderr err\nexit 259", 259}}) {
    SCOPED_TRACE(c.steps);
    FakeGit git(c.steps);
    const auto finished = process::capture(fake_git_command());
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->success, c.exit_code == 0);
    EXPECT_EQ(finished->exit_code, c.exit_code);
    EXPECT_EQ(finished->stdout_bytes, "out");
    EXPECT_EQ(finished->stderr_bytes, "err");
  }
}

// A time limit ends a child still running at it (exit code 1, as for
// terminate), and says so; a child that ended before it is left as it ended.
TEST(ProcessWindows, TimeLimitEndsOnlyAChildStillRunningAtIt) {
  struct Case {
    std::string_view steps;
    bool timed_out;
    int exit_code;
  };
  constexpr Case cases[] = {
      {"stdout early\nsleep 30000", true, 1},
      {"stdout early\nexit 3", false, 3},
  };
  constexpr auto limit = 3s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    FakeGit git(c.steps);
    auto command = fake_git_command();
    command.time_limit = limit;
    const auto start = Clock::now();
    const auto finished = process::capture(command);
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->timed_out, c.timed_out);
    EXPECT_EQ(finished->exit_code, c.exit_code);
    EXPECT_EQ(finished->stdout_bytes, "early");
    EXPECT_LT(elapsed, limit + 3s);
  }
}

TEST(ProcessWindows, TerminateEndsTheChildWithExitCodeOne) {
  FakeGit git("stdout started\nsleep 30000");
  auto child = process::spawn(fake_git_command());
  ASSERT_TRUE(child) << child.error().message();
  const auto start = Clock::now();
  child->terminate();
  const auto finished = child->communicate();
  child->release();
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_FALSE(finished->success);
  EXPECT_EQ(finished->exit_code, 1);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(ProcessWindows, DestroyingARunningChildTerminatesIt) {
  FakeGit git("sleep 30000");
  DWORD id = 0;
  {
    auto child = process::spawn(fake_git_command());
    ASSERT_TRUE(child) << child.error().message();
    id = child->id();
  }
  // The id may be reused once the child is gone; a reused id names a live
  // process, so waiting is only done when the process is still ours to see.
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
    ::CloseHandle(process);
  }
}

TEST(ProcessWindows, InheritedStreamsAreOurStandardHandles) {
  FakeGit git("stdout to our stdout\nstderr to the pipe");
  ::testing::internal::CaptureStdout();
  const auto finished = process::capture(
      {.program = "git", .args = {}, .stdin_mode = process::Input::Inherit, .stdout_mode = process::Output::Inherit});
  const std::string ours = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(ours, "to our stdout");
  EXPECT_EQ(finished->stdout_bytes, "");
  EXPECT_EQ(finished->stderr_bytes, "to the pipe");
}

TEST(ProcessWindows, NullStreamsDiscardOutput) {
  FakeGit git("stdin-kind\nstdout out\nstderr err");
  const auto finished = process::capture(
      {.program = "git", .args = {}, .stdout_mode = process::Output::Null, .stderr_mode = process::Output::Null});
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_TRUE(finished->success);
  EXPECT_EQ(finished->stdout_bytes, "");
  EXPECT_EQ(finished->stderr_bytes, "");
}

}  // namespace
}  // namespace qel

#endif  // _WIN32
