// Waiting for a file lock, and handing it out again to the thread that
// holds it.
#include "common/platform/file_lock.hpp"

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace qel::platform {

// One lock, taken by one thread: the FileLocks handed out for it share it.
struct FileLock::Held {
  std::uint64_t thread = 0;  // this_thread_token() of the thread that took it
  std::filesystem::path::string_type key;
  detail::LockFileHandle file;
  bool shared = false;
  ~Held();
};

namespace {

// The locks each thread holds, by thread and path.  A second descriptor of
// the same file would wait for the first one, so a thread that asks again
// must get the lock it has.  One table for the process rather than a
// thread-local one: a lock may be let go on another thread than the one
// that took it, and on mingw-w64 a thread-local with a destructor is
// destroyed after its storage is freed.  Never destroyed, so that a lock
// let go during the process's exit still finds it.
struct HeldKey {
  std::uint64_t thread;
  std::filesystem::path::string_type path;
  auto operator<=>(const HeldKey&) const = default;
};
struct HeldTable {
  std::mutex mutex;
  std::map<HeldKey, std::weak_ptr<FileLock::Held>> locks;
};
// A number for this thread that no other thread of the process ever gets
// (thread ids are reused once a thread ends, and a lock may outlive the
// thread that took it).  A plain integer, so it has no destructor.
std::uint64_t this_thread_token() {
  static std::atomic<std::uint64_t> last{0};
  thread_local std::uint64_t token = 0;
  if (token == 0) token = ++last;
  return token;
}

HeldTable& held_table() {
  static auto* const table = new HeldTable;
  return *table;
}

// Takes `file`'s lock, trying until `give_up`.  Short pauses first, so that a
// lock held for a moment costs little; then at most 50 ms, so that a long
// wait does not keep the CPU busy.
std::expected<void, std::error_code> take_before(detail::LockFile& file, std::chrono::steady_clock::time_point give_up,
                                                bool shared = false) {
  using Clock = std::chrono::steady_clock;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto taken = detail::try_lock(file, shared);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return {};
    const auto now = Clock::now();
    if (now >= give_up) return std::unexpected(std::make_error_code(std::errc::timed_out));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

FileLock::Held::~Held() {
  HeldTable& table = held_table();
  const std::scoped_lock lock(table.mutex);
  // The entry may already be a newer lock's that its thread took since.
  if (const auto found = table.locks.find({thread, key}); found != table.locks.end() && found->second.expired()) {
    table.locks.erase(found);
  }
}

FileLock::FileLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

std::vector<std::filesystem::path> FileLock::held_by_this_thread() {
  std::vector<std::filesystem::path> held;
  HeldTable& table = held_table();
  const std::scoped_lock lock(table.mutex);
  for (const auto& [key, entry] : table.locks) {
    if (key.thread == this_thread_token() && !entry.expired()) held.emplace_back(key.path);
  }
  return held;
}

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
  return take(path, wait, /*shared=*/false);
}

std::expected<FileLock, std::error_code> FileLock::acquire_shared(const std::filesystem::path& path,
                                                                  std::chrono::milliseconds wait) {
  return take(path, wait, /*shared=*/true);
}

std::expected<FileLock, std::error_code> FileLock::take(const std::filesystem::path& path,
                                                        std::chrono::milliseconds wait, bool shared) {
  const auto key = path.lexically_normal().native();
  std::shared_ptr<Held> had;
  {
    HeldTable& table = held_table();
    const std::scoped_lock lock(table.mutex);
    if (const auto found = table.locks.find({this_thread_token(), key}); found != table.locks.end()) {
      had = found->second.lock();
    }
  }
  // Outside the table's mutex: should `had` be the last of its lock here,
  // its destructor takes that mutex.
  if (had) {
    if (had->shared && !shared) return std::unexpected(std::make_error_code(std::errc::resource_deadlock_would_occur));
    return FileLock(std::move(had));
  }

  // Waiters queue on a second lock first: a holder that lets go and asks
  // again at once must pass the queue like everyone else, or a busy holder
  // could keep the lock from a waiter for ever.
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + wait;
  auto queue_path = path;
  queue_path += ".queue";
  auto queue = detail::open_lock_file(queue_path);
  if (!queue) return std::unexpected(queue.error());
  if (auto queued = take_before(**queue, give_up); !queued) return std::unexpected(queued.error());
  auto file = detail::open_lock_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto taken = take_before(**file, give_up, shared); !taken) return std::unexpected(taken.error());
  queue->reset();  // the next waiter may queue now
  auto held = std::make_shared<Held>();
  held->thread = this_thread_token();
  held->key = key;
  held->file = std::move(*file);
  held->shared = shared;
  HeldTable& table = held_table();
  const std::scoped_lock lock(table.mutex);
  table.locks[{held->thread, key}] = held;
  return FileLock(std::move(held));
}

}  // namespace qel::platform
