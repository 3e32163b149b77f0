// qel migrate on a terminal: standard error on a pseudo-terminal shows one
// line redrawn per agent, ended before the library's own count line.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "command_home.hpp"
#include "legacy_layout.hpp"

namespace qel {
namespace {

struct TerminalRun {
  int exit_code = -1;
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the terminal (line feeds shown as "\r\n")
};

// Reads what is ready on `fd`; false once it has ended (EOF, or EIO from a
// terminal whose last user closed it).
bool drain(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  return got < 0 && errno == EINTR;
}

TerminalRun run_qel_on_terminal(const std::vector<std::string>& args) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  const std::string terminal_name = ::ptsname(master);
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "no pipe";
    return run;
  }
  std::vector<std::string> argv_text{QEL_COMMAND_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int terminal = ::open(terminal_name.c_str(), O_RDWR);
    const int null = ::open("/dev/null", O_RDONLY);
    if (terminal < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(terminal, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  bool terminal_open = true;
  bool out_open = true;
  while (terminal_open || out_open) {
    pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
    if (::poll(fds, 2, 30'000) <= 0) break;
    if (terminal_open && fds[0].revents != 0) terminal_open = drain(master, run.terminal);
    if (out_open && fds[1].revents != 0) out_open = drain(out[0], run.out);
    // The terminal never ends while the child lives; a child that has gone
    // leaves only what is buffered.
    if (!out_open && terminal_open) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        while (drain(master, run.terminal)) {
          pollfd rest{master, POLLIN, 0};
          if (::poll(&rest, 1, 100) <= 0) break;
        }
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::close(master);
        ::close(out[0]);
        return run;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  ::close(out[0]);
  return run;
}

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
