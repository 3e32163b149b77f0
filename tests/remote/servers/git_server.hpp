#pragma once
// A git server on 127.0.0.1 for the remote tests: HTTP (lighttpd running
// git http-backend), SSH (a private sshd) or git daemon.  Each holds its
// bare repositories under repos() and listens on a port of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_process.hpp"

namespace qel::testing {

enum class Transport { Http, Ssh, Daemon };

// "Http", "Ssh", "Daemon".
[[nodiscard]] std::string_view transport_name(Transport transport);
// How GoogleTest shows a transport in a test's parameter.
void PrintTo(Transport transport, std::ostream* out);

class GitServer {
 public:
  explicit GitServer(std::filesystem::path dir);
  virtual ~GitServer() = default;
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  // start starts the server on a free port, or again on the port it had
  // after stop() or kill(); it returns once the port accepts connections.
  [[nodiscard]] std::expected<void, std::string> start();
  // start_on_one_of starts the server on the first of `ports` that works.
  [[nodiscard]] std::expected<void, std::string> start_on_one_of(const std::vector<std::uint16_t>& ports);
  // stop ends the server and everything it started; kill does it at once
  // with SIGKILL, as a crash would.
  void stop();
  void kill();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The server's own directory: configuration, logs, repositories.
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // Where the bare repositories live; url(name) serves repos()/name.
  [[nodiscard]] std::filesystem::path repos() const { return dir_ / "repos"; }
  [[nodiscard]] virtual std::string url(std::string_view repo) const = 0;
  // Variables a git client needs to reach the server (SSH: GIT_SSH_COMMAND).
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> client_environment() const { return {}; }

 protected:
  // launch starts the program on `port` and waits until it accepts.
  [[nodiscard]] virtual std::expected<ServerProcess, std::string> launch(std::uint16_t port) = 0;
  [[nodiscard]] std::filesystem::path log_path() const { return dir_ / "server.log"; }

 private:
  std::expected<void, std::string> launch_on(std::uint16_t port);

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<ServerProcess> process_;
};

// unavailable_reason says why a transport's server cannot run here (its
// package is not installed), or nothing when it can.
[[nodiscard]] std::optional<std::string> unavailable_reason(Transport transport);

// make_git_server builds (does not start) a server keeping its files in `dir`.
[[nodiscard]] std::unique_ptr<GitServer> make_git_server(Transport transport, std::filesystem::path dir);

}  // namespace qel::testing
