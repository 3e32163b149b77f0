// A relative QEL_HOME, even one that begins with '-', is a directory under
// the current directory and never an option to git.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_home.hpp"
#include "common/platform/files.hpp"
#include "support/scoped_env.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::run_qel;

class RelativeHome : public qel::testing::CommandHome {};

TEST_F(RelativeHome, AHomeThatLooksLikeAnOptionIsADirectoryHere) {
  constexpr std::string_view homes[] = {"--template=x", "-rf", "--bare", "-C"};
  for (const std::string_view home : homes) {
    SCOPED_TRACE(home);
    testing::ScopedEnv qel_home("QEL_HOME", platform::path_from_text(home).native());
    const fs::path anchored = fs::current_path() / platform::path_from_text(home);
    const fs::path worktree = anchored / "psyches" / "tracked" / "agents" / "quill";
    const std::vector<std::string> make = {"worktree", "quill"};
    const auto made = run_qel(make);
    ASSERT_EQ(made.exit_code, 0) << describe(make, made);
    EXPECT_EQ(made.out, platform::path_text(worktree) + "\n");
    ASSERT_TRUE(platform::write_file(worktree / "notes.md", "notes\n"));
    const std::vector<std::string> commit = {"commit", "quill", "notes.md", "-m", "notes"};
    const auto committed = run_qel(commit);
    EXPECT_EQ(committed.exit_code, 0) << describe(commit, committed);
    EXPECT_EQ(git_ok(anchored / "psyches" / "tracked" / "seed", {"log", "-1", "--format=%s", "a-quill"}), "notes");
    // The current directory is no repository.
    for (const char* made_by_init : {"HEAD", "config", "objects"}) {
      EXPECT_FALSE(fs::exists(fs::current_path() / made_by_init)) << made_by_init;
    }
  }
}

}  // namespace
}  // namespace qel
