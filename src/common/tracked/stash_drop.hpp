#pragma once
// Dropping one entry of the store's stash list by its commit, which no other
// entry's coming or going can shift (git itself drops by position only).

#include <expected>
#include <filesystem>
#include <string>

namespace qel::detail {

// drop_stash_commit drops the entry holding `commit`, running git in
// `worktree` (empty: in the bare store, with the store as git's work tree,
// which a drop never touches).  Should another sync add an entry between
// finding the position and dropping it, the entry dropped is that one: it is
// stored again (as the newest, with its message) and the drop tried anew.
// Gives why not.
[[nodiscard]] std::expected<void, std::string> drop_stash_commit(const std::filesystem::path& store,
                                                                 const std::filesystem::path& worktree,
                                                                 const std::string& commit);

}  // namespace qel::detail
