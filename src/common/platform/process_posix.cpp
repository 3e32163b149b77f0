// Only POSIX process primitives: posix_spawn, pipe2, poll, waitid, pidfds.
// The one loop that uses them is in process.cpp.
#include "common/platform/process_primitives.hpp"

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
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace qel::process::detail {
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

// One posix_spawn object (file actions or attributes), destroyed with its
// owner; ok() is false when it could not be initialised.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  T object_{};
  bool ok_ = false;
};
using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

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

// The pipes of one start, one for each stream the command pipes.  They live
// until the child is started; the child's ends then close with them, ours
// move into the handles.
struct ChildPipes {
  Pipe input;
  Pipe output;
  Pipe error;
};

// The pipes: one for each of the child's streams the command asks to pipe.
std::expected<ChildPipes, std::error_code> make_child_pipes(const Command& command) {
  ChildPipes pipes;
  const auto make_if = [](bool wanted, Pipe& pipe) -> std::expected<void, std::error_code> {
    if (!wanted) return {};
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    pipe = std::move(*made);
    return {};
  };
  if (auto r = make_if(command.stdin_mode == Input::Pipe, pipes.input); !r) return std::unexpected(r.error());
  if (auto r = make_if(command.stdout_mode == Output::Pipe, pipes.output); !r) return std::unexpected(r.error());
  if (auto r = make_if(command.stderr_mode == Output::Pipe, pipes.error); !r) return std::unexpected(r.error());
  return pipes;
}

// Adds what gives the child's descriptor `target` its stream: nothing for
// ours (inherited), the null device opened with `null_flags`, or the child's
// end of its pipe.  False when posix_spawn could not record it.
template <typename Mode>
bool add_stream(SpawnActions& actions, Mode mode, int target, int null_flags, const Fd& child_end) {
  switch (mode) {
    case Mode::Inherit: return true;
    case Mode::Null:
      return ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", null_flags, 0) == 0;
    case Mode::Pipe: return ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target) == 0;
  }
  return false;
}

// The handles to inherit: the child gets exactly its three standard streams.
std::expected<void, std::error_code> inherit_standard_streams(const Command& command, const ChildPipes& pipes,
                                                              SpawnActions& actions) {
  if (!add_stream(actions, command.stdin_mode, 0, O_RDONLY, pipes.input.read) ||
      !add_stream(actions, command.stdout_mode, 1, O_WRONLY, pipes.output.write) ||
      !add_stream(actions, command.stderr_mode, 2, O_WRONLY, pipes.error.write)) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever descriptor some other code opened without O_CLOEXEC stays ours.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
  return {};
}

// No controlling terminal (git can never stop to prompt on the user's
// terminal), an empty signal mask and default dispositions.
void detach_from_terminal_and_signals(SpawnAttributes& attributes) {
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
}

// The spawn: starts `program` with the command's arguments (the program's
// name as given comes first) and `environment`; gives the child's id.
std::expected<pid_t, std::error_code> spawn_child(const std::string& program, const Command& command, SpawnActions& actions,
                                            SpawnAttributes& attributes, char** environment) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  if (auto injected = take_injected_start_failure()) return std::unexpected(*injected);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environment);
  // E2BIG is said as what it is: git is there, the arguments are too long.
  if (rc == E2BIG) return std::unexpected(make_error_code(Errc::command_line_too_long));
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

}  // namespace

struct OsChild::Handles {
  pid_t pid = -1;
  Fd pidfd;                            // closed on kernels without pidfds
  std::array<Fd, kStreamCount> pipes;  // our ends: the child's input, output, error
  siginfo_t exit_info{};

  Fd& pipe(Stream stream) { return pipes[static_cast<std::size_t>(stream)]; }
};

void OsChild::Drop::operator()(Handles* handles) const { delete handles; }

namespace {

// The hand-off: the started child's id, a pidfd on it, and our pipe ends.
std::unique_ptr<OsChild::Handles, OsChild::Drop> hand_off(pid_t pid, ChildPipes& pipes) {
  std::unique_ptr<OsChild::Handles, OsChild::Drop> handles(new OsChild::Handles);
  handles->pid = pid;
  handles->pidfd = Fd(open_pidfd(pid));
  handles->pipe(Stream::Input) = std::move(pipes.input.write);
  handles->pipe(Stream::Output) = std::move(pipes.output.read);
  handles->pipe(Stream::Error) = std::move(pipes.error.read);
  return handles;
}

}  // namespace

