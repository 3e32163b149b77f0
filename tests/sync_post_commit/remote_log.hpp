#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::testing {

// remote_log gives `git log <branch> --oneline` of the remote, or "" when git
// fails (for example for a branch the remote lacks).
std::string remote_log(const std::filesystem::path& remote, std::string_view branch);

}  // namespace qel::testing
