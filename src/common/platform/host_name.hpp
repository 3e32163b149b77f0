#pragma once
// The machine's own name, as the OS keeps it.  host_name_posix.cpp and
// host_name_windows.cpp implement it.

#include <string>

namespace qel::platform {

// host_name gives the name the OS gives this machine, as UTF-8 (bytes that
// are not UTF-8 become U+FFFD), or "" when it gives none.  No process is
// started and no resolver is asked.
//   POSIX:   gethostname
//   Windows: GetComputerNameExW(ComputerNameDnsHostname)
[[nodiscard]] std::string host_name();

}  // namespace qel::platform
