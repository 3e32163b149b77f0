// The reading subcommands pointed at a home that holds no store, or at none
// at all (a mistyped --home): they say so and create nothing there.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "command_home.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::run_qel;

std::set<fs::path> tree_of(const fs::path& dir) {
  std::set<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.insert(entry.path());
  return found;
}

class MistypedHome : public qel::testing::CommandHome {};

TEST_F(MistypedHome, ReadingSubcommandsCreateNothing) {
  const fs::path empty = scratch() / "empty";
  fs::create_directories(empty);
  const fs::path missing = scratch() / "typo" / "home";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string_view says;
  };
  const Case cases[] = {
      {{"status"}, 0, "no store"},
      {{"status", "--json"}, 0, "\"present\": false"},
      {{"stash", "list"}, 0, "no stash entries"},
      {{"stash", "list", "quill", "--json"}, 0, "\"entries\": []"},
      {{"stash", "restore", "quill"}, 1, "qel: cannot restore stash entry 0 of quill: no store in "},
      {{"sync", "log", "quill"}, 0, "no sync of quill recorded yet"},
  };
  for (const fs::path& home : {empty, missing}) {
    for (const Case& c : cases) {
      std::vector<std::string> args{"--home", home.string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto run = run_qel(args);
      SCOPED_TRACE(describe(args, run));
      EXPECT_EQ(run.exit_code, c.exit_code);
      EXPECT_TRUE((c.exit_code == 0 ? run.out : run.err).contains(c.says));
      EXPECT_TRUE(tree_of(empty).empty());
      EXPECT_FALSE(fs::exists(missing.parent_path()));
    }
  }
  // Where the home is missing, the text says so.
  const auto status = run_qel({"--home", missing.string(), "status"});
  EXPECT_TRUE(status.out.contains(missing.string() + " (no such directory; check --home or QEL_HOME)\n"))
      << status.out;
}

}  // namespace
}  // namespace qel
