/*
 * Runs git daemon as a GitServer: launch() serves repos() as the base path, so the path after the
 * port in url() names a repository directly below it, and returns only once the port accepts.
 */
#include "git_daemon.hpp"

#include <chrono>

#include "loopback.hpp"
#include "tools.hpp"

namespace qel::testing {

using namespace std::chrono_literals;

std::optional<std::string> GitDaemon::unavailable_reason() {
  const auto exec_path = git_exec_path();
  if (!exec_path || !find_program("git-daemon", {*exec_path})) return "git daemon not available (no git-daemon)";
  return std::nullopt;
}

std::string GitDaemon::url(std::string_view repo) const {
  return "git://" + std::string(kLoopback) + ":" + std::to_string(port()) + "/" + std::string(repo);
}

std::expected<ServerProcess, std::string> GitDaemon::launch(std::uint16_t port) {
  // --reuseaddr: a restart after a kill gets the same port at once.
  auto server = ServerProcess::start({"git", "daemon", "--enable=receive-pack", "--export-all", "--reuseaddr",
                                      "--base-path=" + repos().string(), "--listen=" + std::string(kLoopback),
                                      "--port=" + std::to_string(port)},
                                     log_path());
  if (!server) return std::unexpected(server.error());
  // On a timeout or early exit the local ServerProcess is destroyed, which stops whatever was
  // started, so a failed launch leaves no daemon behind.
  if (auto ready = server->wait_until_accepting(port, 10s); !ready) return std::unexpected(ready.error());
  return std::move(*server);
}

}  // namespace qel::testing
