#pragma once
// Remote wiring: an agent worktree gets the remote "origin" when sync is on.

#include <filesystem>

namespace qel {

// wire_origin adds remote "origin" with the stored remote_url to the worktree
// when sync is Enabled, a URL is set and no remote named exactly "origin"
// exists.  An existing origin is never changed.  Reports nothing.
void wire_origin(const std::filesystem::path& worktree);

}  // namespace qel
