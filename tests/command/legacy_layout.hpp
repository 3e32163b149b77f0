#pragma once
// Agent files in the older flat layout, for the import tests.

#include <string>
#include <vector>

namespace qel::testing {

// write_legacy_agents writes <tracked>/agent-N.log and agent-N.md for
// `count` agents and gives their ids, sorted.
std::vector<std::string> write_legacy_agents(int count);

}  // namespace qel::testing
