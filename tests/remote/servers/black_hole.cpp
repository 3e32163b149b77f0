// Only POSIX code: sockets, poll and accept4.
#include "black_hole.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "loopback.hpp"

namespace qel::testing {

// The port from pick_free_port() is already released when bind runs, so another program can take
// it first; a failed bind therefore moves on to a new port, up to 20 times, while a failed listen
// ends the search.
std::expected<std::unique_ptr<BlackHole>, std::string> BlackHole::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("cannot create a socket: ") + std::strerror(errno));
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto port = pick_free_port();
    if (!port) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    ::inet_pton(AF_INET, std::string(kLoopback).c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    if (::listen(fd, 64) != 0) break;
    // From here the BlackHole owns fd and closes it in its destructor.
    return std::unique_ptr<BlackHole>(new BlackHole(fd, *port));
  }
  const std::string reason = std::strerror(errno);
  ::close(fd);
  return std::unexpected("cannot open a listener on 127.0.0.1: " + reason);
}

BlackHole::BlackHole(int listener, std::uint16_t port)
    : listener_(listener), port_(port), thread_([this] { accept_loop(); }) {}

BlackHole::~BlackHole() {
  stopping_ = true;
  // The join must come before the closes: the thread still polls listener_ and may append to
  // accepted_ until it ends. Afterwards nothing else writes accepted_, so the loop below needs no
  // lock.
  thread_.join();
  ::close(listener_);
  for (const int fd : accepted_) ::close(fd);
}

std::size_t BlackHole::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_.size();
}

void BlackHole::accept_loop() {
  while (!stopping_) {
    // A short poll, so that the destructor's stop is seen soon.
    pollfd waiting{listener_, POLLIN, 0};
    // Zero is a timeout and -1 an error; both go back to the check of stopping_.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    accepted_.push_back(fd);
  }
}

}  // namespace qel::testing
