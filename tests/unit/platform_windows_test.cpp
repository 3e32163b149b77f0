// The Windows platform layer: wide environment access, the default home
// rules, path text, whole-file I/O, standard error and replacing renames.
#ifdef _WIN32

#include "common/platform/console.hpp"
#include "common/platform/env.hpp"
#include "common/platform/files.hpp"

#include "support/windows_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/owlery/home.hpp"
#include "common/owlery/layout.hpp"
#include "common/sync_fixtures.hpp"
#include "qel/errors.hpp"
#include "support/temp_dir.hpp"

namespace qel::platform {

namespace {

using qel::testing::ScopedEnv;
using qel::testing::TempDir;

// Prefix of the fatal message that two tests below look for. They match with starts_with, so
// whatever follows the colon and space may differ from run to run.
constexpr const char* kFatal = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";

// Goes through path_text because some values hold unpaired surrogates, which come out as U+FFFD in
// the trace. An empty value prints as nothing, so "<unset>" keeps the two apart.
std::string show(const std::optional<std::wstring>& value) {
  return value ? path_text(std::filesystem::path(*value)) : "<unset>";
}

TEST(PlatformWindows, EnvTextTellsAbsentEmptyAndNonUnicodeApart) {
  struct Case {
    std::optional<std::wstring> value;
    std::optional<std::string> text;
  };
  // env_text gives nullopt both for an unset variable and for one that is not Unicode; env_native
  // tells them apart by returning the wide units unchanged. The surrogate literal is split before
  // "b" because b is a hex digit and would otherwise be read as part of the \xD800 escape.
  const Case cases[] = {
      {L"plain", "plain"},
      {L"", ""},
      {L"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {std::wstring(L"a\xD800" L"b"), std::nullopt},  // unpaired surrogate: not Unicode
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.value));
    ScopedEnv variable("QEL_PLATFORM_PROBE", c.value);
    EXPECT_EQ(env_text("QEL_PLATFORM_PROBE"), c.text);
    EXPECT_EQ(env_native("QEL_PLATFORM_PROBE"), c.value);
  }
}

TEST(PlatformWindows, EnvSetAndRemoveWorkOnTheProcessEnvironment) {
  ASSERT_TRUE(env_set("QEL_PLATFORM_PROBE", L"x=y"));
  wchar_t buffer[16] = {};
  // Asks the system directly instead of env_native, so a variable kept just in a C runtime copy
  // would not pass. The returned length leaves out the terminator: 3 for "x=y", whose equals sign
  // belongs to the value.
  EXPECT_EQ(::GetEnvironmentVariableW(L"QEL_PLATFORM_PROBE", buffer, 16), 3u);
  EXPECT_EQ(std::wstring(buffer), L"x=y");
  ASSERT_TRUE(env_remove("QEL_PLATFORM_PROBE"));
  EXPECT_EQ(::GetEnvironmentVariableW(L"QEL_PLATFORM_PROBE", buffer, 16), 0u);
  // A length of 0 alone could also mean a variable that is set but empty; the error code shows
  // that it is gone.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_TRUE(env_remove("QEL_PLATFORM_PROBE")) << "removing a missing variable is no error";
}

TEST(PlatformWindows, DefaultHomeTakesLocalAppDataThenUserProfile) {
  struct Case {
    std::optional<std::wstring> local_app_data;
    std::optional<std::wstring> user_profile;
    std::optional<std::wstring> expected;  // nullopt: the fatal stop
  };
  // LOCALAPPDATA wins if it is non-empty and valid Unicode, and gets "qel" appended. Otherwise
  // USERPROFILE is used with AppData\Local\qel, even when empty, which leaves a relative path. A
  // profile with an unpaired surrogate counts as unset, so the last row ends in the fatal stop.
  const Case cases[] = {
      {L"C:\\L", L"C:\\U", L"C:\\L\\qel"},
      {L"C:\\L\\", std::nullopt, L"C:\\L\\qel"},
      {L"", L"C:\\U", L"C:\\U\\AppData\\Local\\qel"},
      {std::wstring(L"C:\\\xD800"), L"C:\\U", L"C:\\U\\AppData\\Local\\qel"},
      {std::nullopt, L"C:\\Users\\Zo\u00eb", L"C:\\Users\\Zo\u00eb\\AppData\\Local\\qel"},
      {std::nullopt, L"", L"AppData\\Local\\qel"},  // an empty profile is taken as it is
      {std::nullopt, std::nullopt, std::nullopt},
      {L"", std::wstring(L"C:\\\xDC00"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("LOCALAPPDATA=" + show(c.local_app_data) + " USERPROFILE=" + show(c.user_profile));
    ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    ScopedEnv profile("USERPROFILE", c.user_profile);
    if (c.expected) {
      // Compares the native text, so a doubled separator after the trailing backslash of "C:\L\"
      // or a forward slash would show up.
      EXPECT_EQ(qel::default_home_dir().native(), *c.expected);
    } else {
      try {
        const auto home = qel::default_home_dir();
        ADD_FAILURE() << "no fatal stop; got " << path_text(home);
      } catch (const FatalError& error) {
        EXPECT_TRUE(std::string_view(error.what()).starts_with(kFatal)) << error.what();
      }
    }
  }
}

// home_dir end to end with the Windows variables: the directory is created
// where the rules above put it, relative to the current directory when the
// profile is empty.
TEST(PlatformWindows, HomeDirCreatesTheDefaultHome) {
  TempDir temp;
  // The row with an empty profile yields a relative home, so the test moves into the temporary
  // directory to have it created there.
  const auto previous_cwd = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  struct Case {
    std::optional<std::wstring> qel_home;
    std::optional<std::wstring> local_app_data;
    std::optional<std::wstring> user_profile;
    std::wstring expected;  // relative to the temporary directory
  };
  const std::wstring root = temp.path().native();
  // QEL_HOME is used as given, with no "qel" added and missing parents created. An empty QEL_HOME
  // counts as unset and falls through to the default rules.
  const Case cases[] = {
      {root + L"\\explicit\\a\\b", root + L"\\L", std::nullopt, L"explicit\\a\\b"},
      {L"", root + L"\\L", root + L"\\U", L"L\\qel"},
      {std::nullopt, L"", root + L"\\U", L"U\\AppData\\Local\\qel"},
      {std::nullopt, std::nullopt, L"", L"AppData\\Local\\qel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(path_text(c.expected));
    ScopedEnv qel_home("QEL_HOME", c.qel_home);
    ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    ScopedEnv profile("USERPROFILE", c.user_profile);
    const auto home = home_dir();
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / c.expected));
    // Compares the directories themselves, not their text: in the last row home is relative while
    // the expected path is absolute.
    EXPECT_TRUE(std::filesystem::equivalent(home, temp.path() / c.expected));
  }
  {
    // QEL_HOME has to be unset as well, or home_dir would not reach the default rules that raise
    // the fatal stop.
    ScopedEnv qel_home("QEL_HOME", std::nullopt);
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    try {
      const auto home = home_dir();
      ADD_FAILURE() << "no fatal stop; got " << path_text(home);
    } catch (const FatalError& error) {
      EXPECT_TRUE(std::string_view(error.what()).starts_with(kFatal)) << error.what();
    }
  }
  // Must run before temp goes out of scope, since Windows refuses to remove a directory that is a
  // process's current one.
  std::filesystem::current_path(previous_cwd);
}

TEST(PlatformWindows, PathTextKeepsBackslashesAndReplacesUnpairedSurrogates) {
  struct Case {
    std::wstring native;
    std::string_view text;
  };
  const Case cases[] = {
      {L"C:\\h\\psyches\\tracked", "C:\\h\\psyches\\tracked"},
      {L"\\\\?\\C:\\h", "\\\\?\\C:\\h"},
      {L"C:/mixed\\seps", "C:/mixed\\seps"},
      {L"C:\\caf\u00e9\\\U0001F600", "C:\\caf\u00e9\\\U0001F600"},
      {std::wstring(L"C:\\x\xD800y"), "C:\\x\uFFFDy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(path_text(std::filesystem::path(c.native)), c.text);
  }
  EXPECT_EQ(path_from_text("C:\\caf\u00e9\\\U0001F600").native(), L"C:\\caf\u00e9\\\U0001F600");
  // The byte 0xFF can't occur in UTF-8 and becomes one U+FFFD, mirroring what path_text does with
  // a lone surrogate. Such text therefore does not survive a round trip. The literal is split
  // because b is a hex digit.
  EXPECT_EQ(path_from_text("bad\xff" "byte").native(), L"bad\uFFFDbyte");
}

// The content mixes CRLF, a bare LF, a NUL and a 0x1A byte because text-mode streams on Windows
// translate line ends and take 0x1A as end of file.
TEST(PlatformWindows, FilesAreWrittenAndReadByteForByte) {
  TempDir dir;
  const auto file = dir.path() / L"caf\u00e9.json";
  const std::string first("line\r\nlf only\n\0nul\x1a" "after ctrl-z", 33);
  ASSERT_TRUE(write_file(file, first));
  auto read = read_file(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, first);

  ASSERT_TRUE(write_file(file, "short"));  // truncates
  read = read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "short");

  // An empty file must read back as a success holding an empty string, not as an error.
  ASSERT_TRUE(write_file(file, ""));
  read = read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");

  // write_file does not create missing parents: it fails and leaves nothing behind.
  EXPECT_FALSE(write_file(dir.path() / L"missing" / L"x", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / L"missing"));
  EXPECT_FALSE(read_file(dir.path() / L"absent"));
}

TEST(PlatformWindows, StderrLineIsWrittenWholeWithALineFeed) {
  ::testing::internal::CaptureStderr();
  // The text carries no line feed of its own; the function adds one per call, so the empty second
  // call accounts for the last of the two.
  write_stderr_line("WARNING: caf\u00e9");
  write_stderr_line("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: caf\u00e9\n\n");
}

// Saving settings and records relies on a rename that replaces its target,
// which MoveFileExW gives only when asked to.
TEST(PlatformWindows, RenameAndWriteAtomicReplaceAnExistingTarget) {
  TempDir dir;
  const auto target = dir.path() / L"info.json";
  const auto source = dir.path() / L"next.json";
  // The old content is longer than the new, so leftover bytes would show if the target were
  // overwritten in place.
  ASSERT_TRUE(write_file(target, "old and longer"));
  ASSERT_TRUE(write_file(source, "new"));
  std::error_code error;
  std::filesystem::rename(source, target, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(read_file(target).value_or("<unreadable>"), "new");
  EXPECT_FALSE(std::filesystem::exists(source));

  ASSERT_TRUE(qel::detail::write_atomic(target, "{\"agent_id\":\"quill\"}"));
  EXPECT_EQ(read_file(target).value_or("<unreadable>"), "{\"agent_id\":\"quill\"}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / L"info.json.tmp"));
}

TEST(PlatformWindows, ConcurrentReplacingRenamesAllLandWhileReadersHoldTheTarget) {
  // MoveFileExW alone fails now and then here with ERROR_ACCESS_DENIED.
  TempDir dir;
  const auto target = dir.path() / L"settings.json";
  ASSERT_TRUE(write_file(target, "0"));
  constexpr int kThreads = 6;
  constexpr int kRenames = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread renames from a file of its own, so the threads compete for the target alone.
      const auto mine = dir.path() / (L"settings.json." + std::to_wstring(t));
      for (int i = 0; i < kRenames; ++i) {
        (void)read_file(target);
        // A failed write counts like a failed rename. The workers just add to the atomic; the
        // check waits until they have been joined.
        if (!write_file(mine, std::to_string(t)) || !rename_replacing(mine, target)) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const auto last = read_file(target);
  ASSERT_TRUE(last);
  // Whichever thread lands last, the content is one digit from 0 to 5. This relies on kThreads
  // staying at 10 or below.
  EXPECT_EQ(last->size(), 1u);
  // The target is the sole entry left, as a successful rename takes its source away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(PlatformWindows, ReplacingRenameReportsWhatCannotBeReplaced) {
  TempDir dir;
  const auto source = dir.path() / L"new";
  ASSERT_TRUE(write_file(source, "x"));
  std::filesystem::create_directory(dir.path() / L"a directory");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rename_replacing(source, dir.path() / L"a directory"));
  // A directory as target has to fail at once; time spent retrying would push the call towards
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "no retries for a directory";
  EXPECT_FALSE(rename_replacing(dir.path() / L"absent", dir.path() / L"other"));
  EXPECT_FALSE(rename_replacing(source, dir.path() / L"missing" / L"x"));
  // The source was used in two failed renames above and must still be there with its content, so a
  // caller loses nothing by a refusal.
  EXPECT_EQ(read_file(source).value_or("<gone>"), "x");
}

}  // namespace
}  // namespace qel::platform

#endif  // _WIN32
