#include "common/git/stamp.hpp"
#include "common/git/stamp_testing.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/platform/env.hpp"
#include "common/platform/files.hpp"
#include "common/platform/host_name.hpp"
#include "common/platform/text.hpp"
#include "common/sync_fixtures.hpp"
#include "common/tracked_home.hpp"
#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"

namespace qel {

using detail::StampInfo;
using detail::collect_stamp_info;
using detail::format_stamp;
using detail::machine_name;
using detail::shorten_subject;
using detail::stamp_line_value;
using detail::toplevel_name;

namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::CurrentDirGuard;

constexpr std::string_view kWarningLine =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";


// Keeps git from finding a repository above the temporary directories or
// one named by the environment of whoever runs the tests.
class GitDiscoveryFence {
 public:
  explicit GitDiscoveryFence(const TempDir& root)
      : ceiling_("GIT_CEILING_DIRECTORIES", root.path().parent_path().native()),
        git_dir_("GIT_DIR", std::nullopt),
        work_tree_("GIT_WORK_TREE", std::nullopt) {}

 private:
  ScopedEnv ceiling_;
  ScopedEnv git_dir_;
  ScopedEnv work_tree_;
};

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// A checkout on branch `branch` with one commit whose message is `subject`;
// everything git needs to commit is given on the command line.
void make_checkout(const fs::path& dir, std::string_view branch, std::string_view subject) {
  fs::create_directories(dir);
  testing::git_ok(dir, {"init", "--quiet"});
  testing::git_ok(dir, {"symbolic-ref", "HEAD", fmt::format("refs/heads/{}", branch)});
  testing::git_ok(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false", "-c",
                        "core.hooksPath=/dev/null", "commit", "--quiet", "--allow-empty", "-m", std::string(subject)});
}

// Puts a program `name` in `dir` that prints `output` and exits with
// `status`: a script on POSIX, the compiled stand-in on Windows.
TEST(Stamp, InsideCheckoutHasFiveLinesInOrder) {
  QEL_REQUIRE_GIT();
  struct Case {
    const char* checkout;
    const char* below;  // where below the top level the process runs
    std::string subject;
    std::string expected_subject;
  };
  const Case cases[] = {
      {"plain-project", "", "add the runner", "add the runner"},
      {"proj-\u00e9", "src/deep", repeat("\u00e9", 80), repeat("\u00e9", 72) + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkout);
    TempDir root;
    GitDiscoveryFence fence(root);
    const fs::path top = root.path() / platform::path_from_text(c.checkout);
    make_checkout(top, "feature/stamp", c.subject);
    const fs::path here = top / c.below;
    fs::create_directories(here);
    const std::string head = testing::git_ok(top, {"rev-parse", "HEAD"});
    ASSERT_EQ(head.size(), 40u) << head;

    CurrentDirGuard cwd(here);
    const StampInfo info = collect_stamp_info();
    EXPECT_EQ(toplevel_name(here), std::optional<std::string>(c.checkout));
    EXPECT_EQ(format_stamp(info), fmt::format("Machine: {}\nProject: {}\nBranch: feature/stamp\nHead-SHA: {}\n"
                                              "Head-Subject: {}",
                                              machine_name(), c.checkout, head, c.expected_subject));
  }
}

TEST(Stamp, DetachedHeadGivesBranchHead) {
  QEL_REQUIRE_GIT();
  TempDir root;
  GitDiscoveryFence fence(root);
  const fs::path top = root.path() / "detached";
  make_checkout(top, "main", "one");
  testing::git_ok(top, {"checkout", "--quiet", "--detach", "HEAD"});

  CurrentDirGuard cwd(top);
  const StampInfo info = collect_stamp_info();
  EXPECT_EQ(info.branch, std::optional<std::string>("HEAD"));
  EXPECT_EQ(info.head_sha, std::optional<std::string>(testing::git_ok(top, {"rev-parse", "HEAD"})));
  EXPECT_EQ(info.project, "detached");
}

