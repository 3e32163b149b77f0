// Only Linux: reads /proc/<pid>/stat and /proc/<pid>/cmdline.
#include "process_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "common/platform/files.hpp"

namespace qel::testing {
namespace {

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty tpgid flags ... starttime(22nd) ...".
// The command name may hold blanks and parentheses, so fields are counted
// from the last ')'.
std::optional<ProcessEntry> read_entry(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  // A process may end while its files are read: the read then fails (ESRCH)
  // and reads as empty, as for a process already gone.
  const std::string stat = platform::read_file(dir / "stat").value_or("");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  ProcessEntry entry;
  entry.pid = pid;
  std::string skip;
  fields >> entry.state >> entry.parent >> entry.group;
  for (int field = 6; field < 22; ++field) fields >> skip;  // session .. itrealvalue
  fields >> entry.start_ticks;
  if (!fields) return std::nullopt;

  std::string arguments = platform::read_file(dir / "cmdline").value_or("");
  while (!arguments.empty() && arguments.back() == '\0') arguments.pop_back();
  for (char& c : arguments) {
    if (c == '\0') c = ' ';
  }
  entry.command_line = std::move(arguments);
  return entry;
}

bool still_same(const ProcessEntry& seen) {
  const auto now = read_entry(seen.pid);
  return now && now->start_ticks == seen.start_ticks && now->state != 'Z';
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    pid_t pid = 0;
    const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failed != std::errc() || end != name.data() + name.size()) continue;
    if (auto entry = read_entry(pid)) table.push_back(std::move(*entry));
  }
  return table;
}

std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry>& table) {
  std::set<pid_t> below{root};
  std::vector<ProcessEntry> found;
  // Parents may appear after their children in /proc: repeat until nothing new turns up.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : table) {
      if (below.contains(entry.parent) && !below.contains(entry.pid)) {
        below.insert(entry.pid);
        found.push_back(entry);
        grew = true;
      }
    }
  }
  return found;
}

std::vector<ProcessEntry> live_processes_mentioning(const std::vector<std::string>& needles) {
  std::vector<ProcessEntry> found;
  const pid_t self = ::getpid();
  for (auto& entry : process_table()) {
    if (entry.pid == self || entry.state == 'Z') continue;
    for (const auto& needle : needles) {
      if (!needle.empty() && entry.command_line.contains(needle)) {
        found.push_back(std::move(entry));
        break;
      }
    }
  }
  return found;
}

void signal_processes(const std::vector<ProcessEntry>& entries, int signal) {
  for (const auto& entry : entries) {
    if (still_same(entry)) ::kill(entry.pid, signal);
  }
}

std::string describe(const std::vector<ProcessEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += std::to_string(entry.pid) + " " + entry.state + " " + entry.command_line + "\n";
  }
  return text;
}

}  // namespace qel::testing
