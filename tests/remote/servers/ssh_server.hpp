#pragma once
// SSH: a private sshd with its own host key, configuration and authorized
// key, logging in the current user; git runs over it through GIT_SSH_COMMAND.

#include <optional>
#include <string>
#include <string_view>

#include "git_server.hpp"

namespace qel::testing {

// How a client's ssh is set up.
struct SshClient {
  bool knows_host_key = true;  // the host key is in its known_hosts file
  bool batch_mode = true;      // BatchMode=yes: never asks anything
  bool authorized_key = true;  // its key is the one in authorized_keys
};

class SshServer : public GitServer {
 public:
  using GitServer::GitServer;

  // "sshd not installed (openssh-server)", ... or nothing.
  [[nodiscard]] static std::optional<std::string> unavailable_reason();

  // ssh://<user>@127.0.0.1:<port><repos>/<repo>
  [[nodiscard]] std::string url(std::string_view repo) const override;
  // GIT_SSH_COMMAND for the default client (host known, batch mode, authorized key).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> client_environment() const override;
  // client_command: a value for GIT_SSH_COMMAND, e.g.
  //   ssh -F '<dir>/ssh_config' -o BatchMode=yes -o UserKnownHostsFile='<dir>/known_hosts' -i '<dir>/client_key'
  [[nodiscard]] std::string client_command(const SshClient& client) const;

 protected:
  [[nodiscard]] std::expected<ServerProcess, std::string> launch(std::uint16_t port) override;

 private:
  [[nodiscard]] std::expected<void, std::string> make_keys();
  [[nodiscard]] std::string sshd_config(std::uint16_t port) const;
  bool keys_made_ = false;
};

}  // namespace qel::testing
