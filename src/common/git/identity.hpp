#pragma once
// The identity of every commit the library makes.  Never written into any
// configuration: passed as two -c overrides.

#include <string>
#include <string_view>
#include <vector>

namespace qel::detail {

inline constexpr std::string_view kBootstrapName = "qel-bootstrap";
inline constexpr std::string_view kBootstrapEmail = "qel-bootstrap@localhost";

// bootstrap_identity_args gives the overrides that go between "-C <dir>" and
// the subcommand: -c user.name=qel-bootstrap -c user.email=qel-bootstrap@localhost
[[nodiscard]] inline std::vector<std::string> bootstrap_identity_args() {
  return {"-c", "user.name=" + std::string(kBootstrapName), "-c", "user.email=" + std::string(kBootstrapEmail)};
}

}  // namespace qel::detail
