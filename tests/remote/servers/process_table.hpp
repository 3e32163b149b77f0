#pragma once
// The machine's process table as Linux's /proc shows it: for stopping a
// server together with everything it started, and for finding processes a
// test left running.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';                    // R, S, D, Z (zombie), T (stopped), ...
  unsigned long long start_ticks = 0;  // tells a reused pid apart from the process we saw
  std::string command_line;            // arguments joined by blanks; empty for a zombie
};

// process_table reads every process visible in /proc.
[[nodiscard]] std::vector<ProcessEntry> process_table();

// descendants_of gives every process below `root` in `table` (children,
// their children, ...), root itself not included.
[[nodiscard]] std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry>& table);

// live_processes_mentioning gives the processes other than this one that
// are not zombies and whose command line contains one of `needles`.
[[nodiscard]] std::vector<ProcessEntry> live_processes_mentioning(const std::vector<std::string>& needles);

// signal_processes sends `signal` to each entry that is still the process it
// was when the table was read (same start time).
void signal_processes(const std::vector<ProcessEntry>& entries, int signal);

// describe lists entries one a line: "<pid> <state> <command line>".
[[nodiscard]] std::string describe(const std::vector<ProcessEntry>& entries);

}  // namespace qel::testing
