// qel migrate on a terminal: standard error on a pseudo-terminal shows one
// line redrawn per agent, ended before the library's own count line.
#include <gtest/gtest.h>

#include <regex>

#include "command_home.hpp"
#include "legacy_layout.hpp"
#include "terminal_run.hpp"

namespace qel {
namespace {

using testing::run_qel_on_terminal;

class MigrateOnTerminal : public qel::testing::CommandHome {};

TEST_F(MigrateOnTerminal, OneLineRedrawnPerAgentThenTheLibrarysCount) {
  (void)testing::write_legacy_agents(3);
  const auto run = run_qel_on_terminal({"migrate"});
  ASSERT_EQ(run.exit_code, 0) << run.terminal;
  EXPECT_TRUE(run.out.starts_with("imported 3 agents")) << run.out;

  // Before the first agent and after each: 0/3 .. 3/3, each drawn from the
  // line's start; the last one ends the line.  In between, the time left
  // and the agent last imported.
  std::size_t at = 0;
  for (int done = 0; done <= 3; ++done) {
    SCOPED_TRACE(done);
    const std::string drawn = "\rimporting legacy agents: " + std::to_string(done) + "/3, 0:";
    const std::size_t found = run.terminal.find(drawn, at);
    ASSERT_NE(found, std::string::npos) << testing::describe({}, {0, "", run.terminal});
    at = found + drawn.size();
    const std::string rest = run.terminal.substr(at, run.terminal.find('\r', at) - at);
    const std::string pattern = done == 1 || done == 2
                                    ? "[0-9]{2} elapsed, about [0-9]+:[0-9]{2} left, last agent-00" +
                                          std::to_string(done - 1) + " *"
                                    : "[0-9]{2} elapsed *";
    EXPECT_TRUE(std::regex_match(rest, std::regex(pattern))) << rest;
  }
  const std::size_t line_end = run.terminal.find("\r\n", at);
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_EQ(run.terminal.find('\r', at), line_end) << "the last line was not ended";
  EXPECT_EQ(run.terminal.substr(line_end + 2), "migrated 3 agents to forked layout\r\n");
}

}  // namespace
}  // namespace qel
