#pragma once
// A black hole: a TCP listener on 127.0.0.1 that accepts every connection
// and never answers, as a server hung mid-way or a firewall that swallows
// packets would look to git.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing {

class BlackHole {
 public:
  // open binds 127.0.0.1 on a free port and starts accepting.
  [[nodiscard]] static std::expected<std::unique_ptr<BlackHole>, std::string> open();
  // Stops accepting and closes every connection.
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // How many connections came in so far.
  [[nodiscard]] std::size_t connections() const;

 private:
  BlackHole(int listener, std::uint16_t port);
  void accept_loop();

  int listener_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> accepted_;  // held open, never read or written
  std::thread thread_;         // last: starts once the members above exist
};

}  // namespace qel::testing
