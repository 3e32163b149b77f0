// Whether git can work under a home: the arithmetic of the limits (the same
// on every platform), and the refusal where git has them (Windows), made
// before anything is created, with the longest home that still works.
#include "common/owlery/home_fit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/owlery/home_lookup.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked_home.hpp"
#include "qel/worktree.hpp"
#include "support/temp_dir.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Git for Windows' limits, as measured with git.exe 2.55 under Wine: with id
// quill a home of 183 characters pushes, one of 184 fails every push.
constexpr platform::GitPathLimits kWindows{.git_dir_bytes = 220, .working_dir_units = 258};

// A home whose text is exactly `length` bytes, beneath `base` (not a root),
// ending in `last` when given.  Nothing is created.
fs::path home_of_length(const fs::path& base, std::size_t length, std::string_view last = "") {
  fs::path home = base;
  const std::size_t end = last.empty() ? 0 : last.size() + 1;
  for (;;) {
    const std::size_t have = platform::path_text(home).size() + end;
    if (have >= length) break;
    std::size_t segment = length - have - 1;
    // A file name has at most 255; leave at least one for the next.
    if (segment > 100) segment = std::min<std::size_t>(100, segment - 2);
    home /= std::string(segment, 'h');
  }
  if (!last.empty()) home /= platform::path_from_text(last);
  return home;
}

const fs::path kBase = fs::current_path().root_path() / "b";

