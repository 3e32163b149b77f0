#pragma once
// The agent's lock (public: qel/agent_lock.hpp) on a platform file lock.

#include "common/platform/file_lock.hpp"
#include "common/tracked/error.hpp"
#include "qel/agent_lock.hpp"

struct qel::AgentLock::Held {
  platform::FileLock lock;
};

namespace qel::detail {

// lock_file_error: a lock file that could not be opened or locked, as Io
// naming the file and the folder that must be writable.
[[nodiscard]] TrackedError lock_file_error(const std::filesystem::path& file, std::error_code error);

}  // namespace qel::detail
