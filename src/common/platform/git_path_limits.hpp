#pragma once
// How long the directories git works in may be where it runs.  Git for
// Windows stops with "'$GIT_DIR' too big" when $GIT_DIR is longer than
// PATH_MAX - 40 bytes (PATH_MAX is 260 for mingw-w64), which a push meets
// in a worktree: git hands the worktree's git directory to the programs it
// starts.  And a directory git changes into must fit MAX_PATH with a
// backslash and the terminating NUL (SetCurrentDirectoryW), as git.exe is
// not long-path aware.  POSIX gits have no limit a home could reach.

#include <cstddef>
#include <optional>

namespace qel::platform {

struct GitPathLimits {
  std::size_t git_dir_bytes;      // the longest $GIT_DIR, in UTF-8 bytes
  std::size_t working_dir_units;  // the longest working directory, in UTF-16 units
};

#ifdef _WIN32
inline constexpr std::optional<GitPathLimits> kGitPathLimits = GitPathLimits{.git_dir_bytes = 220,
                                                                             .working_dir_units = 258};
#else
inline constexpr std::optional<GitPathLimits> kGitPathLimits = std::nullopt;
#endif

}  // namespace qel::platform
