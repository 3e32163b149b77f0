// Only POSIX code: posix_spawn, pipe2, poll, waitid and pidfds.
#include "common/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace qel::process {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec from birth: a child started by another thread at this very
  // moment must not inherit our ends.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

int open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;  // old kernel: fall back to short waits
}

enum class Sent { Yes, AlreadyReaped, NotSupported };

// Signals the process behind `pidfd`.  AlreadyReaped: someone reaped it (a
// host that reaps children itself), so its id may name another process now.
Sent signal_through_pidfd(int pidfd, int signal) {
#if defined(SYS_pidfd_send_signal)
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return Sent::Yes;
  return errno == ESRCH ? Sent::AlreadyReaped : Sent::NotSupported;
#else
  (void)pidfd;
  (void)signal;
  return Sent::NotSupported;
#endif
}

// True when the OS reaps our children by itself, so that their exit status
// is lost: SIGCHLD ignored, or SA_NOCLDWAIT set.
bool children_reaped_by_the_os() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// find_program gives the file to start for `program`: a name with a slash as
// it is; a bare name looked up in the absolute PATH entries only.  An empty
// or relative entry would name the current directory, and a `git` planted in
// a repository must never run.
std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t end = entries.find(':');
    const std::string_view dir = entries.substr(0, end);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += program;
      if (is_executable_file(candidate)) return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    entries.remove_prefix(end + 1);
  }
}

// Our environment with `set` laid over it, as posix_spawn takes it.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
    if (set.empty()) return;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      const bool replaced = std::ranges::any_of(set, [&](const auto& pair) { return pair.first == name; });
      if (!replaced) entries_.emplace_back(text);
    }
    for (const auto& [name, value] : set) entries_.push_back(name + "=" + value);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Blocks SIGPIPE on this thread while we write to a child's standard input, so
// that a child exiting without reading gives EPIPE instead of killing us.  A
// SIGPIPE raised by our own write is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Fd pidfd;
  Fd stdin_fd;
  Fd stdout_fd;
  Fd stderr_fd;
  bool exited = false;  // exit observed (not yet reaped)
  siginfo_t exit_info{};
  bool released = false;

  // Checks for exit without reaping; blocks when `block` is set.
  std::expected<bool, std::error_code> poll_exit(bool block) {
    if (exited) return true;
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
      if (errno != EINTR) return std::unexpected(last_error());
    }
    if (info.si_pid == 0) return false;
    exit_info = info;
    exited = true;
    return true;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_ || state_->released) return;
  if (!state_->exited) terminate();
  release();
}

ProcessId Child::id() const { return static_cast<ProcessId>(state_->pid); }

void Child::terminate() {
  if (!state_ || state_->released) return;
  // Through the pidfd the process itself, whoever else waits for children;
  // then its group, which holds what it started (remote helpers, ssh).  The
  // group id is git's own process id, and cannot be reused while git is
  // not reaped; when a host reaped git already, the group is left alone.
  const Sent sent = state_->pidfd.open() ? signal_through_pidfd(state_->pidfd.get(), SIGKILL) : Sent::NotSupported;
  if (sent == Sent::AlreadyReaped) return;
  if (sent == Sent::NotSupported) ::kill(state_->pid, SIGKILL);
  ::kill(-state_->pid, SIGKILL);
}

void Child::release() {
  if (!state_ || state_->released) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  state_->released = true;
  state_->pidfd.reset();
  state_->stdin_fd.reset();
  state_->stdout_fd.reset();
  state_->stderr_fd.reset();
}

