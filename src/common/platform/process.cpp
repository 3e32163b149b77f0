// Only code that is the same on every platform: the Child lifetime, the one
// loop that feeds, reads and waits for a child, its deadline, and the error
// category.  The primitives it stands on are in process_primitives.hpp.
#include "common/platform/process.hpp"

#include <algorithm>

#include "common/platform/process_primitives.hpp"

namespace qel::process {
namespace {

using Clock = std::chrono::steady_clock;

class ProcessCategory : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "qel.process"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::child_status_lost:
        return "this process ignores SIGCHLD (SIG_IGN or SA_NOCLDWAIT), so git's exit status cannot be read; "
               "restore SIGCHLD's default disposition before using the library";
      case Errc::command_line_too_long:
        return "the command line is too long to start git with (Windows takes 32,767 characters); long lists of "
               "names go to git through its standard input";
    }
    return "unknown process error";
  }
};

// The time from now to `until`, in whole milliseconds rounded up, so that a
// wait never ends just before it; zero once it has passed.
std::chrono::milliseconds time_left(Clock::time_point until) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()), std::chrono::milliseconds{0});
}

}  // namespace

const std::error_category& process_category() {
  static const ProcessCategory category;
  return category;
}

std::error_code make_error_code(Errc error) { return {static_cast<int>(error), process_category()}; }

struct Child::State {
  explicit State(detail::OsChild started) : os(std::move(started)) {}

  detail::OsChild os;
  std::optional<Clock::time_point> deadline;  // from the command's time limit
  bool exited = false;                        // exit seen, not yet released
  bool timed_out = false;
  bool released = false;

  std::expected<void, std::error_code> exchange(detail::Traffic& traffic);
};

// Moves bytes while the child runs, and waits for its exit.  Once it has
// exited the pipes get kPipeGrace more: a process it started may hold them.
// The deadline stays in force throughout, as the limit covers what the
// child started too.
std::expected<void, std::error_code> Child::State::exchange(detail::Traffic& traffic) {
  if (auto begun = os.begin(traffic); !begun) return begun;
  std::optional<Clock::time_point> grace_end;
  for (;;) {
    if (exited && !os.streams_open()) return {};  // everything read
    const auto now = Clock::now();
    if (exited && !grace_end) grace_end = now + kPipeGrace;
    if (grace_end && now >= *grace_end) return {};  // the pipes are held by someone else
    if (deadline && now >= *deadline) {
      os.kill_tree();
      timed_out = true;
      deadline.reset();
      continue;
    }

    std::optional<Clock::time_point> wake;  // the nearer of the two, if any
    for (const auto until : {grace_end, deadline}) {
      if (until && (!wake || *until < *wake)) wake = until;
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (wake) timeout = time_left(*wake);
    if (auto injected = detail::take_injected_wait_failure()) return std::unexpected(*injected);
    const auto ready = os.wait(timeout, !exited);
    if (!ready) return std::unexpected(ready.error());

    for (std::size_t i = 0; i < detail::kStreamCount; ++i) {
      if (!ready->streams[i]) continue;
      if (auto moved = os.transfer(static_cast<detail::Stream>(i), traffic); !moved) return moved;
    }
    if (ready->exit) {
      const auto polled = os.poll_exit();
      if (!polled) return std::unexpected(polled.error());
      exited = *polled;
    }
  }
}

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
  if (!state_->exited && !state_->os.poll_exit().value_or(false)) terminate();
  release();
}

ProcessId Child::id() const { return state_->os.id(); }

void Child::terminate() {
  if (!state_ || state_->released) return;
  state_->os.kill_tree();
}

void Child::release() {
  if (!state_ || state_->released) return;
  state_->released = true;
  state_->os.release();
}

std::expected<Finished, std::error_code> Child::communicate(std::string_view input) {
  State& s = *state_;
  Finished finished;
  detail::Traffic traffic{.input = input, .output = &finished.stdout_bytes, .error = &finished.stderr_bytes};
  const auto exchanged = s.exchange(traffic);
  s.os.end(traffic);
  if (!exchanged) {
    // The exit was not seen: end the child, so that release() cannot wait
    // for it without end.
    terminate();
    return std::unexpected(exchanged.error());
  }
  const std::optional<int> code = s.os.exit_code();
  finished.exit_code = code.value_or(-1);
  finished.success = code == 0;
  finished.timed_out = s.timed_out;
  return finished;
}

std::expected<Child, std::error_code> spawn(const Command& command) {
  auto started = detail::OsChild::start(command);
  if (!started) return std::unexpected(started.error());
  auto state = std::make_unique<Child::State>(std::move(*started));
  if (command.time_limit) state->deadline = Clock::now() + *command.time_limit;
  return Child(std::move(state));
}

std::expected<Finished, std::error_code> capture(const Command& command, std::string_view input) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  auto finished = child->communicate(input);
  child->release();
  return finished;
}

}  // namespace qel::process