std::expected<OsChild, std::error_code> OsChild::start(const Command& command) {
  // Without the exit status no run can be judged: say why at once.
  if (children_reaped_by_the_os()) return std::unexpected(make_error_code(Errc::child_status_lost));
  const auto program = find_program(command.program);
  if (!program) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));

  auto pipes = make_child_pipes(command);
  if (!pipes) return std::unexpected(pipes.error());
  if (auto r = inherit_standard_streams(command, *pipes, actions); !r) return std::unexpected(r.error());
  detach_from_terminal_and_signals(attributes);
  ChildEnvironment environment(command.environment);
  const auto pid = spawn_child(*program, command, actions, attributes, environment.get());
  if (!pid) return std::unexpected(pid.error());
  return OsChild(hand_off(*pid, *pipes));
}

ProcessId OsChild::id() const { return static_cast<ProcessId>(handles_->pid); }

std::expected<void, std::error_code> OsChild::begin(Traffic& traffic) {
  if (traffic.input.empty()) handles_->pipe(Stream::Input).reset();
  for (const Fd& fd : handles_->pipes) {
    if (fd.open()) set_nonblocking(fd.get());
  }
  return {};
}

bool OsChild::streams_open() const {
  return std::ranges::any_of(handles_->pipes, [](const Fd& fd) { return fd.open(); });
}

std::expected<Ready, std::error_code> OsChild::wait(std::optional<std::chrono::milliseconds> timeout, bool watch_exit) {
  Handles& h = *handles_;
  int timeout_ms = timeout ? static_cast<int>(std::min<std::int64_t>(timeout->count(), INT_MAX)) : -1;
  // Without a pidfd the exit cannot be waited for: look now and then.
  const bool look_now_and_then = watch_exit && !h.pidfd.open();
  if (look_now_and_then && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;

  std::array<pollfd, kStreamCount + 1> fds{};
  std::array<int, kStreamCount> slots{};
  nfds_t count = 0;
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    slots[i] = -1;
    if (!h.pipes[i].open()) continue;
    const short events = static_cast<Stream>(i) == Stream::Input ? POLLOUT : POLLIN;
    slots[i] = static_cast<int>(count);
    fds[count++] = pollfd{h.pipes[i].get(), events, 0};
  }
  const nfds_t pid_slot = count;
  if (watch_exit && h.pidfd.open()) fds[count++] = pollfd{h.pidfd.get(), POLLIN, 0};

  Ready ready;
  if (::poll(fds.data(), count, timeout_ms) < 0) {
    if (errno == EINTR) return ready;  // nothing ready; the caller waits again
    return std::unexpected(last_error());
  }
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    ready.streams[i] = slots[i] >= 0 && fds[static_cast<std::size_t>(slots[i])].revents != 0;
  }
  ready.exit = look_now_and_then || (pid_slot < count && fds[pid_slot].revents != 0);
  return ready;
}

std::expected<void, std::error_code> OsChild::transfer(Stream stream, Traffic& traffic) {
  Fd& fd = handles_->pipe(stream);
  if (stream == Stream::Input) {
    SigpipeBlock sigpipe_block;
    const ssize_t n = ::write(fd.get(), traffic.input.data(), traffic.input.size());
    if (n >= 0) {
      traffic.input.remove_prefix(static_cast<std::size_t>(n));
      if (traffic.input.empty()) fd.reset();  // end of input
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      fd.reset();  // EPIPE and friends: the child gets a short input
    }
    return {};
  }
  std::string& sink = *traffic.sink(stream);
  std::array<char, 65536> buffer;  // filled by read() before use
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
}

void OsChild::end(Traffic& /*traffic*/) {
  for (Fd& fd : handles_->pipes) fd.reset();
}

std::expected<bool, std::error_code> OsChild::poll_exit() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(handles_->pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (info.si_pid == 0) return false;
  handles_->exit_info = info;
  return true;
}

std::optional<int> OsChild::exit_code() const {
  if (handles_->exit_info.si_code != CLD_EXITED) return std::nullopt;
  return handles_->exit_info.si_status;
}

void OsChild::kill_tree() {
  const Handles& h = *handles_;
  // Through the pidfd the process itself, whoever else waits for children;
  // then its group, which holds what it started (remote helpers, ssh).  The
  // group id is the child's own process id, and cannot be reused while the
  // child is not reaped; when a host reaped it already, the group is left
  // alone.
  const Sent sent = h.pidfd.open() ? signal_through_pidfd(h.pidfd.get(), SIGKILL) : Sent::NotSupported;
  if (sent == Sent::AlreadyReaped) return;
  if (sent == Sent::NotSupported) ::kill(h.pid, SIGKILL);
  ::kill(-h.pid, SIGKILL);
}

void OsChild::release() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(handles_->pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  handles_->pidfd.reset();
  for (Fd& fd : handles_->pipes) fd.reset();
}

}  // namespace qel::process::detail

namespace qel::process {

bool is_running(ProcessId id) {
  // EPERM: it exists, and belongs to someone else.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

}  // namespace qel::process
