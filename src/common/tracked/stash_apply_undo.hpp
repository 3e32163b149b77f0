#pragma once
// What a stash apply may write in a worktree, noted before it runs, so that
// an apply that fails part-way can be taken back: a restore puts back all
// of an entry or none of it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/stash.hpp"

namespace qel::detail {

// entry_paths: the entry's paths, tracked ones first, as listed.
[[nodiscard]] std::vector<std::string> entry_paths(const StashEntry& entry);

// path_in_the_way: why git could not write one of the entry's files where
// it belongs although `git status` shows nothing there (a directory, empty
// or holding only empty ones, where the entry has a file; a file or a link
// where it needs a directory); nullopt when every path is free.
[[nodiscard]] std::optional<std::string> path_in_the_way(const std::filesystem::path& worktree,
                                                         const StashEntry& entry);

// The entry's paths as they are before the apply.  The checks before it
// make every one either as HEAD has it or absent.
struct BeforeApply {
  std::vector<std::string> paths;      // every path of the entry
  std::vector<std::string> in_head;    // those HEAD holds: checked out again
  std::vector<std::string> absent;     // those not in the worktree: removed again
  std::vector<std::string> made_dirs;  // directories the apply may make, deepest first
};

// note_before_apply reads the above; the error says what git could not tell.
[[nodiscard]] std::expected<BeforeApply, std::string> note_before_apply(const std::filesystem::path& worktree,
                                                                        const StashEntry& entry);

// take_back returns the entry's paths to `before` in the index and the
// worktree; gives what it could not take back, each with why (none: the
// worktree is as it was).
[[nodiscard]] std::vector<std::string> take_back(const std::filesystem::path& worktree, const BeforeApply& before);

}  // namespace qel::detail
