#pragma once
// The command's arguments reach it as typed.  CLI11 reads an argument such
// as "[a,b]" given to a list (the payload names, the words of `qel help`)
// as the two items a and b, and "[]" as none at all; a file may well be
// called "[x]".  Before the parse every argument that ends in ']' gets a
// guard character appended, so that CLI11 sees no list in it, and every
// option takes the guard off its values before any check sees them.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qel::cli {

// guarded gives `args` with the guard appended to each argument that ends
// in ']' or in the guard itself (so that unguarded undoes it exactly).
//   guarded({"qel", "commit", "a1", "[x]"})[3] == "[x]\x1f"
[[nodiscard]] std::vector<std::string> guarded(std::vector<std::string> args);

// unguarded undoes guarded for one argument.
//   unguarded("[x]\x1f") == "[x]"
[[nodiscard]] std::string unguarded(std::string arg);

// unguarded_message takes the guards out of a text CLI11 built from the
// arguments (a usage error that quotes one).
[[nodiscard]] std::string unguarded_message(std::string_view text);

// take_guards_off makes every option of `app` and of its subcommands take
// the guard off each value first.  Called once the command model is built.
void take_guards_off(CLI::App& app);

}  // namespace qel::cli
