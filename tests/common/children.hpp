#pragma once
// Running test code in child processes at once (POSIX): the way to make two
// processes use the library together.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace qel::testing {

// in_children forks `count` children, each running `body(index)` and exiting
// with 0 when it gives true; waits for all of them and gives how many failed
// (a child that could not be forked counts as failed).
inline int in_children(int count, const std::function<bool(int)>& body) {
  std::vector<pid_t> children;
  int failed = 0;
  for (int index = 0; index < count; ++index) {
    const pid_t child = ::fork();
    if (child < 0) {
      ++failed;
      continue;
    }
    if (child == 0) ::_exit(body(index) ? 0 : 1);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

}  // namespace qel::testing
