/*
 * Decides whether a string can serve as an agent id or as a branch made from one: the branch check
 * strips its prefix and passes the rest to the id check, which consults the device-name check only
 * where such names are reserved.
 */
#include "common/git/agent_names.hpp"

#include <algorithm>
#include <array>

namespace qel::detail {
namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool is_device_name(std::string_view name) {
  constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  if (std::ranges::any_of(kPlain, [&](std::string_view plain) { return equals_ignoring_case(name, plain); })) {
    return true;
  }
  // The size test comes first so that name[3] exists; "com0" and "com10" both end here as plain
  // names.
  if (name.size() != 4 || name[3] < '1' || name[3] > '9') return false;
  return equals_ignoring_case(name.substr(0, 3), "com") || equals_ignoring_case(name.substr(0, 3), "lpt");
}

bool is_agent_id(std::string_view id) {
  // all_of holds for an empty range, so emptiness needs its own test.
  if (id.empty() || id.size() > kMaxAgentIdLength || !std::ranges::all_of(id, is_id_char)) return false;
  return !(kDeviceNamesReserved && is_device_name(id));
}

bool is_agent_branch(std::string_view branch) {
  constexpr std::string_view kPrefix = "a-";
  return branch.starts_with(kPrefix) && is_agent_id(branch.substr(kPrefix.size()));
}

}  // namespace qel::detail
