#pragma once
// Lists of names for `qel commit`: read from a file or standard input (more
// than a command line holds), and matched against the paths a commit holds.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

enum class NameSeparator { Line, Nul };

// read_name_list reads names from the file `source` ("-": standard input),
// one a line (a CR before the line feed is dropped) or NUL-separated; empty
// entries are skipped and every other is kept as written.  The error is a
// text for the user.
//   read_name_list("names.txt", NameSeparator::Line)  // {"a.md", "b c.md"}
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_name_list(std::string_view source,
                                                                                  NameSeparator separator);

// paths_not_named gives the paths (as git lists them: '/'-separated,
// relative to the worktree) that no name covers; a name covers the path it
// names and, as a directory, every path beneath it ("." all of them).
//   paths_not_named({"a.md", "d/x", "kept.md"}, {"a.md", "./d"}) == {"kept.md"}
[[nodiscard]] std::vector<std::string> paths_not_named(const std::vector<std::string>& paths,
                                                       const std::vector<std::string>& names);

}  // namespace qel::cli
