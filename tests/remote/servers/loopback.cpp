/*
 * Answers questions about ports by trying them on short-lived sockets: binding shows whether a
 * port can be had, connecting shows whether something listens. Each socket is closed before its
 * function returns, so an answer holds only for that moment and reserves nothing; callers must be
 * ready to lose the port and try again.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::testing {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(kLoopback).c_str(), &address.sin_addr);
  return address;
}

// Closes its descriptor on every return path; copying is deleted because two owners would close
// the same number twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// Binds a fresh socket to 127.0.0.1:port (0: any port); gives the port bound.
std::expected<std::uint16_t, std::string> bind_once(std::uint16_t port) {
  Socket socket;
  if (socket.fd() < 0) return std::unexpected(std::string("cannot create a socket: ") + std::strerror(errno));
  sockaddr_in address = loopback_address(port);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string("cannot bind 127.0.0.1: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  // After a bind to port 0 only the kernel knows the number it chose, so it is read back from the
  // socket.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(std::string("cannot read the bound port: ") + std::strerror(errno));
  }
  return ntohs(address.sin_port);
}

}  // namespace

std::expected<std::uint16_t, std::string> pick_free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto port = bind_once(0);
    if (!port) return port;
    // The digits may stand anywhere: 40412 and 14045 are passed over, 40512 is taken.
    if (!std::to_string(*port).contains("404")) return port;
  }
  return std::unexpected(std::string("no free port without 404 in 50 tries"));
}

std::vector<std::uint16_t> ports_holding_404() {
  std::vector<std::uint16_t> ports;
  // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
  // loop would never end. The list ascends from 1404.
  for (unsigned port = 1024; port <= 65535; ++port) {
    if (std::to_string(port).contains("404")) ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

bool port_is_free(std::uint16_t port) { return bind_once(port).has_value(); }

bool accepts_connections(std::uint16_t port) {
  Socket socket;
  if (socket.fd() < 0) return false;
  const sockaddr_in address = loopback_address(port);
  // Success proves that some process listens, not which one.
  return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace qel::testing
