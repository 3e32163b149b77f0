// Home resolution from the POSIX environment (QEL_HOME, XDG_DATA_HOME, HOME).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "common/owlery/home.hpp"
#include "common/sync_fixtures.hpp"
#include "qel/errors.hpp"
#include "support/temp_dir.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::ScopedEnv;
using qel::testing::TempDir;

// Runs home_dir() against tables of environment values, one for homes it can settle on and one for
// those where it must throw FatalError. The small file made here serves both: as a QEL_HOME that
// already exists but is no directory, and as a parent beneath which no directory can be created.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(Home, ResolutionFromTheEnvironment) {
  TempDir temp;
  const std::string root = temp.path().string();
  touch(temp.path() / "file");
  struct Case {
    const char* name;
    std::optional<std::string> qel_home;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // relative to the temporary directory
  };
  // An explicit home is used as it stands, while qel is appended to XDG_DATA_HOME and
  // .local/share/qel to HOME. An XDG value that is empty or relative is passed over: "relative"
  // with HOME at root/h gives h/.local/share/qel.
  const Case cases[] = {
      {"explicit and existing", root + "/explicit", root + "/xdg", root + "/h", "explicit"},
      {"explicit, nested and missing", root + "/a/b/c", std::nullopt, root + "/h", "a/b/c"},
      {"explicit naming a file", root + "/file", std::nullopt, root + "/h", "file"},
      {"empty explicit", "", root + "/xdg", root + "/h", "xdg/qel"},
      {"explicit not UTF-8", root + "/\xff", root + "/xdg", root + "/h", "xdg/qel"},
      {"no explicit", std::nullopt, root + "/xdg", root + "/h", "xdg/qel"},
      {"relative XDG", std::nullopt, "relative", root + "/h", "h/.local/share/qel"},
      {"empty XDG", std::nullopt, "", root + "/h", "h/.local/share/qel"},
      {"no XDG", std::nullopt, std::nullopt, root + "/h", "h/.local/share/qel"},
  };
  fs::create_directories(temp.path() / "explicit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv qel_home("QEL_HOME", c.qel_home);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const fs::path expected = temp.path() / c.expected;
    EXPECT_EQ(home_dir(), expected);
    // Existence is all that is asked, because the row naming a file gets that file back as its
    // home.
    EXPECT_TRUE(fs::exists(expected));
  }
}


TEST(Home, FatalStops) {
  TempDir temp;
  touch(temp.path() / "file");
  // A regular file as parent makes creation fail whatever the user's permissions, so the test also
  // holds when run as root.
  const std::string below_file = (temp.path() / "file" / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> qel_home;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string prefix;
  };
  const Case cases[] = {
      {"explicit cannot be created", below_file, std::nullopt, temp.path().string(),
       "Failed to create QEL_HOME directory: "},
      {"default cannot be created", std::nullopt, below_file, std::nullopt, "Failed to create qel home directory: "},
      {"no variable", std::nullopt, std::nullopt, std::nullopt, "XDG_DATA_HOME or HOME must be set: "},
      {"HOME not UTF-8", std::nullopt, std::nullopt, "/\xff", "XDG_DATA_HOME or HOME must be set: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv qel_home("QEL_HOME", c.qel_home);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    try {
      (void)home_dir();
      // Reached only when home_dir() returns; the failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "no FatalError";
    } catch (const FatalError& error) {
      EXPECT_TRUE(std::string_view(error.what()).starts_with(c.prefix)) << error.what();
      // Each prefix ends in a colon and a space, so a longer text means that some detail follows
      // it.
      EXPECT_GT(std::string_view(error.what()).size(), c.prefix.size());
    }
  }
}


}  // namespace
}  // namespace qel
