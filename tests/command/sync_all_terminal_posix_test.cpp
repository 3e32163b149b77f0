// qel sync now --all on a terminal: standard error on a pseudo-terminal
// shows one line redrawn as the agents go, ended before their own lines.
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "command_home.hpp"
#include "terminal_run.hpp"

namespace qel {
namespace {

class SyncAllOnTerminal : public qel::testing::CommandHome {};

TEST_F(SyncAllOnTerminal, OneLineRedrawnPerAgentThenTheirLines) {
  write_settings(enabled());
  for (std::string_view id : {"ember", "quill", "wren"}) {
    ASSERT_NO_FATAL_FAILURE(commit_payload(id, "notes.md", "one\n", "first"));
  }
  const auto run = testing::run_qel_on_terminal({"sync", "now", "--all"});
  ASSERT_EQ(run.exit_code, 0) << run.terminal;
  EXPECT_EQ(run.out, "ember: synced, pushed 0 commits\nquill: synced, pushed 0 commits\nwren: synced, pushed 0 commits\n");

  // 0/3 before the fetch, then after each agent; the last, once the push is
  // over, ends the line.  In between, the time left and the agent just done.
  std::size_t at = 0;
  const std::array<std::string_view, 2> done_agents{"ember", "quill"};
  for (int done = 0; done <= 3; ++done) {
    SCOPED_TRACE(done);
    const std::string drawn = "\rsyncing agents: " + std::to_string(done) + "/3, 0:";
    const std::size_t found = run.terminal.find(drawn, at);
    ASSERT_NE(found, std::string::npos) << run.terminal;
    at = found + drawn.size();
    const std::string rest = run.terminal.substr(at, run.terminal.find('\r', at) - at);
    const std::string pattern =
        done == 1 || done == 2
            ? "[0-9]{2} elapsed, about [0-9]+:[0-9]{2} left, last " + std::string(done_agents[done - 1]) + " *"
            : "[0-9]{2} elapsed *";
    EXPECT_TRUE(std::regex_match(rest, std::regex(pattern))) << rest;
  }
  EXPECT_EQ(run.terminal.substr(run.terminal.find('\r', at)), "\r\n") << "the last line was not ended";
}

// Not on a terminal, nothing but the agents' lines.
TEST_F(SyncAllOnTerminal, NoProgressLineWhenStandardErrorIsNoTerminal) {
  write_settings(enabled());
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first"));
  const auto run = testing::run_qel({"sync", "now", "--all"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace qel
