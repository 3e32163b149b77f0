// Finding the home and the tracked store without creating them.
#include <gtest/gtest.h>

#include <optional>

#include "common/owlery/home.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/sync_fixtures.hpp"
#include "common/tracked_home.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qel {

using detail::explicit_home_dir;

namespace {

namespace fs = std::filesystem;
using qel::testing::ScopedEnv;
using qel::testing::TempDir;

// Each row sets the three variables, asks the lookup functions for the home and the store's path,
// and checks that the home is still absent. Only then does it call home_dir() and seed_dir(),
// which must give the same paths and leave the tracked directory on disk. The lookups have to come
// first, since the creating calls would hide a directory made by a lookup.
TEST(HomeLookup, GivesThePathsTheCreatingCallsGiveAndCreatesNothing) {
  TempDir temp;
  const std::string root = temp.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> qel_home;
    std::optional<std::string> xdg;
    std::string expected;  // relative to the temporary directory
  };
  // The rows share one temporary directory, so each needs a home of its own: with xdg again in the
  // last row, the home made by the second would fail the absence check.
  const Case cases[] = {
      {"explicit, nested", root + "/a/b", root + "/xdg", "a/b"},
      {"empty explicit", "", root + "/xdg", "xdg/qel"},
      {"no explicit", std::nullopt, root + "/xdg2", "xdg2/qel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv qel_home("QEL_HOME", c.qel_home);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", root + "/h");
    const fs::path expected = temp.path() / c.expected;
    // An empty QEL_HOME counts as not set.
    EXPECT_EQ(explicit_home_dir().has_value(), c.qel_home && !c.qel_home->empty());
    const fs::path found = resolved_home_dir();
    EXPECT_EQ(found, expected);
    EXPECT_EQ(seed_dir_in(tracked_dir_in(found)), expected / "psyches" / "tracked" / "seed");
    EXPECT_FALSE(fs::exists(expected));
    // The creating calls agree.
    EXPECT_EQ(home_dir(), found);
    EXPECT_EQ(seed_dir(), seed_dir_in(tracked_dir_in(found)));
    EXPECT_TRUE(fs::is_directory(tracked_dir_in(found)));
  }
}

// A QEL_HOME that is not UTF-8 cannot be used: the default home is, and
// that is said once for the value.
TEST(HomeLookup, QelHomeNotUtf8WarnsThatTheDefaultIsUsed) {
  TempDir temp;
  ScopedEnv xdg("XDG_DATA_HOME", temp.path().string() + "/xdg");
  // A lone 0xE9 byte starts a three-byte UTF-8 sequence that never continues.
  ScopedEnv qel_home("QEL_HOME", std::string("/tmp/caf\xe9"));
  qel::testing::StderrCapture captured;
  EXPECT_EQ(resolved_home_dir(), temp.path() / "xdg" / "qel");
  EXPECT_EQ(home_dir(), temp.path() / "xdg" / "qel");
  // The exact match over both lookups fails on a second warning.
  EXPECT_EQ(captured.take(), "WARNING: QEL_HOME is not valid UTF-8, so the default home " + temp.path().string() +
                                 "/xdg/qel is used (set QEL_HOME to a UTF-8 path, or unset it)\n");
}

}  // namespace
}  // namespace qel
