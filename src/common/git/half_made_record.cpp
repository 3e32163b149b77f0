#include "common/git/half_made_record.hpp"

namespace qel::detail {

bool met_half_made_worktree_record(const GitRunError& error) {
  if (error.kind() != GitRunError::Kind::NonZero) return false;
  // The path is git's own, with forward slashes on every platform; the
  // words around it may be translated.
  const std::string_view text = error.stderr_text();
  return text.contains("worktrees/") && text.contains("/commondir");
}

}  // namespace qel::detail