TEST(HomeFit, TheLongestHomeIsExactForEachIdAndEachLimit) {
  const std::string long_id(150, 'w');
  const std::string longest_id(kMaxIdLength, 'z');
  struct Case {
    const char* name;
    std::size_t home_length;
    std::optional<std::string_view> id;
    platform::GitPathLimits limits;
    bool fits;
    std::string_view what;   // the first directory past its limit
    std::size_t length;      // its length
    std::size_t longest_home;
    std::optional<std::size_t> longest_id;
  };
  const Case cases[] = {
      // <home>/psyches/tracked/seed/worktrees/quill: 32 + 5 beyond the home.
      {"quill at the longest home", 183, "quill", kWindows, true, "", 0, 0, {}},
      {"quill one past it", 184, "quill", kWindows, false, "its git directory", 221, 183, 4},
      {"a one-letter id", 187, "q", kWindows, true, "", 0, 0, {}},
      {"a one-letter id one past", 188, "q", kWindows, false, "its git directory", 221, 187, 0},
      // <home>/psyches/tracked/seed: 21 beyond the home.
      {"the store alone at its longest home", 199, std::nullopt, kWindows, true, "", 0, 0, {}},
      {"the store alone one past", 200, std::nullopt, kWindows, false, "the store's git directory", 221, 199, {}},
      {"a long id under an ordinary home", 50, long_id, kWindows, false, "its git directory", 232, 38, 138},
      {"the longest id fits no home", 20, longest_id, kWindows, false, "its git directory", 252, 0, 168},
      // <home>/psyches/tracked/agents/quill: 24 + 5 beyond the home.
      {"a working directory limit", 72, "quill", {.git_dir_bytes = 1000, .working_dir_units = 100}, false,
       "its worktree", 101, 71, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_of_length(kBase, c.home_length);
    ASSERT_EQ(platform::path_text(home).size(), c.home_length);
    const auto misfit = home_misfit(home, c.id, c.limits);
    ASSERT_EQ(!misfit, c.fits);
    if (!misfit) continue;
    EXPECT_EQ(misfit->what, c.what);
    EXPECT_EQ(misfit->length, c.length);
    EXPECT_EQ(misfit->longest_home, c.longest_home);
    EXPECT_EQ(misfit->longest_id, c.longest_id);
    // The longest home it names works, one character more does not.
    if (c.longest_home > 0) {
      EXPECT_FALSE(home_misfit(home_of_length(kBase, c.longest_home), c.id, c.limits));
      EXPECT_TRUE(home_misfit(home_of_length(kBase, c.longest_home + 1), c.id, c.limits));
    }
  }
}

TEST(HomeFit, LettersOutsideAsciiCountAsTheirBytesInTheGitDirectory) {
  // 183 characters in 184 bytes: git measures $GIT_DIR with strlen.
  const fs::path home = home_of_length(kBase, 184, "caf\u00e9");
  ASSERT_EQ(platform::path_text(home).size(), 184u);
  const auto misfit = home_misfit(home, "quill", kWindows);
  ASSERT_TRUE(misfit);
  EXPECT_EQ(misfit->what, "its git directory");
  EXPECT_EQ(misfit->length, 221u);
  EXPECT_EQ(misfit->longest_home, 183u);
  EXPECT_TRUE(home_misfit_sentence(home, "quill", *misfit).contains("221 characters (in UTF-8 bytes)"));
}

TEST(HomeFit, TheSentenceNamesTheDirectoryTheLimitAndWhatWorks) {
  const fs::path home = home_of_length(kBase, 184);
  const auto misfit = home_misfit(home, "quill", kWindows);
  ASSERT_TRUE(misfit);
  const fs::path git_dir = seed_dir_in(tracked_dir_in(home)) / "worktrees" / "quill";
  EXPECT_EQ(home_misfit_sentence(home, "quill", *misfit),
            "the home " + platform::path_text(home) + " is too long for git with agent quill: its git directory " +
                platform::path_text(git_dir) +
                " would be 221 characters, and Git for Windows takes at most 220 for $GIT_DIR; use a home of at "
                "most 183 characters for this id (QEL_HOME or --home), or an id of at most 4 characters");

  const std::string longest_id(kMaxIdLength, 'z');
  const fs::path short_home = home_of_length(kBase, 20);
  const auto no_home = home_misfit(short_home, longest_id, kWindows);
  ASSERT_TRUE(no_home);
  EXPECT_TRUE(home_misfit_sentence(short_home, longest_id, *no_home)
                  .ends_with("; no home is short enough for this id: use an id of at most 168 characters"));
}

// Where git has limits the home is refused before anything is made in it;
// elsewhere (POSIX) the same home works as it always did.
class HomeFitInHome : public testing::TrackedHomeTest {
 protected:
  // Points QEL_HOME at a home of `length` characters that does not exist yet.
  fs::path use_home_of_length(std::size_t length) {
    const fs::path home = home_of_length(scratch() / "h", length);
    home_.emplace(home);
    return home;
  }

 private:
  std::optional<testing::EnvGuard> home_;
};

TEST_F(HomeFitInHome, AHomeOrAnIdTooLongIsRefusedBeforeAnythingIsMade) {
  const std::string longest_id(kMaxIdLength, 'w');
  struct Case {
    const char* name;
    std::size_t home_length;
    std::string_view id;
    std::string_view says;
  };
  const Case cases[] = {
      {"a home one past the longest for quill", 184, "quill",
       "at most 220 for $GIT_DIR; use a home of at most 183 characters for this id"},
      {"the longest id under an ordinary home", platform::path_text(scratch()).size() + 20, longest_id,
       "no home is short enough for this id: use an id of at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = use_home_of_length(c.home_length);
    const auto worktree = ensure_worktree(c.id);
    const auto committed = commit_agent_payload(c.id, {"notes.md"}, "notes");
    if (!platform::kGitPathLimits) {
      EXPECT_TRUE(worktree) << worktree.error().debug();
      continue;
    }
    ASSERT_FALSE(worktree);
    EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::Stopped);
    EXPECT_TRUE(worktree.error().message().contains(c.says)) << worktree.error().message();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), worktree.error().message());
    EXPECT_FALSE(fs::exists(home)) << "made under a refused home";
  }
}

TEST_F(HomeFitInHome, TheLongestHomeItNamesWorksUpToThePush) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(testing::init_bare_remote(remote));
  use_home_of_length(183);
  ASSERT_NO_FATAL_FAILURE(testing::enable_sync_to(remote));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  ASSERT_TRUE(platform::write_file(*worktree / "notes.md", "notes\n"));
  const auto committed = commit_agent_payload("quill", {"notes.md"}, "notes");
  ASSERT_TRUE(committed) << committed.error().debug();
  // The push ran in the worktree, whose git directory is at git's limit.
  EXPECT_EQ(testing::git_ok(remote, {"log", "-1", "--format=%s", "a-quill"}), "notes");
}

}  // namespace
}  // namespace qel
