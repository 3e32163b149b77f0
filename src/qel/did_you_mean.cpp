/*
 * Picks the subcommand name that a mistyped word comes closest to. suggestion_for needs a parsed
 * app: it goes down to the last subcommand the parse chose, collects the names registered below
 * it, and lets closest_name rank them by edit_distance.
 */
#include "qel_cli/did_you_mean.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {
namespace {

constexpr std::size_t kMostEdits = 2;

CLI::App* deepest_chosen(CLI::App& app) {
  CLI::App* level = &app;
  while (true) {
    // Called without a filter, CLI11 gives the subcommands chosen in the parse, not all the
    // registered ones.
    const auto chosen = level->get_subcommands();
    if (chosen.empty()) return level;
    level = chosen.front();
  }
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Damerau-Levenshtein, optimal string alignment: three rows suffice.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // A swap of neighbours: in "stauts" against "status", "ut" meets "tu", so the cell becomes
      // before[3] + 1 = 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows, so the newest is in `previous`, also for the return; `current` gets stale
    // values that the next round overwrites.
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = kMostEdits + 1;
  for (const auto& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    // On a tie the earlier candidate stays. The length bound keeps "ab" from matching "xy", two
    // edits away.
    if (distance < best_distance && distance < word.size()) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::string suggestion_for(CLI::App& app, std::string_view word) {
  std::vector<std::string> names;
  for (const CLI::App* sub : deepest_chosen(app)->get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  const auto closest = closest_name(word, names);
  return closest ? fmt::format(" (did you mean \"{}\"?)", *closest) : std::string();
}

}  // namespace qel::cli
