#pragma once
// A server program run by a test: in a process group of its own, its output
// in a log file, stopped with everything it started (POSIX).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel::testing {

class ServerProcess {
 public:
  // start runs argv[0] (an absolute path, or a name looked up on PATH) with
  // standard input from /dev/null and both outputs appended to `log`.
  [[nodiscard]] static std::expected<ServerProcess, std::string> start(const std::vector<std::string>& argv,
                                                                       std::filesystem::path log);
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Stops the server (stop()) if it still runs.
  ~ServerProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // wait_until_accepting polls 127.0.0.1:port until it accepts a connection;
  // fails when `limit` runs out or the server exits first, quoting its log.
  [[nodiscard]] std::expected<void, std::string> wait_until_accepting(std::uint16_t port,
                                                                      std::chrono::milliseconds limit);

  // stop asks the whole process group to end (SIGTERM), gives it up to
  // three seconds, then kills whatever the server started that still runs,
  // including children that left the group (sshd's sessions).
  void stop();

  // kill ends the server and everything it started at once (SIGKILL), as a
  // crash or a power cut would.
  void kill();

  // log_text gives what the server wrote so far.
  [[nodiscard]] std::string log_text() const;

 private:
  ServerProcess(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}
  bool reaped_within(std::chrono::milliseconds limit);
  void reap();

  pid_t pid_ = -1;  // -1 once reaped
  std::filesystem::path log_;
};

// find_program gives the first executable file named `name` in `dirs`.
[[nodiscard]] std::optional<std::filesystem::path> find_program(const std::string& name,
                                                                const std::vector<std::filesystem::path>& dirs);

}  // namespace qel::testing
