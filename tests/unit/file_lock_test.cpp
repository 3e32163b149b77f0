// File locks: exclusive across threads, re-entrant on one, bounded waits, and
// fair to a waiter while the holder takes the lock again and again.
#include "common/platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FileLock, ExclusiveAcrossThreadsReentrantOnOneAndBounded) {
  qel::testing::TempDir temp;
  const auto path = temp.path() / "a.lock";
  auto held = FileLock::acquire(path, 1s);
  ASSERT_TRUE(held) << held.error().message();
  // The same thread gets it again at once.
  EXPECT_TRUE(FileLock::acquire(path, 0ms));

  std::error_code other_error;
  const auto start = Clock::now();
  std::thread([&] {
    auto other = FileLock::acquire(path, 200ms);
    if (!other) other_error = other.error();
  }).join();
  EXPECT_EQ(other_error, std::make_error_code(std::errc::timed_out));
  EXPECT_GE(Clock::now() - start, 200ms);

  // Released with its last FileLock: another thread gets it then.
  held = std::unexpected(std::error_code());
  bool taken = false;
  std::thread([&] { taken = FileLock::acquire(path, 1s).has_value(); }).join();
  EXPECT_TRUE(taken);
}

// A holder that lets go and asks again at once must not keep a waiter out.
TEST(FileLock, WaiterGetsItWhileTheHolderTakesItAgainAndAgain) {
  qel::testing::TempDir temp;
  const auto path = temp.path() / "busy.lock";
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread busy([&] {
    while (!stop) {
      auto lock = FileLock::acquire(path, 10s);
      if (!lock) break;
      ++rounds;
      std::this_thread::sleep_for(20ms);
    }
  });
  while (rounds < 2) std::this_thread::sleep_for(1ms);
  std::error_code error;
  {
    const auto waited = FileLock::acquire(path, 3s);
    if (!waited) error = waited.error();
    stop = true;
  }
  busy.join();
  EXPECT_FALSE(error) << error.message();
}

}  // namespace
}  // namespace qel::platform
