#pragma once
// -q/--quiet: the lines that only tell what went well are left out; the
// results a command was asked for, errors, warnings and JSON stay.

#include <string_view>

namespace qel::cli {

// set_quiet turns the informational lines off (for this process).  It also
// routes the library's diagnostic lines through a filter that drops its
// reports of repairs ("tracked: ...") and of imports ("migrated ...").
void set_quiet(bool quiet);

[[nodiscard]] bool quiet();

// print_info writes one informational line to standard output, unless quiet:
// "committed 927613c for quill: notes".
void print_info(std::string_view line);

}  // namespace qel::cli
