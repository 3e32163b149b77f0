/*
 * Turns an agent id into a held file lock, or into an error that separates a bad id, a lock still
 * busy after the wait, and a lock file that cannot be used.
 */
#include "common/tracked/agent_lock.hpp"

#include <string>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/tracked/worktree.hpp"

namespace qel {

using detail::agent_lock_path;
using detail::lock_file_error;

AgentLock::AgentLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
AgentLock::AgentLock(AgentLock&&) noexcept = default;
AgentLock& AgentLock::operator=(AgentLock&&) noexcept = default;
AgentLock::~AgentLock() = default;

std::expected<AgentLock, TrackedError> lock_agent(std::string_view id, std::chrono::milliseconds wait) {
  // The id names the lock file: nothing is built from it before it is known
  // to be a plain name.
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  auto lock = platform::FileLock::acquire(agent_lock_path(id), wait);
  // The file lock moves into the shared Held, so it lasts as long as some owner keeps that object,
  // not just until this function returns.
  if (lock) return AgentLock(std::make_shared<AgentLock::Held>(std::move(*lock)));
  // Only a wait that ran out means busy; any other error concerns the lock file itself and is
  // reported with its path.
  if (lock.error() == std::errc::timed_out) return std::unexpected(TrackedError::busy(std::string(id)));
  return std::unexpected(lock_file_error(agent_lock_path(id), lock.error()));
}

TrackedError detail::lock_file_error(const std::filesystem::path& file, std::error_code error) {
  // The hint names the parent folder: for "/x/locks/a" it points at "/x/locks".
  return TrackedError::io(
      error, "cannot open the lock file " + git_path_text(file),
      fmt::format("the folder {} must be a directory this user can write", git_path_text(file.parent_path())));
}

}  // namespace qel
