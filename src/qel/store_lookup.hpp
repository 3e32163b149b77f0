#pragma once
// The home and the store as a reading subcommand finds them, creating
// nothing on the way: the library's own path calls make the home and its
// tracked directory on first use, which a status must not do to a home it
// was pointed at by mistake.

#include <filesystem>
#include <string>

namespace qel::cli {

struct FoundStore {
  std::filesystem::path home;
  bool home_present = false;    // the home directory exists
  std::filesystem::path store;  // where the store is, or would be made
  bool present = false;         // the store is there and complete
};

// find_store looks for the home this run uses and the store in it.
//   const FoundStore found = find_store();
[[nodiscard]] FoundStore find_store();

// home_text shows the home for a line of output: its path, and when it does
// not exist, that it does not (a mistyped --home or QEL_HOME shows here).
[[nodiscard]] std::string home_text(const FoundStore& found);

}  // namespace qel::cli
