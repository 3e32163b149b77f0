#pragma once
// git daemon: the git:// protocol, pushes allowed, every repository under
// repos() exported.

#include <optional>
#include <string>
#include <string_view>

#include "git_server.hpp"

namespace qel::testing {

class GitDaemon : public GitServer {
 public:
  using GitServer::GitServer;

  // "git daemon not available ..." or nothing.
  [[nodiscard]] static std::optional<std::string> unavailable_reason();

  // git://127.0.0.1:<port>/<repo>
  [[nodiscard]] std::string url(std::string_view repo) const override;

 protected:
  [[nodiscard]] std::expected<ServerProcess, std::string> launch(std::uint16_t port) override;
};

}  // namespace qel::testing
