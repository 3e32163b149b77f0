// A second process for the Windows file lock tests: takes the lock on the
// file named by its first argument through the library, creates
// "<file>.held" to say so, and keeps the lock for the milliseconds of its
// second argument.  Exit codes: 0 done, 2 usage, 3 no lock, 4 no marker.
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <thread>

#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path path(argv[1]);
  const auto lock = qel::platform::FileLock::acquire(path, std::chrono::seconds(10));
  if (!lock) return 3;
  auto marker = path;
  marker += L".held";
  if (!qel::platform::write_file(marker, "")) return 4;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::wcstoul(argv[2], nullptr, 10)));
  return 0;
}
