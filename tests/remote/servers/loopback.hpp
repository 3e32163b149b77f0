#pragma once
// Ports on 127.0.0.1, the only address the test servers ever use.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

inline constexpr std::string_view kLoopback = "127.0.0.1";

// pick_free_port gives a port the kernel just handed to a socket bound to
// 127.0.0.1 and closed again.  Ports whose number holds "404" are passed
// over: a port shows up in git's messages, and a test must not read
// differently because of a random number.
[[nodiscard]] std::expected<std::uint16_t, std::string> pick_free_port();

// ports_holding_404 lists ports (above 1023) whose number holds "404", for
// the tests that want one.
[[nodiscard]] std::vector<std::uint16_t> ports_holding_404();

// port_is_free: a socket can be bound to 127.0.0.1:port right now.
[[nodiscard]] bool port_is_free(std::uint16_t port);

// accepts_connections: a TCP connection to 127.0.0.1:port succeeds now.
[[nodiscard]] bool accepts_connections(std::uint16_t port);

}  // namespace qel::testing