std::expected<Finished, std::error_code> Child::communicate(std::string_view input) {
  State& s = *state_;
  Finished finished;
  SigpipeBlock sigpipe_block;

  if (s.stdin_fd.open()) {
    if (input.empty()) {
      s.stdin_fd.reset();
    } else {
      set_nonblocking(s.stdin_fd.get());
    }
  }
  for (Fd* fd : {&s.stdout_fd, &s.stderr_fd}) {
    if (fd->open()) set_nonblocking(fd->get());
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> grace_end;
  std::array<char, 65536> buffer{};

  const auto read_into = [&](Fd& fd, std::string& sink) -> std::expected<void, std::error_code> {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        fd.reset();
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(last_error());
    }
  };

  for (;;) {
    const bool pipes_open = s.stdin_fd.open() || s.stdout_fd.open() || s.stderr_fd.open();
    if (!pipes_open) {
      // Everything read: only the exit status is missing.
      if (auto done = s.poll_exit(true); !done) return std::unexpected(done.error());
      break;
    }
    if (s.exited && !grace_end) grace_end = Clock::now() + kPipeGrace;

    int timeout_ms = -1;
    if (grace_end) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*grace_end - Clock::now());
      if (left.count() <= 0) break;  // the pipes are held by someone else: stop waiting
      timeout_ms = static_cast<int>(left.count());
    } else if (!s.pidfd.open()) {
      timeout_ms = 10;  // no pidfd: look at the child's state now and then
    }

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    const auto add = [&](const Fd& fd, short events) -> int {
      if (!fd.open()) return -1;
      fds[count] = pollfd{fd.get(), events, 0};
      return static_cast<int>(count++);
    };
    const int in_slot = add(s.stdin_fd, POLLOUT);
    const int out_slot = add(s.stdout_fd, POLLIN);
    const int err_slot = add(s.stderr_fd, POLLIN);
    const int pid_slot = s.exited ? -1 : add(s.pidfd, POLLIN);

    if (auto injected = detail::take_injected_wait_failure()) return std::unexpected(*injected);
    if (::poll(fds.data(), count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    const auto ready = [&](int slot) { return slot >= 0 && fds[static_cast<std::size_t>(slot)].revents != 0; };

    if (ready(in_slot)) {
      const ssize_t n = ::write(s.stdin_fd.get(), input.data(), input.size());
      if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) s.stdin_fd.reset();  // end of input
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        s.stdin_fd.reset();  // EPIPE and friends: the child gets a short input
      }
    }
    if (ready(out_slot)) {
      if (auto r = read_into(s.stdout_fd, finished.stdout_bytes); !r) return std::unexpected(r.error());
    }
    if (ready(err_slot)) {
      if (auto r = read_into(s.stderr_fd, finished.stderr_bytes); !r) return std::unexpected(r.error());
    }
    if (ready(pid_slot) || !s.pidfd.open()) {
      if (auto done = s.poll_exit(false); !done) return std::unexpected(done.error());
    }
  }

  s.stdin_fd.reset();
  s.stdout_fd.reset();
  s.stderr_fd.reset();
  if (s.exit_info.si_code == CLD_EXITED) {
    finished.exit_code = s.exit_info.si_status;
    finished.success = finished.exit_code == 0;
  }
  return finished;
}

std::expected<Child, std::error_code> spawn(const Command& command) {
  // Without the exit status no run can be judged: say why at once.
  if (children_reaped_by_the_os()) return std::unexpected(make_error_code(Errc::child_status_lost));
  const auto program = find_program(command.program);
  if (!program) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));

  auto state = std::make_unique<Child::State>();
  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;

  const auto wire_input = [&]() -> std::expected<void, std::error_code> {
    switch (command.stdin_mode) {
      case Input::Inherit: return {};
      case Input::Null:
        if (::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0) break;
        return {};
      case Input::Pipe: {
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        in_pipe = std::move(*made);
        if (::posix_spawn_file_actions_adddup2(actions.get(), in_pipe.read.get(), 0) != 0) break;
        return {};
      }
    }
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  };
  const auto wire_output = [&](Output mode, int target, Pipe& pipe) -> std::expected<void, std::error_code> {
    switch (mode) {
      case Output::Inherit: return {};
      case Output::Null:
        if (::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0) != 0) break;
        return {};
      case Output::Pipe: {
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        pipe = std::move(*made);
        if (::posix_spawn_file_actions_adddup2(actions.get(), pipe.write.get(), target) != 0) break;
        return {};
      }
    }
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  };
  if (auto r = wire_input(); !r) return std::unexpected(r.error());
  if (auto r = wire_output(command.stdout_mode, 1, out_pipe); !r) return std::unexpected(r.error());
  if (auto r = wire_output(command.stderr_mode, 2, err_pipe); !r) return std::unexpected(r.error());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever descriptor some other code opened without O_CLOEXEC stays ours.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  // No controlling terminal (git can never stop to prompt on the user's
  // terminal), an empty signal mask and default dispositions.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
  flags |= POSIX_SPAWN_SETSID;
#endif
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setflags(attributes.get(), flags);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  if (auto injected = detail::take_injected_start_failure()) return std::unexpected(*injected);
  pid_t pid = -1;
  ChildEnvironment environment(command.environment);
  const int rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(), environment.get());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  state->pid = pid;
  state->pidfd = Fd(open_pidfd(pid));
  state->stdin_fd = std::move(in_pipe.write);
  state->stdout_fd = std::move(out_pipe.read);
  state->stderr_fd = std::move(err_pipe.read);
  return Child(std::move(state));
}

bool is_running(ProcessId id) {
  // EPERM: it exists, and belongs to someone else.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

std::expected<Finished, std::error_code> capture(const Command& command, std::string_view input) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  auto finished = child->communicate(input);
  child->release();
  return finished;
}

}  // namespace qel::process
