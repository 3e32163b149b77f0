#pragma once
// The rule for agent ids and the branch names made from them.  It lives on
// the git floor because both the tracked store and the sync build git
// arguments and paths from these names and must check them first.

#include <cstddef>
#include <string_view>

#include "qel/worktree.hpp"

namespace qel::detail {

// The longest id.  Every name built from an id must fit in one 255-byte
// file name component; the longest are git's lock on the remote-tracking
// or branch ref "a-<id>.lock" (id + 7) and the agent lock file
// "agent-<id>.lock" (id + 11), and git makes temporary names of its own
// beside refs.  Ids of 239 characters and more already broke every commit;
// 200 leaves room for names git or this library may add later.  Public as
// qel::kMaxIdLength.
inline constexpr std::size_t kMaxAgentIdLength = kMaxIdLength;

// Whether the file system refuses the DOS device names (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9) as file names: Windows only.  Elsewhere they are
// plain names and ids such as "aux" stay valid.
#ifdef _WIN32
inline constexpr bool kDeviceNamesReserved = true;
#else
inline constexpr bool kDeviceNamesReserved = false;
#endif

// is_device_name: one of the DOS device names above, in any letter case.
// Windows opens the device, not a file, for these whatever extension
// follows; an id holds no dot, so the name alone is compared.
[[nodiscard]] bool is_device_name(std::string_view name);

// is_agent_id: 1 to kMaxAgentIdLength ASCII letters, digits, '_' and '-',
// and, where kDeviceNamesReserved, not a device name in any letter case.
[[nodiscard]] bool is_agent_id(std::string_view id);

// is_agent_branch: "a-" followed by an id that is_agent_id accepts.
[[nodiscard]] bool is_agent_branch(std::string_view branch);

}  // namespace qel::detail
