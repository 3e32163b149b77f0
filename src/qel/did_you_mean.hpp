#pragma once
// A suggestion for a mistyped subcommand: `qel stauts` -> "status".

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// edit_distance counts the single-character insertions, deletions,
// substitutions and swaps of neighbours that turn `a` into `b`.
//   edit_distance("stauts", "status") == 1
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

// closest_name gives the candidate nearest to `word` when it is near enough
// to be a typing slip (at most 2 edits, and fewer than the word's length).
[[nodiscard]] std::optional<std::string> closest_name(std::string_view word,
                                                      const std::vector<std::string>& candidates);

// suggestion_for gives " (did you mean \"status\"?)" for a word that the
// deepest chosen subcommand of `app` did not take, or an empty text.
[[nodiscard]] std::string suggestion_for(CLI::App& app, std::string_view word);

}  // namespace qel::cli
