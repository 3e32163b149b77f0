/*
 * Polls the file system every 5 ms against a steady clock, so that a change of the system time
 * cannot stretch or shorten the wait.
 */
#include "support/wait_for_path.hpp"

#include <system_error>
#include <thread>

namespace qel::testing {

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds bound) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + bound;
  std::error_code error;
  // The path is looked up before the clock, so a bound of zero still checks once.
  while (!std::filesystem::exists(path, error)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace qel::testing
