// The qel command with its standard error on a pseudo-terminal (POSIX only).
#ifndef _WIN32
#include "terminal_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace qel::testing {
namespace {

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

}  // namespace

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

}  // namespace qel::testing
#endif