#ifndef _WIN32
// A checkout whose path holds a byte that is not UTF-8: git answers for it,
// so the stamp keeps its branch and head; only the project name, which is
// not text, falls back.
TEST(Stamp, CheckoutWhosePathIsNotUtf8KeepsBranchAndHead) {
  QEL_REQUIRE_GIT();
  TempDir root;
  GitDiscoveryFence fence(root);
  // Made under a name git_ok can pass, then renamed.
  make_checkout(root.path() / "plain", "main", "one");
  const fs::path top = root.path() / std::string("caf\xff");
  fs::rename(root.path() / "plain", top);
  CurrentDirGuard cwd(top);
  const StampInfo info = collect_stamp_info();
  EXPECT_EQ(info.branch, std::optional<std::string>("main"));
  EXPECT_TRUE(info.head_sha && info.head_sha->size() == 40u);
  EXPECT_EQ(info.head_subject, std::optional<std::string>("one"));
  EXPECT_EQ(info.project, "unknown");
}
#endif

// The warning flag lives for the whole process, and ctest runs every test in
// a process of its own: this is the only test that looks at the warning.
TEST(Stamp, OutsideCheckoutStampsTwoLinesAndWarnsOnce) {
  QEL_REQUIRE_GIT();
  TempDir root;
  GitDiscoveryFence fence(root);
  const fs::path plain = root.path() / "plain-dir";
  fs::create_directories(plain);
  CurrentDirGuard cwd(plain);

  qel::testing::rearm_stamp_warning();
  ::testing::internal::CaptureStderr();
  const std::string first = format_stamp(collect_stamp_info());
  const std::string second = format_stamp(collect_stamp_info());
  const std::string written = ::testing::internal::GetCapturedStderr();

  const std::string expected = fmt::format("Machine: {}\nProject: plain-dir", machine_name());
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_EQ(written, kWarningLine);
  EXPECT_EQ(toplevel_name(plain), std::nullopt);
}

TEST(Stamp, OutsideCheckoutProjectIsDirectoryNameWhenText) {
  QEL_REQUIRE_GIT();
  struct Case {
    std::string_view native_name;  // bytes of the directory's name
    std::string_view project;
  };
  const Case cases[] = {
      {"caf\u00e9 dir", "caf\u00e9 dir"},
#ifndef _WIN32
      {"bad\xff" "name", "unknown"},  // not valid text
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.native_name));
    TempDir root;
    GitDiscoveryFence fence(root);
    const fs::path dir = root.path() / platform::path_from_text(c.native_name);
    fs::create_directories(dir);
    CurrentDirGuard cwd(dir);
    const StampInfo info = collect_stamp_info();
    EXPECT_EQ(info.project, c.project);
    EXPECT_EQ(info.branch, std::nullopt);
    EXPECT_EQ(info.head_sha, std::nullopt);
    EXPECT_EQ(info.head_subject, std::nullopt);
  }
}

#ifndef _WIN32
TEST(Stamp, UnreadableCurrentDirectoryGivesUnknownProject) {
  QEL_REQUIRE_GIT();
  TempDir root;
  GitDiscoveryFence fence(root);
  const fs::path doomed = root.path() / "doomed";
  fs::create_directories(doomed);
  CurrentDirGuard cwd(doomed);
  fs::remove(doomed);
  std::error_code error;
  static_cast<void>(fs::current_path(error));
  if (!error) GTEST_SKIP() << "this system still reads a removed current directory";

  const StampInfo info = collect_stamp_info();
  EXPECT_EQ(format_stamp(info), fmt::format("Machine: {}\nProject: unknown", machine_name()));
}
#endif

TEST(Stamp, WithoutGitStampsMachineAndDirectory) {
  TempDir root;
  const fs::path dir = root.path() / "no-git-here";
  fs::create_directories(dir);
  ScopedEnv computer("COMPUTERNAME", platform::path_from_text("BOX-7").native());
  testing::NoGitOnPath no_git;
  CurrentDirGuard cwd(dir);
  EXPECT_EQ(format_stamp(collect_stamp_info()), "Machine: BOX-7\nProject: no-git-here");
}

