// Only POSIX code: posix_spawn with a process group of its own, kill, waitpid.
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include "loopback.hpp"
#include "process_table.hpp"

extern char** environ;

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything the server started, the server itself first.
std::vector<ProcessEntry> tree_of(pid_t root) {
  const auto table = process_table();
  std::vector<ProcessEntry> tree;
  for (const auto& entry : table) {
    if (entry.pid == root) tree.push_back(entry);
  }
  const auto below = descendants_of(root, table);
  tree.insert(tree.end(), below.begin(), below.end());
  return tree;
}

// The inodes of the sockets listening on 127.0.0.1:`port`, from the
// kernel's table ("0100007F:<PORT>" local address, state 0A).
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::vector<std::string> inodes;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") inodes.push_back(inode);
  }
  return inodes;
}

// Whether one of the processes of `tree` holds a socket listening on `port`:
// a server that lost the port to another one (a test beside this one
// trying the same fixed port) must not pass for started because the other
// one answers.
bool tree_listens_on(const std::vector<ProcessEntry>& tree, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  for (const auto& entry : tree) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(entry.pid) + "/fd", error)) {
      std::error_code unreadable;
      const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
      for (const auto& inode : inodes) {
        if (target == "socket:[" + inode + "]") return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<ServerProcess, std::string> ServerProcess::start(const std::vector<std::string>& argv,
                                                               std::filesystem::path log) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A group of its own, so that one signal reaches the server and the
  // helpers it forks (lighttpd's CGI programs, git daemon's workers).
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigmask(&attributes, &empty);
  ::posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    return std::unexpected("cannot start " + argv[0] + ": " + std::error_code(rc, std::system_category()).message());
  }
  return ServerProcess(pid, std::move(log));
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    log_ = std::move(other.log_);
  }
  return *this;
}

ServerProcess::~ServerProcess() { stop(); }

std::expected<void, std::string> ServerProcess::wait_until_accepting(std::uint16_t port,
                                                                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pid_ < 0 || reaped_within(0ms)) return std::unexpected("the server exited at start:\n" + log_text());
    if (accepts_connections(port) && tree_listens_on(tree_of(pid_), port)) return {};
    std::this_thread::sleep_for(10ms);
  }
  return std::unexpected("the server did not accept connections on port " + std::to_string(port) + " within " +
                         std::to_string(limit.count()) + " ms:\n" + log_text());
}

void ServerProcess::stop() {
  if (pid_ < 0) return;
  const auto tree = tree_of(pid_);
  ::kill(-pid_, SIGTERM);
  if (!reaped_within(3s)) ::kill(-pid_, SIGKILL);
  reap();
  // sshd's connections run in sessions of their own: the group signal
  // missed them, and they outlive the listener.
  signal_processes(tree, SIGKILL);
}

void ServerProcess::kill() {
  if (pid_ < 0) return;
  // Freeze the tree first so that nothing forks between looking and killing.
  auto tree = tree_of(pid_);
  signal_processes(tree, SIGSTOP);
  tree = tree_of(pid_);
  signal_processes(tree, SIGKILL);
  ::kill(-pid_, SIGKILL);
  reap();
}

bool ServerProcess::reaped_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      pid_ = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void ServerProcess::reap() {
  if (pid_ < 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string ServerProcess::log_text() const {
  std::ifstream in(log_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    const auto candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace qel::testing
