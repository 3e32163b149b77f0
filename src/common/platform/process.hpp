#pragma once
// The platform layer for child processes.  process.cpp holds what every
// platform does alike: the Child lifetime, the one loop that feeds and reads
// a child and waits for it, and the time limit.  process_posix.cpp gives its
// primitives with posix_spawn, pipe2(O_CLOEXEC), poll and waitid(WNOWAIT);
// process_windows.cpp with CreateProcessW, an explicit inherited-handle
// list, a job object per child, overlapped named pipes and process handles.
//
// A child is started with exactly its own three standard streams.  Waiting
// collects the exit status without releasing the process (POSIX: the zombie
// stays; Windows: the handle stays open), so its id cannot be reused until
// release() or destruction: terminate() from another thread is then safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::process {

using ProcessId = std::uint32_t;

enum class Input { Null, Inherit, Pipe };
enum class Output { Null, Inherit, Pipe };

struct Command {
  std::string program;             // looked up on the search path
  std::vector<std::string> args;   // after the program name
  Input stdin_mode = Input::Null;
  Output stdout_mode = Output::Pipe;
  Output stderr_mode = Output::Pipe;
  // Variables set for the child on top of our environment (name, value;
  // an empty value is set empty, not removed).
  std::vector<std::pair<std::string, std::string>> environment = {};
  // When set, communicate() ends the child and everything it started once
  // this long has passed since the start, and says so in Finished::timed_out.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

struct Finished {
  bool success = false;   // exited normally with status 0
  int exit_code = -1;     // exit status, or -1 when ended by a signal
  bool timed_out = false; // the time limit ran out and the child was ended
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// How long to keep reading output pipes after the child itself has exited.
// Bounds the wait when a process the child started still holds the pipes.
inline constexpr std::chrono::milliseconds kPipeGrace{250};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child that is still running, then releases it.
  ~Child();

  [[nodiscard]] ProcessId id() const;

  // terminate ends the child and every process it started that has not left
  // its group: POSIX sends SIGKILL through the child's pidfd and then to its
  // process group (the child leads a session of its own); Windows terminates
  // the job object the child was started in.  Safe to call from another
  // thread while communicate() runs, up to release().  Errors are ignored.
  void terminate();

  // communicate writes `input` to a piped standard input and closes it (write
  // errors ignored, never SIGPIPE), reads the piped outputs to their ends,
  // and waits for the child to exit, all at once so that nothing can
  // deadlock.  Once the child has exited, the pipes are read for at most
  // kPipeGrace more.  At the command's time limit the child is terminated
  // and the pipes are read on as above.  When waiting fails the child is
  // terminated too, so that release() cannot wait without end.  The child
  // is not released.
  [[nodiscard]] std::expected<Finished, std::error_code> communicate(std::string_view input = {});

  // release frees the exited child's process-table entry or handle.  After
  // this its id may be reused.  What the child started and left running is
  // left alone (Windows: its job is closed without killing them).
  void release();

  struct State;

 private:
  friend std::expected<Child, std::error_code> spawn(const Command& command);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// spawn starts a command.  The child gets no controlling terminal or console
// window (POSIX: a session of its own; Windows: CREATE_NO_WINDOW), the
// parent's environment and working directory, and default signal handling.
// Windows: the child starts in a job object of its own, which the processes
// it starts join; should this process die first, closing the job ends them.
// A bare program name is looked up in the absolute PATH entries only, never
// in the current directory.  POSIX: Errc::child_status_lost when this
// process ignores SIGCHLD.
[[nodiscard]] std::expected<Child, std::error_code> spawn(const Command& command);

// current_process_id gives the id of the running process (getpid on POSIX,
// GetCurrentProcessId on Windows).
[[nodiscard]] ProcessId current_process_id();

// is_running tells whether a process with this id exists now (POSIX:
// kill(id, 0); Windows: OpenProcess and its exit state).  An id may have been
// reused by another process since: callers treat "running" as "keep".
[[nodiscard]] bool is_running(ProcessId id);

// The errors of this layer that are not the OS's own.
enum class Errc {
  // POSIX: this process ignores SIGCHLD (SIG_IGN or SA_NOCLDWAIT), so the
  // OS reaps children at once and their exit status cannot be read.
  child_status_lost = 1,
  // The arguments make a command line longer than the 32,767 characters
  // CreateProcessW accepts (Windows, where it is refused before the start
  // rather than cut), or more than the OS takes (POSIX: E2BIG).
  command_line_too_long = 2,
};
// The longest command line CreateProcessW takes, in UTF-16 units, its
// terminating NUL included.
inline constexpr std::size_t kWindowsCommandLineLimit = 32'767;
[[nodiscard]] const std::error_category& process_category();
[[nodiscard]] std::error_code make_error_code(Errc error);

// capture runs a command to its end, or to its time limit, and releases it.
[[nodiscard]] std::expected<Finished, std::error_code> capture(const Command& command,
                                                               std::string_view input = {});

}  // namespace qel::process

template <>
struct std::is_error_code_enum<qel::process::Errc> : std::true_type {};