TEST(Stamp, ProbesRunInOrderAndKeepWhatTheyGive) {
  TempDir root;
  // The head id probe fails; the others answer.
  testing::GitRecorder git({
      testing::GitRule("-c core.longpaths=true -C * rev-parse --show-toplevel").write_stdout("C:\\work\\fake-proj\n"),
      testing::GitRule("-c core.longpaths=true -C * rev-parse HEAD").exit(128),
      testing::GitRule("-c core.longpaths=true -C * rev-parse --abbrev-ref *").write_stdout("topic\n"),
      testing::GitRule("-c core.longpaths=true -C * log -1 *").write_stdout("  first line  \nsecond line\n"),
      testing::GitRule("*").exit(1),
  });
  ScopedEnv computer("COMPUTERNAME", platform::path_from_text("BOX-7").native());
  CurrentDirGuard cwd(root.path());

  const StampInfo info = collect_stamp_info();
  EXPECT_EQ(format_stamp(info), "Machine: BOX-7\nProject: fake-proj\nBranch: topic\nHead-Subject: first line");

  const std::string here = "-c core.longpaths=true -C " + platform::path_text(root.path());
  const std::vector<std::string> expected{here + " rev-parse --show-toplevel", here + " rev-parse HEAD",
                                          here + " rev-parse --abbrev-ref HEAD", here + " log -1 --pretty=%s"};
  EXPECT_EQ(git.calls(), expected);
}

// The once-per-process warning is about a missing head id, not a missing
// branch: a git that gives the head but not the branch warns of nothing, one
// that gives the branch but not the head warns.  (The warning is let
// through once per process: each case lets it through again.)
TEST(Stamp, WarningMeansNoHeadIdNotNoBranch) {
  TempDir root;
  CurrentDirGuard cwd(root.path());
  ScopedEnv computer("COMPUTERNAME", platform::path_from_text("BOX-7").native());
  struct Case {
    const char* name;
    testing::GitRule head;    // for "rev-parse HEAD"
    testing::GitRule branch;  // for "rev-parse --abbrev-ref HEAD"
    bool warns;
  };
  const Case cases[] = {
      {"head answers, branch fails",
       testing::GitRule("-c core.longpaths=true -C * rev-parse HEAD").write_stdout("1111111111111111111111111111111111111111\n"),
       testing::GitRule("-c core.longpaths=true -C * rev-parse --abbrev-ref *").exit(128), false},
      {"head fails, branch answers", testing::GitRule("-c core.longpaths=true -C * rev-parse HEAD").exit(128),
       testing::GitRule("-c core.longpaths=true -C * rev-parse --abbrev-ref *").write_stdout("topic\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::GitRecorder git({c.head, c.branch, testing::GitRule("*").exit(1)});
    qel::testing::rearm_stamp_warning();
    ::testing::internal::CaptureStderr();
    (void)collect_stamp_info();
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.contains("WARNING: git unavailable / timed out"), c.warns) << written;
  }
}

TEST(Stamp, ToplevelNameTakesLastComponentAfterEitherSeparator) {
  struct Case {
    std::string_view printed;
    int status;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/home/u/proj", 0, "proj"},
      {"C:\\work\\proj", 0, "proj"},
      {"C:/mixed\\dir/proj-\u00e9", 0, "proj-\u00e9"},
      {"proj", 0, "proj"},
      {"/", 0, std::nullopt},
      {"C:\\work\\", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"/home/u/proj", 1, std::nullopt},
      {"/home/u/b\xff" "d", 0, std::nullopt},  // not UTF-8: the probe gives nothing
  };
  TempDir root;
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.printed));
    testing::GitRecorder git({testing::GitRule("*").write_stdout(std::string(c.printed) + "\n").exit(c.status)});
    EXPECT_EQ(toplevel_name(root.path()), c.expected);
  }
}

