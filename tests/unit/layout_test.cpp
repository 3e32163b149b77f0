// Home resolution, the layout under it, and the two path helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "common/owlery/home.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/sync_fixtures.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qel {

using detail::legacy_agent_dir;
using detail::legacy_info_path;
using detail::owlery_dir;
using detail::store_lock_path;
using detail::write_atomic;

namespace {

namespace fs = std::filesystem;
using qel::testing::EnvGuard;
using qel::testing::ScopedEnv;
using qel::testing::TempDir;

// Truncates a file that is already there and needs its parent directory to exist. The stream is a
// temporary, so the content is flushed and closed by the time this returns.
void touch(const fs::path& path, std::string_view content = "x") {
  std::ofstream(path) << content;
}

// A failed read gives a marker text instead of an empty string, so a comparison in a test fails
// visibly and cannot pass for an empty file.
std::string read(const fs::path& path) {
  auto content = platform::read_file(path);
  return content ? *content : "<unreadable>";
}

// Both homes are asked for in one process, so a home remembered from the first call regardless of
// the variable would fail the second check. The optional lets the first guard end before the
// second starts, so the two never nest.
TEST(Home, TwoCallsFollowTheVariable) {
  TempDir temp;
  std::optional<EnvGuard> first(std::in_place, temp.path() / "one");
  EXPECT_EQ(home_dir(), temp.path() / "one");
  first.reset();
  EnvGuard second(temp.path() / "two");
  EXPECT_EQ(home_dir(), temp.path() / "two");
}

// A relative home is made absolute where it was first met, and stays there
// when the current directory changes; git, run with -C elsewhere, never sees
// it, so a home that begins with '-' is no option to git.
TEST(Home, RelativeHomeIsAnchoredWhereItWasFirstMet) {
  QEL_REQUIRE_GIT();
  TempDir temp;
  fs::create_directories(temp.path() / "first");
  fs::create_directories(temp.path() / "later");
  // The three homes run through the same process, so the anchor has to belong to the value met:
  // the one kept for "--template=x" must not answer for "-rf".
  constexpr std::string_view homes[] = {"--template=x", "-rf", "rel/home"};
  for (const std::string_view home : homes) {
    SCOPED_TRACE(home);
    ScopedEnv qel_home("QEL_HOME", platform::path_from_text(home).native());
    // Declared outside the block because it is needed after the first directory guard has ended.
    fs::path anchored;
    {
      const qel::testing::CurrentDirGuard first(temp.path() / "first");
      // Built from current_path() and not from temp.path(), since the system may spell the current
      // directory differently, for example with symbolic links resolved.
      anchored = fs::current_path() / platform::path_from_text(home);
      EXPECT_EQ(home_dir(), anchored);
    }
    const qel::testing::CurrentDirGuard later(temp.path() / "later");
    // Asked from "later": resolving the variable afresh here would give later/rel/home instead of
    // first/rel/home.
    EXPECT_EQ(resolved_home_dir(), anchored);
    const auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().message();
    EXPECT_EQ(*worktree, anchored / "psyches" / "tracked" / "agents" / "quill");
    EXPECT_TRUE(fs::exists(anchored / "psyches" / "tracked" / "seed" / "HEAD"));
    // A HEAD directly in either directory would mean git had read the home as an option and set up
    // a bare repository where it was run.
    for (const char* dir : {"first", "later"}) {
      EXPECT_FALSE(fs::exists(temp.path() / dir / "HEAD")) << dir << " was made a repository";
    }
  }
}

TEST(Layout, PathsUnderTheHome) {
  TempDir temp;
  EnvGuard guard(temp.path());
  const fs::path& home = temp.path();
  EXPECT_EQ(sync_settings_path(), home / "settings.json");
  EXPECT_EQ(tracked_dir(), home / "psyches" / "tracked");
  EXPECT_EQ(seed_dir(), home / "psyches" / "tracked" / "seed");
  EXPECT_EQ(agent_worktree_dir("quill"), home / "psyches" / "tracked" / "agents" / "quill");
  EXPECT_EQ(agent_info_path("quill"), home / "psyches" / "tracked" / "agents" / "quill" / "info.json");
  EXPECT_EQ(owlery_dir(), home / "owlery");
  EXPECT_EQ(legacy_agent_dir("quill"), home / "owlery" / "quill");
  EXPECT_EQ(legacy_info_path("quill"), home / "owlery" / "quill" / "info.json");
  EXPECT_EQ(agent_branch("quill"), "a-quill");
}

// The home does not exist at first, and each call is checked before the next one adds to it. The
// order matters: the home is empty only until the tracked directory is asked for, and owlery is
// absent only until the legacy path is.
TEST(Layout, WhichCallsCreateWhichDirectories) {
  TempDir temp;
  EnvGuard guard(temp.path() / "home");
  const fs::path home = temp.path() / "home";

  (void)sync_settings_path();
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_TRUE(fs::is_empty(home));

  (void)agent_worktree_dir("quill");
  EXPECT_TRUE(fs::is_directory(home / "psyches" / "tracked"));
  EXPECT_TRUE(fs::is_empty(home / "psyches" / "tracked"));  // no agents/, no seed/
  EXPECT_FALSE(fs::exists(home / "owlery"));

  (void)legacy_info_path("quill");
  EXPECT_TRUE(fs::is_directory(home / "owlery"));
  EXPECT_TRUE(fs::is_empty(home / "owlery"));  // not the agent's own directory
}

TEST(Layout, UncreatableDirectoriesStopWithTheirMessages) {
  TempDir temp;
  EnvGuard guard(temp.path());
  // With a regular file named psyches, psyches/tracked cannot be created beneath it, whereas
  // owlery is itself the path asked for and so comes back as it is.
  touch(temp.path() / "psyches");
  touch(temp.path() / "owlery");  // an existing file is returned unchanged
  EXPECT_EQ(owlery_dir(), temp.path() / "owlery");
  try {
    (void)tracked_dir();
    // Reached only when the call returns normally; without it a missing exception would let the
    // test pass.
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("Failed to create psyche directory: ")) << error.what();
  }
  fs::remove(temp.path() / "owlery");
  fs::create_directories(temp.path() / "x");
  EnvGuard file_home(temp.path() / "psyches");  // a home that is a regular file
  try {
    (void)owlery_dir();
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("Failed to create owlery directory: ")) << error.what();
  }
}

