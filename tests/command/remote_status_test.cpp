// qel status --remote and qel worktree on a second machine: a second home
// that syncs to the remote the first one filled.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "command_home.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::git_ok;
using testing::json_of;
using testing::run_qel;

class RemoteStatus : public qel::testing::CommandHome {
 protected:
  // The first machine (the fixture's home) syncs quill and wren.
  void fill_the_remote() {
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "quill's notes\n", "quill's notes"));
    ASSERT_NO_FATAL_FAILURE(commit_payload("wren", "plan.md", "wren's plan\n", "wren's plan"));
  }

  // `qel --home <second home> args...`
  testing::QelRun second(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", second_home_.string()});
    return run_qel(args);
  }

  // Where the second home keeps the agent's worktree.
  [[nodiscard]] fs::path second_worktree(std::string_view id) const {
    const testing::EnvGuard second(second_home_);
    return agent_worktree_dir(id);
  }

  fs::path second_home_ = scratch() / "second-home";
};

TEST_F(RemoteStatus, SecondHomeListsTheAgentsAndContinuesOne) {
  ASSERT_NO_FATAL_FAILURE(fill_the_remote());
  const std::string wren = git_ok(remote(), {"rev-parse", "a-wren"});
  ASSERT_EQ(second({"sync", "enable", remote().string()}).exit_code, 0);
  const auto quill = second({"worktree", "quill"});
  ASSERT_EQ(quill.exit_code, 0) << describe({"worktree", "quill"}, quill);

  const std::vector<std::string> args{"status", "--remote"};
  const auto listed = second(args);
  ASSERT_EQ(listed.exit_code, 0) << describe(args, listed);
  EXPECT_TRUE(listed.out.starts_with("remote  " + remote().string() + " (fetched ")) << listed.out;
  EXPECT_TRUE(listed.out.contains("AGENT  HEAD     COMMITTED  MACHINE")) << listed.out;
  EXPECT_TRUE(listed.out.contains("\nwren   " + wren.substr(0, 7) + "  ")) << listed.out;
  EXPECT_TRUE(listed.out.contains("  none      wren's plan\n")) << listed.out;
  EXPECT_TRUE(listed.out.contains("  here      quill's notes\n")) << listed.out;
  EXPECT_TRUE(listed.out.contains("wren has no worktree here; `qel worktree wren` makes one")) << listed.out;
  EXPECT_EQ(listed.err, "");

  const std::vector<std::string> json_args{"status", "--remote", "--json"};
  const auto document = json_of(second(json_args));
  ASSERT_EQ(document["agents"].size(), 2u) << document.dump();
  EXPECT_EQ(document["remote"], remote().string());
  const auto& listed_wren = document["agents"][1];
  EXPECT_EQ(listed_wren["id"], "wren");
  EXPECT_EQ(listed_wren["branch"], "a-wren");
  EXPECT_EQ(listed_wren["head"]["commit"], wren);
  EXPECT_EQ(listed_wren["head"]["subject"], "wren's plan");
  EXPECT_TRUE(listed_wren["stamp"]["machine"].is_string()) << listed_wren.dump();
  EXPECT_TRUE(listed_wren["stamp"]["project"].is_string()) << listed_wren.dump();
  EXPECT_TRUE(listed_wren["worktree"].is_null());
  EXPECT_EQ(document["agents"][0]["worktree"], second_worktree("quill").string());

  // The worktree goes on from the remote's branch; the line says so on
  // standard error, standard output stays the path alone.
  const auto continued = second({"worktree", "wren"});
  ASSERT_EQ(continued.exit_code, 0) << describe({"worktree", "wren"}, continued);
  const fs::path worktree = second_worktree("wren");
  EXPECT_EQ(continued.out, worktree.string() + "\n");
  EXPECT_TRUE(continued.err.contains("tracked: wren's worktree continues the remote's a-wren at " + wren.substr(0, 7)))
      << continued.err;
  EXPECT_EQ(platform::read_file(worktree / "plan.md").value_or(""), "wren's plan\n");

  // Past five agents without a worktree here the closing line counts them.
  for (const char* id : {"a1", "a2", "a3", "a4", "a5", "a6"}) {
    git_ok(remote(), {"branch", std::string("a-") + id, "a-wren"});
  }
  const auto many = second(args);
  EXPECT_TRUE(many.out.ends_with("\n6 agents have no worktree here; `qel worktree AGENT` makes one that goes on from "
                                 "the remote's branch\n"))
      << many.out;
}

TEST_F(RemoteStatus, NothingToAskOrNoAnswerExitsOneAndSaysWhatToDo) {
  struct Case {
    std::string_view name;
    std::vector<std::string> setup;  // qel commands run in the second home first
    std::string_view said;
  };
  const std::string gone = (scratch() / "gone.git").string();
  const Case cases[] = {
      {"no such home", {}, "qel: cannot list the remote's agents: there is no home at "},
      {"sync turned off", {"sync", "disable"},
       "sync is declined, not enabled, so there is no remote to ask (turn it on with: qel sync enable URL)"},
      {"remote gone", {"sync", "enable", gone}, "the fetch from the remote failed: fatal: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    second_home_ = scratch() / fmt::format("home-{}", &c - cases);
    if (!c.setup.empty()) (void)second(c.setup);
    const std::vector<std::string> args{"status", "--remote"};
    const auto listed = second(args);
    EXPECT_EQ(listed.exit_code, 1) << describe(args, listed);
    EXPECT_EQ(listed.out, "");
    EXPECT_TRUE(listed.err.contains(c.said)) << listed.err;
    EXPECT_EQ(testing::line_count(listed.err), 1u) << listed.err;
    if (c.setup.empty()) {
      EXPECT_FALSE(fs::exists(second_home_)) << "a mistyped home is not made";
    }
  }
}

}  // namespace
}  // namespace qel