TEST(Stamp, FormatStampSkipsAbsentLinesAndKeepsEmptyOnes) {
  struct Case {
    const char* name;
    StampInfo info;
    std::string_view expected;
  };
  const Case cases[] = {
      {"all", {"HOST", "qel", "main", "0123abc", "fix the runner"},
       "Machine: HOST\nProject: qel\nBranch: main\nHead-SHA: 0123abc\nHead-Subject: fix the runner"},
      {"required only", {"HOST", "qel", std::nullopt, std::nullopt, std::nullopt}, "Machine: HOST\nProject: qel"},
      {"empty values", {"", "", "", std::nullopt, ""}, "Machine: \nProject: \nBranch: \nHead-Subject: "},
      {"no head id", {"HOST", "qel", "main", std::nullopt, "s"}, "Machine: HOST\nProject: qel\nBranch: main\nHead-Subject: s"},
      {"line breaks", {"a\r\nb", "  lead  \nnext", std::nullopt, "abc \t", std::nullopt},
       "Machine: a\nProject:   lead\nHead-SHA: abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_stamp(c.info), c.expected);
  }
}

TEST(Stamp, StampLineValueKeepsFirstLineWithoutTrailingSpace) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a\r\nb", "a"},
      {"  lead \t\nnext", "  lead"},
      {"trail\u00a0\u3000", "trail"},
      {"only\r\n", "only"},
      {"\nsecond", ""},
      {"", ""},
      {"a\rb", "a\rb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.input));
    EXPECT_EQ(stamp_line_value(c.input), c.expected);
  }
}

TEST(Stamp, ShortenSubjectCutsAfter72Characters) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"72 ascii", repeat("a", 72), repeat("a", 72)},
      {"73 ascii", repeat("a", 73), repeat("a", 72) + "\u2026"},
      {"72 two-byte", repeat("\u00e9", 72), repeat("\u00e9", 72)},
      {"73 two-byte", repeat("\u00e9", 73), repeat("\u00e9", 72) + "\u2026"},
      {"cut after an odd byte", "a" + repeat("\u00e9", 72), "a" + repeat("\u00e9", 71) + "\u2026"},
      {"four-byte", repeat("\U0001F600", 100), repeat("\U0001F600", 72) + "\u2026"},
      {"blanks around the first line", "  padded subject \t\r\nsecond line", "padded subject"},
      {"blanks do not count", "  " + repeat("b", 72) + "  ", repeat("b", 72)},
      {"empty first line", "\nsecond", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shorten_subject(c.input), c.expected);
  }
}

// The program prints `output` after `sleep_ms`, then exits with `status`.
void install_printing_program(const fs::path& dir, std::string_view name, std::string_view output, int status,
                                   int sleep_ms) {
#ifdef _WIN32
  testing::install_fake_git(dir, std::string(name) + ".exe",
                            fmt::format("sleep {}\nstdout {}\nexit {}", sleep_ms, testing::step_value(output), status));
#else
  const fs::path path = dir / name;
  {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n/bin/sleep " << sleep_ms / 1000 << "\nprintf '%s' " << testing::shell_quote(output) << "\nexit "
        << status << "\n";
  }
  fs::permissions(path, fs::perms::owner_all);
#endif
}

TEST(Stamp, HostNameIsTheOperatingSystemsName) {
  const std::string name = platform::host_name();
  EXPECT_FALSE(name.empty());
#ifdef __linux__
  // The kernel's own copy of the name, read another way.
  std::ifstream kernel("/proc/sys/kernel/hostname");
  std::string expected;
  std::getline(kernel, expected);
  EXPECT_EQ(name, expected);
#endif
}

// COMPUTERNAME first, as it stands; else the OS's name.  A `hostname`
// program on the search path is never started: it would run without a time
// limit (this one takes 20 s; the calls must not wait for it).
TEST(Stamp, MachineNameFromComputerNameThenTheOperatingSystem) {
  const std::string os_name(text::trim(platform::host_name()));
  ASSERT_FALSE(os_name.empty());
  struct Case {
    const char* name;
    std::optional<std::string> computer_name;
    std::string expected;
  };
  const Case cases[] = {
      {"computer name unchanged", " B\u00fcro PC\t", " B\u00fcro PC\t"},
      {"empty computer name", "", os_name},
      {"no computer name", std::nullopt, os_name},
  };
  TempDir bin("qel-fake-hostname");
  install_printing_program(bin.path(), "hostname", "from-the-program\n", 0, 20'000);
  ScopedEnv path("PATH", bin.path().native());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::NativeString> computer;
    if (c.computer_name) computer = platform::path_from_text(*c.computer_name).native();
    ScopedEnv computer_name("COMPUTERNAME", computer);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(machine_name(), c.expected);
    // Speed-dependent, with a wide margin: the program would take 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace qel
