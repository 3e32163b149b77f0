#pragma once
// The identity of every commit the library makes.  Never written into any
// configuration: passed as two -c overrides.

#include <string_view>

namespace qel {

inline constexpr std::string_view kBootstrapName = "qel-bootstrap";
inline constexpr std::string_view kBootstrapEmail = "qel-bootstrap@localhost";
inline constexpr std::string_view kBootstrapNameOverride = "user.name=qel-bootstrap";
inline constexpr std::string_view kBootstrapEmailOverride = "user.email=qel-bootstrap@localhost";

}  // namespace qel
