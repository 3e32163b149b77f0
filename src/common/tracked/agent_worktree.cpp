/*
 * Looks up an agent's worktree under the resolved home and turns a malformed, clashing or unknown
 * id into an error. The strict lookup checks the id, then existence, then the link, and returns
 * the first failure.
 */
#include "common/tracked/agent_worktree.hpp"

#include "common/owlery/home_lookup.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked/worktree_link.hpp"
#include "qel/history.hpp"
#include "qel/home.hpp"

namespace qel {


std::optional<std::filesystem::path> existing_agent_worktree(std::string_view id) {
  // Checked before the id becomes a path component: text such as "../x" must not be joined under
  // the agents directory.
  if (!is_valid_id(id)) return std::nullopt;
  const auto worktree = tracked_dir_in(resolved_home_dir()) / "agents" / platform::path_from_text(id);
  // In a linked worktree `.git` is a file, not a directory, so only its existence is asked.
  if (!platform::exists_following_links(worktree / ".git")) return std::nullopt;
  return worktree;
}

std::expected<void, TrackedError> detail::check_agent_id(std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  // Without a store there is no agent to clash with, and check_id_case
  // would make the home's directories.
  if (!platform::exists_following_links(store_as_found())) return {};
  return check_id_case(id);
}

std::expected<std::filesystem::path, TrackedError> detail::agent_worktree_or_error(std::string_view id) {
  if (auto checked = check_agent_id(id); !checked) return std::unexpected(checked.error());
  auto worktree = existing_agent_worktree(id);
  if (!worktree) return std::unexpected(TrackedError::no_such_agent(std::string(id)));
  if (auto linked = check_worktree_link(id); !linked) return std::unexpected(linked.error());
  return std::move(*worktree);
}

}  // namespace qel
