#pragma once
// Remote wiring: an agent worktree gets the remote "origin" when sync is on.

#include <filesystem>

namespace qel::detail {

// wire_origin adds remote "origin" with the stored remote_url to the worktree
// when sync is Enabled, a URL is set and no remote named exactly "origin"
// exists.  An existing origin is never changed.  Reports nothing.
void wire_origin(const std::filesystem::path& worktree);

// names_origin tells from the config file alone, without a git run, that
// the repository of `repository` (a worktree, or the bare store) has a
// remote "origin"; false may also mean that the file could not be read.
[[nodiscard]] bool names_origin(const std::filesystem::path& repository);

}  // namespace qel::detail
