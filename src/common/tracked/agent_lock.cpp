#include "common/tracked/agent_lock.hpp"

#include <string>

#include "common/owlery/layout.hpp"
#include "common/tracked/worktree.hpp"

namespace qel {

std::expected<platform::FileLock, TrackedError> lock_agent(std::string_view id, std::chrono::milliseconds wait) {
  // The id names the lock file: nothing is built from it before it is known
  // to be a plain name.
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  auto lock = platform::FileLock::acquire(agent_lock_path(id), wait);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) return std::unexpected(TrackedError::busy(std::string(id)));
  return std::unexpected(TrackedError::io(lock.error()));
}

}  // namespace qel
