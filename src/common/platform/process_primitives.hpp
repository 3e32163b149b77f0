#pragma once
// Internal to the process layer: the primitives each platform file gives
// (process_posix.cpp, process_windows.cpp), on which process.cpp builds the
// one read/wait loop, the deadline and the Child lifetime.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/platform/process.hpp"

namespace qel::process::detail {

// A child's standard streams, in the order of their numbers.
enum class Stream : std::size_t { Input, Output, Error };
inline constexpr std::size_t kStreamCount = 3;

// What one wait saw.  `streams`: those that can move bytes now.  `exit`: the
// child may have exited (poll_exit tells for sure).
struct Ready {
  std::array<bool, kStreamCount> streams{};
  bool exit = false;
};

// The bytes of one exchange with a child: what is left to write to its
// input, and where what it writes goes.
struct Traffic {
  std::string_view input;
  std::string* output = nullptr;
  std::string* error = nullptr;

  // Where bytes read from `stream` go; none for the input.
  [[nodiscard]] std::string* sink(Stream stream) const {
    if (stream == Stream::Input) return nullptr;
    return stream == Stream::Output ? output : error;
  }
};

// One started child as the operating system holds it: the process (POSIX:
// its id and pidfd; Windows: its handle and job) and our ends of its pipes.
// Used from one thread, except kill_tree(), which may run on another up to
// release().
class OsChild {
 public:
  // start creates the pipes the command asks for, finds the program on the
  // search path, builds the environment and starts the child with exactly
  // its three standard streams.
  [[nodiscard]] static std::expected<OsChild, std::error_code> start(const Command& command);

  [[nodiscard]] ProcessId id() const;

  // begin readies the pipes for one exchange (POSIX: non-blocking ends;
  // Windows: the first overlapped reads and write).  An input pipe with
  // nothing to write is closed at once.
  [[nodiscard]] std::expected<void, std::error_code> begin(Traffic& traffic);
  // True while any of our pipe ends is open.
  [[nodiscard]] bool streams_open() const;
  // wait blocks until a stream can move bytes, or, with `watch_exit`, the
  // child may have exited, or `timeout` (none: no limit) has passed.  May
  // come back early with nothing ready.
  [[nodiscard]] std::expected<Ready, std::error_code> wait(std::optional<std::chrono::milliseconds> timeout,
                                                           bool watch_exit);
  // transfer moves what is ready on one stream: writes input (errors close
  // the pipe, never SIGPIPE), appends output, closes a pipe at its end.
  [[nodiscard]] std::expected<void, std::error_code> transfer(Stream stream, Traffic& traffic);
  // end finishes the exchange: what is still in flight is cancelled (bytes
  // that arrived meanwhile are kept) and our pipe ends are closed.
  void end(Traffic& traffic);

  // poll_exit tells, without waiting, whether the child has exited; its
  // status is kept and the process is not released.
  [[nodiscard]] std::expected<bool, std::error_code> poll_exit();
  // After poll_exit gave true: the exit status, or none when a signal ended
  // the child.
  [[nodiscard]] std::optional<int> exit_code() const;

  // kill_tree ends the child and what it started (POSIX: SIGKILL through the
  // pidfd, then to its process group; Windows: its job).  Errors are ignored.
  void kill_tree();
  // release frees the exited child (POSIX: reaps it; Windows: closes its
  // handles, the job without ending what is left in it) and our pipe ends.
  void release();

  // What the platform keeps; each platform file defines it and how it goes.
  struct Handles;
  struct Drop {
    void operator()(Handles* handles) const;
  };

 private:
  explicit OsChild(std::unique_ptr<Handles, Drop> handles) : handles_(std::move(handles)) {}
  std::unique_ptr<Handles, Drop> handles_;
};

// The failure process::testing::fail_next_wait asked for, once.
[[nodiscard]] std::optional<std::error_code> take_injected_wait_failure();
// One of the failures process::testing::fail_next_starts asked for.
[[nodiscard]] std::optional<std::error_code> take_injected_start_failure();

}  // namespace qel::process::detail
