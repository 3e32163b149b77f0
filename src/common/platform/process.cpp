// What the process layer does the same on every platform: its error
// category, and the seams through which tests make a wait or a start fail.
#include "common/platform/process.hpp"

#include <atomic>
#include <mutex>

namespace qel::process {
namespace {

class ProcessCategory : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "qel.process"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::child_status_lost:
        return "this process ignores SIGCHLD (SIG_IGN or SA_NOCLDWAIT), so git's exit status cannot be read; "
               "restore SIGCHLD's default disposition before using the library";
    }
    return "unknown process error";
  }
};

std::atomic<bool> wait_failure_armed{false};
std::mutex wait_failure_mutex;
std::error_code wait_failure;

std::atomic<int> start_failures_left{0};
std::mutex start_failure_mutex;
std::error_code start_failure;

}  // namespace

const std::error_category& process_category() {
  static const ProcessCategory category;
  return category;
}

std::error_code make_error_code(Errc error) { return {static_cast<int>(error), process_category()}; }

void testing::fail_next_wait(std::error_code error) {
  std::lock_guard lock(wait_failure_mutex);
  wait_failure = error;
  wait_failure_armed.store(true);
}

std::optional<std::error_code> detail::take_injected_wait_failure() {
  // One relaxed load on the path every run takes; the lock only when armed.
  if (!wait_failure_armed.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(wait_failure_mutex);
  if (!wait_failure_armed.exchange(false)) return std::nullopt;
  return wait_failure;
}

void testing::fail_next_starts(std::error_code error, int count) {
  std::lock_guard lock(start_failure_mutex);
  start_failure = error;
  start_failures_left.store(count);
}

std::optional<std::error_code> detail::take_injected_start_failure() {
  if (start_failures_left.load(std::memory_order_relaxed) <= 0) return std::nullopt;
  std::lock_guard lock(start_failure_mutex);
  if (start_failures_left.load() <= 0) return std::nullopt;
  start_failures_left.fetch_sub(1);
  return start_failure;
}

}  // namespace qel::process
