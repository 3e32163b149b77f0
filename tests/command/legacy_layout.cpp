/*
 * Writes a .log and a .md file per agent under tracked_dir(), numbering from zero with three
 * digits: a count of 3 gives agent-000 to agent-002, and zero gives an empty list.
 */
#include "legacy_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"

namespace qel::testing {

std::vector<std::string> write_legacy_agents(int count) {
  std::vector<std::string> ids;
  for (int n = 0; n < count; ++n) {
    const std::string id = fmt::format("agent-{:03}", n);
    EXPECT_TRUE(platform::write_file(tracked_dir() / (id + ".log"), id + " log\n"));
    EXPECT_TRUE(platform::write_file(tracked_dir() / (id + ".md"), id + " context\n"));
    ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

}  // namespace qel::testing
