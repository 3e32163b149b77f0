#pragma once
// The agent info record of an agent that comes from the older layout.

#include <string_view>

namespace qel {

// seed_agent_info_from_legacy writes <worktree>/info.json from the older
// record <home>/owlery/<id>/info.json unless the worktree already has one.
// True exactly when this call wrote the record.  An id that is not one is
// refused before any path is built.  No link is followed: a link where the
// record goes is refused with a warning, and an older record reached through
// a link (or not a regular file) is skipped with a warning.
bool seed_agent_info_from_legacy(std::string_view id);

}  // namespace qel
