/*
 * Holds what the transports share: choosing a port, launching with retries, stopping, and mapping
 * a Transport value to its server class. Both start functions go through launch_on(), which calls
 * the subclass's launch() and records process and port only on success. The port outlives stop()
 * and kill(), and that is how a later start() knows to come back on the same one.
 */
#include "git_server.hpp"

#include <chrono>
#include <thread>

#include "git_daemon.hpp"
#include "lighttpd_server.hpp"
#include "loopback.hpp"
#include "ssh_server.hpp"

namespace qel::testing {

using namespace std::chrono_literals;

std::string_view transport_name(Transport transport) {
  switch (transport) {
    case Transport::Http: return "Http";
    case Transport::Ssh: return "Ssh";
    case Transport::Daemon: return "Daemon";
  }
  return "Unknown";
}

void PrintTo(Transport transport, std::ostream* out) { *out << transport_name(transport); }

GitServer::GitServer(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(repos());
}

std::expected<void, std::string> GitServer::start() {
  // Zero means no launch has succeeded yet, so a failed first start leaves the next call free to
  // pick a new port.
  if (port_ != 0) {
    // The same port again: the remote's URL names it.  A killed server's
    // socket may take a moment to be given back.
    std::string last_error;
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto started = launch_on(port_);
      if (started) return started;
      last_error = started.error();
      std::this_thread::sleep_for(100ms);
    }
    return std::unexpected(last_error);
  }
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Another program may take the port between picking and binding: pick again.
    auto port = pick_free_port();
    // Without a port there is nothing to launch, so this error ends the search; only a failed
    // launch uses up one of the five attempts.
    if (!port) return std::unexpected(port.error());
    auto started = launch_on(*port);
    if (started) return started;
    last_error = started.error();
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> GitServer::start_on_one_of(const std::vector<std::uint16_t>& ports) {
  std::string last_error = "no port given";
  int tries = 0;
  for (const std::uint16_t port : ports) {
    // Busy ports are skipped without counting as a try. With six ports of which the first is busy,
    // the other five can still each be launched once.
    if (!port_is_free(port)) continue;
    auto started = launch_on(port);
    if (started) return started;
    last_error = started.error();
    if (++tries == 5) break;
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> GitServer::launch_on(std::uint16_t port) {
  auto process = launch(port);
  if (!process) return std::unexpected(process.error());
  // Moving takes the pid out of the local object, whose destructor then finds nothing to stop.
  process_ = std::move(*process);
  port_ = port;
  return {};
}

void GitServer::stop() {
  // An empty process_ makes a second stop(), or one before start(), do nothing.
  if (process_) process_->stop();
  process_.reset();
}

void GitServer::kill() {
  if (process_) process_->kill();
  process_.reset();
}

std::optional<std::string> unavailable_reason(Transport transport) {
  switch (transport) {
    case Transport::Http: return LighttpdServer::unavailable_reason();
    case Transport::Ssh: return SshServer::unavailable_reason();
    case Transport::Daemon: return GitDaemon::unavailable_reason();
  }
  return "unknown transport";
}

std::unique_ptr<GitServer> make_git_server(Transport transport, std::filesystem::path dir) {
  switch (transport) {
    case Transport::Http: return std::make_unique<LighttpdServer>(std::move(dir));
    case Transport::Ssh: return std::make_unique<SshServer>(std::move(dir));
    case Transport::Daemon: return std::make_unique<GitDaemon>(std::move(dir));
  }
  return nullptr;
}

}  // namespace qel::testing
