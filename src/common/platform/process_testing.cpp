// The seams through which tests make a wait or a start of a child fail.
#include "common/platform/process_testing.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "common/platform/process_primitives.hpp"

namespace qel::process {
namespace {

std::atomic<bool> wait_failure_armed{false};
std::mutex wait_failure_mutex;
std::error_code wait_failure;

std::atomic<int> start_failures_left{0};
std::mutex start_failure_mutex;
std::error_code start_failure;

}  // namespace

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
