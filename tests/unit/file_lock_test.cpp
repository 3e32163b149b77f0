// File locks between threads (every platform: exclusive or shared, re-entrant
// on one thread, bounded waits, fair to a waiter) and between processes
// (Windows, with a helper program that takes the lock through the library;
// POSIX processes are covered in concurrency_posix_test.cpp).
#include "common/platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/platform/files.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include "support/windows_api.hpp"

#include "common/platform/process.hpp"
#endif

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using qel::testing::TempDir;
using Clock = std::chrono::steady_clock;

TEST(FileLock, AnotherThreadWaitsUntilTheHolderLetsGo) {
  TempDir dir;
  const auto path = dir.path() / "a.lock";
  auto first = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(first) << first.error().message();
  std::optional<FileLock> held(std::move(*first));

  std::atomic<bool> taken{false};
  std::thread other([&] {
    const auto refused = FileLock::acquire(path, 100ms);
    EXPECT_EQ(refused.error(), std::errc::timed_out);
    const auto waited = FileLock::acquire(path, 10s);
    EXPECT_TRUE(waited) << waited.error().message();
    taken = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(taken) << "the lock was taken while held";
  held.reset();
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never removed";
}

TEST(FileLock, TheHoldingThreadGetsItAgainAtOnceUntilItsLastCopyGoes) {
  TempDir dir;
  const auto path = dir.path() / "a.lock";
  auto first = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(first) << first.error().message();
  auto again = FileLock::acquire(dir.path() / "." / "a.lock", 0ms);
  ASSERT_TRUE(again) << again.error().message();
  std::optional<FileLock> first_copy(std::move(*first));
  std::optional<FileLock> second_copy(std::move(*again));
  first_copy.reset();  // one copy goes, the lock stays

  std::thread([&] { EXPECT_EQ(FileLock::acquire(path, 0ms).error(), std::errc::timed_out); }).join();
  second_copy.reset();
  std::thread([&] { EXPECT_TRUE(FileLock::acquire(path, 0ms)); }).join();
}

TEST(FileLock, UpdatesUnderTheLockAreNeverLost) {
  TempDir dir;
  const auto path = dir.path() / "count.lock";
  const auto counter = dir.path() / "count";
  ASSERT_TRUE(write_file(counter, "0"));
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        const auto lock = FileLock::acquire(path, 10s);
        const auto value = read_file(counter);
        if (!lock || !value || !write_file(counter, std::to_string(std::stoi(*value) + 1))) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_file(counter).value_or(""), std::to_string(kThreads * kEach));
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

// Shared holders hold it together; an exclusive request waits for all of
// them, and a shared one for an exclusive holder.
TEST(FileLock, SharedHoldersHoldItTogetherAndKeepOutAnExclusiveOne) {
  TempDir dir;
  const auto path = dir.path() / "store.lock";
  auto first = FileLock::acquire_shared(path, 0ms);
  ASSERT_TRUE(first) << first.error().message();
  std::optional<FileLock> held(std::move(*first));

  std::optional<FileLock> second;
  std::thread([&] {
    auto shared = FileLock::acquire_shared(path, 0ms);
    EXPECT_TRUE(shared) << shared.error().message();
    if (shared) second.emplace(std::move(*shared));
  }).join();
  std::thread([&] { EXPECT_EQ(FileLock::acquire(path, 100ms).error(), std::errc::timed_out); }).join();
  // The other thread's shared lock outlives its thread: still held.
  held.reset();
  std::thread([&] { EXPECT_EQ(FileLock::acquire(path, 100ms).error(), std::errc::timed_out); }).join();
  second.reset();

  auto exclusive = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(exclusive) << exclusive.error().message();
  std::thread([&] { EXPECT_EQ(FileLock::acquire_shared(path, 100ms).error(), std::errc::timed_out); }).join();
}

// A thread gets what it holds: an exclusive lock for a shared request, the
// shared one again; never an exclusive one it would wait for itself.
TEST(FileLock, TheHoldingThreadGetsWhatItHoldsAndNeverWaitsForItself) {
  TempDir dir;
  const auto path = dir.path() / "store.lock";
  {
    const auto exclusive = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(exclusive) << exclusive.error().message();
    const auto shared = FileLock::acquire_shared(path, 0ms);
    EXPECT_TRUE(shared) << shared.error().message();
    std::thread([&] { EXPECT_EQ(FileLock::acquire_shared(path, 0ms).error(), std::errc::timed_out); }).join();
  }
  const auto shared = FileLock::acquire_shared(path, 0ms);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(FileLock::acquire_shared(path, 0ms));
  const auto start = Clock::now();
  EXPECT_EQ(FileLock::acquire(path, 5s).error(), std::errc::resource_deadlock_would_occur);
  EXPECT_LT(Clock::now() - start, 4s) << "it waited for itself";
}

TEST(FileLock, MissingDirectoryIsTheOsError) {
  TempDir dir;
  const auto lock = FileLock::acquire(dir.path() / "missing" / "a.lock", 0ms);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error(), std::errc::timed_out);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

#ifdef _WIN32
// The helper (tests/windows/lock_holder.cpp, built next to this test) takes
// the lock through the library, creates "<lock>.held", and keeps the lock
// for the time it is given or until it is killed.
std::filesystem::path lock_holder() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path() / L"qel_lock_holder.exe";
}

// Starts the helper and waits until it holds the lock.
process::Child start_holder(const std::filesystem::path& lock, std::string_view milliseconds) {
  auto child = process::spawn({.program = path_text(lock_holder()),
                               .args = {path_text(lock), std::string(milliseconds)},
                               .stdout_mode = process::Output::Null,
                               .stderr_mode = process::Output::Null});
  if (!child) throw std::system_error(child.error(), "cannot start the lock holder");
  auto held = lock;
  held += L".held";
  for (const auto give_up = Clock::now() + 20s; !std::filesystem::exists(held) && Clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
  }
  if (!std::filesystem::exists(held)) throw std::runtime_error("the lock holder never took the lock");
  return std::move(*child);
}

TEST(FileLockWindows, AnotherProcessHoldsTheLockUntilItLetsGo) {
  TempDir dir;
  const auto path = dir.path() / "a.lock";
  auto holder = start_holder(path, "1500");
  EXPECT_EQ(FileLock::acquire(path, 200ms).error(), std::errc::timed_out);
  const auto start = Clock::now();
  const auto waited = FileLock::acquire(path, 20s);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_GT(Clock::now() - start, 200ms);
  const auto finished = holder.communicate();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exit_code, 0) << "the holder could not take or keep the lock";
}

TEST(FileLockWindows, AKilledHolderLeavesNoLockBehind) {
  TempDir dir;
  const auto path = dir.path() / "a.lock";
  auto holder = start_holder(path, "60000");
  EXPECT_EQ(FileLock::acquire(path, 200ms).error(), std::errc::timed_out);
  holder.terminate();
  (void)holder.communicate();
  const auto taken = FileLock::acquire(path, 5s);
  EXPECT_TRUE(taken) << taken.error().message();
}
#endif

}  // namespace
}  // namespace qel::platform