// Each stop keeps its fixed beginning, then names the directory, the cause
// and the file in the way.
TEST(Layout, DirectoryStopsNameThePathAndTheFileInTheWay) {
  TempDir temp;
  const fs::path file = temp.path() / "file";
  touch(file);
  struct Case {
    std::string_view name;
    fs::path home;
    std::function<void()> call;
    std::string_view begins;
    fs::path directory;
  };
  // The first three homes are the regular file itself, which passes the home step, so each stops
  // at its own directory. Only the last, a home beneath the file, stops at the home. The file to
  // be named may lie further up than the parent: for file/psyches/tracked it is two levels above.
  const Case cases[] = {
      {"psyche", file, [] { (void)tracked_dir(); }, "Failed to create psyche directory: ",
       file / "psyches" / "tracked"},
      {"owlery", file, [] { (void)owlery_dir(); }, "Failed to create owlery directory: ", file / "owlery"},
      {"locks", file, [] { (void)store_lock_path(); }, "Failed to create locks directory: ", file / "locks"},
      {"QEL_HOME", file / "sub", [] { (void)home_dir(); }, "Failed to create QEL_HOME directory: ", file / "sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard guard(c.home);
    try {
      c.call();
      ADD_FAILURE() << "no FatalError";
    } catch (const FatalError& error) {
      const std::string_view what = error.what();
      // The beginning and the end are compared and the cause between them is not, as its wording
      // comes from the system.
      EXPECT_TRUE(what.starts_with(std::string(c.begins) + git_path_text(c.directory) + ": ")) << what;
      EXPECT_TRUE(what.ends_with(" (" + git_path_text(file) +
                                 " is a file, not a directory: move it away or set QEL_HOME elsewhere)"))
          << what;
    }
  }
}

TEST(Layout, GitPathText) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The backslash rows hold on every platform, not just Windows. The long-path prefix is dropped
  // once and only at the start, so "//?/x//?/" keeps its second one, while a server share keeps
  // both leading slashes.
  const Case cases[] = {
      {R"(\\?\C:\h\psyches\tracked)", "C:/h/psyches/tracked"},
      {R"(C:\h\x)", "C:/h/x"},
      {"/home/u/qel", "/home/u/qel"},
      {R"(\\server\share)", "//server/share"},
      {"//?/x//?/", "x//?/"},
#ifndef _WIN32
      {"/bad\xff/name", "/bad\uFFFD/name"},  // bytes that are not UTF-8 in a POSIX name
#endif
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(git_path_text(fs::path(std::string(c.input))), c.expected);
  }
}

TEST(Layout, WriteAtomicReplacesInOneStep) {
  TempDir temp;
  const fs::path target = temp.path() / "info.json";
  touch(target, "old");
  ASSERT_TRUE(write_atomic(target, "new content"));
  EXPECT_EQ(read(target), "new content");
  EXPECT_FALSE(fs::exists(temp.path() / "info.json.tmp"));
  // Counting the entries also catches a temporary file left under some other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// A new file replaces the old one: a second name of the old file (a hard
// link) keeps the old bytes, which writing in place would change.
TEST(Layout, WriteAtomicNeverWritesTheOldFileInPlace) {
  TempDir temp;
  const fs::path target = temp.path() / "info.json";
  touch(target, "old");
  // Taking the error code keeps a file system without hard links from throwing, so the test can be
  // skipped there.
  std::error_code error;
  fs::create_hard_link(target, temp.path() / "second-name", error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(read(temp.path() / "second-name"), "old");
}

TEST(Layout, WriteAtomicIntoAMissingDirectoryFailsAndCreatesNothing) {
  TempDir temp;
  const auto written = write_atomic(temp.path() / "missing" / "info.json", "x");
  ASSERT_FALSE(written);
  // Compared with the portable condition, not a native number, so the differing system codes for a
  // missing path all match.
  EXPECT_TRUE(written.error() == std::errc::no_such_file_or_directory) << written.error().message();
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Here the new content can be written but not moved into place, so this covers the clean-up after
// a late failure: the target keeps what it held and the temporary file beside it is gone.
TEST(Layout, WriteAtomicFailingRenameKeepsTheTarget) {
  TempDir temp;
  const fs::path target = temp.path() / "info.json";
  fs::create_directories(target / "occupied");  // a non-empty directory cannot be replaced by a file
  EXPECT_FALSE(write_atomic(target, "x"));
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
  EXPECT_FALSE(fs::exists(temp.path() / "info.json.tmp"));
}

}  // namespace
}  // namespace qel
