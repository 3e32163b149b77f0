#pragma once
// Whether git can work in the store and an agent's worktree under a home:
// where git limits the length of its directories (Git for Windows, see
// platform/git_path_limits.hpp), a home too long for them is refused before
// anything is made under it, rather than leaving a store that cannot be
// created whole or a worktree whose every push fails.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/git_path_limits.hpp"

namespace qel {

// HomeMisfit: the first directory under a home that passes its limit.
struct HomeMisfit {
  std::filesystem::path dir;
  std::string what;              // "the store's git directory", "its worktree", ...
  bool git_dir = false;          // a $GIT_DIR (bytes), else a working directory (UTF-16 units)
  std::size_t length = 0;        // the directory's length, in the limit's unit
  std::size_t limit = 0;
  std::size_t longest_home = 0;  // the longest home with which every directory fits (0: none)
  std::optional<std::size_t> longest_id;  // with an id: the longest id that fits this home (0: none)
};

// home_misfit checks the store's directory and, given an id, the agent's
// worktree and its git directory (<store>/worktrees/<id>) against `limits`;
// nullopt when all fit.
[[nodiscard]] std::optional<HomeMisfit> home_misfit(const std::filesystem::path& home,
                                                    std::optional<std::string_view> id,
                                                    const platform::GitPathLimits& limits);

// home_misfit_sentence says which directory is too long, what the limit is
// and the longest home (and id) that works, e.g. "the home C:\... is too
// long for git with agent quill: its git directory C:\...\worktrees\quill
// would be 221 characters, and Git for Windows takes at most 220 for
// $GIT_DIR; use a home of at most 183 characters for this id (QEL_HOME or
// --home), or an id of at most 4 characters".
[[nodiscard]] std::string home_misfit_sentence(const std::filesystem::path& home, std::optional<std::string_view> id,
                                               const HomeMisfit& misfit);

// home_too_long_for_git: home_misfit_sentence with this platform's limits;
// nullopt where git has none (POSIX) or everything fits.
[[nodiscard]] std::optional<std::string> home_too_long_for_git(const std::filesystem::path& home,
                                                               std::optional<std::string_view> id);

}  // namespace qel
