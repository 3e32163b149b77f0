#pragma once
// HTTP: lighttpd running `git http-backend` as CGI, pushes allowed.
//   /git/<repo>   open to anyone
//   /auth/<repo>  behind HTTP Basic authentication (user kUser, kPassword)

#include <optional>
#include <string>
#include <string_view>

#include "git_server.hpp"

namespace qel::testing {

class LighttpdServer : public GitServer {
 public:
  static constexpr std::string_view kUser = "alice";
  static constexpr std::string_view kPassword = "open-sesame";

  using GitServer::GitServer;

  // "lighttpd not installed", ... or nothing.
  [[nodiscard]] static std::optional<std::string> unavailable_reason();

  // http://127.0.0.1:<port>/git/<repo>
  [[nodiscard]] std::string url(std::string_view repo) const override;
  // http://[user:password@]127.0.0.1:<port>/auth/<repo>; no user: no credentials in the URL.
  [[nodiscard]] std::string auth_url(std::string_view repo, std::string_view user = {},
                                     std::string_view password = {}) const;

 protected:
  [[nodiscard]] std::expected<ServerProcess, std::string> launch(std::uint16_t port) override;

 private:
  [[nodiscard]] std::expected<std::string, std::string> config(std::uint16_t port) const;
};

}  // namespace qel::testing
