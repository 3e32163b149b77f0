// Waiting for a file lock, and handing it out again to the thread that
// holds it.
#include "common/platform/file_lock.hpp"

#include <algorithm>
#include <map>
#include <thread>

namespace qel::platform {

// One lock taken by this thread: the FileLocks handed out for it share it.
struct FileLock::Held {
  std::filesystem::path::string_type key;
  detail::LockFileHandle file;
  bool shared = false;
  ~Held();
};

namespace {

// The locks this thread holds, by path.  A second descriptor of the same file
// would wait for the first one, so a thread that asks again must get the
// lock it has.  The map lives only while the thread holds a lock, behind a
// plain pointer: a thread-local with a destructor is destroyed after its
// storage is freed on mingw-w64 (emulated TLS), which corrupts the heap when
// a thread that once took a lock ends.
using HeldMap = std::map<std::filesystem::path::string_type, std::weak_ptr<FileLock::Held>>;
thread_local HeldMap* held_here = nullptr;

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
  if (held_here == nullptr) return;
  held_here->erase(key);
  if (held_here->empty()) {
    delete held_here;
    held_here = nullptr;
  }
}

FileLock::FileLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

std::vector<std::filesystem::path> FileLock::held_by_this_thread() {
  std::vector<std::filesystem::path> held;
  if (held_here == nullptr) return held;
  for (const auto& [key, lock] : *held_here) {
    if (!lock.expired()) held.emplace_back(key);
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
  if (held_here != nullptr) {
    if (const auto found = held_here->find(key); found != held_here->end()) {
      if (auto held = found->second.lock()) {
        if (held->shared && !shared) {
          return std::unexpected(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        return FileLock(std::move(held));
      }
    }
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
  held->key = key;
  held->file = std::move(*file);
  held->shared = shared;
  if (held_here == nullptr) held_here = new HeldMap;
  (*held_here)[key] = held;
  return FileLock(std::move(held));
}

}  // namespace qel::platform
