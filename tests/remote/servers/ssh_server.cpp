#include "ssh_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include "common/platform/env.hpp"
#include "common/platform/files.hpp"
#include "loopback.hpp"
#include "support/fake_git.hpp"
#include "tools.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::filesystem::path> kSbinDirs{"/usr/sbin", "/usr/local/sbin", "/sbin"};
const std::vector<std::filesystem::path> kBinDirs{"/usr/bin", "/usr/local/bin", "/bin"};

// Both the URL and sshd's AllowUsers take the name from here, so the login asked for is the one
// allowed. A user id without a passwd entry falls back to "root" in both.
std::string current_user() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

// sshd running as root insists on its privilege separation directory.
std::expected<void, std::string> ensure_privilege_separation_dir() {
  if (::geteuid() != 0) return {};
  const std::filesystem::path dir = "/run/sshd";
  std::error_code error;
  if (std::filesystem::exists(dir, error)) return {};
  std::filesystem::create_directories(dir, error);
  // Set explicitly because the umask can narrow the mode create_directories gives. Skipped after a
  // failed create, so that error is the one reported.
  if (!error) std::filesystem::permissions(dir, std::filesystem::perms(0755), error);
  if (error) return std::unexpected("cannot create /run/sshd: " + error.message());
  return {};
}

}  // namespace

// Looks in the fixed directories, not on PATH; for sshd it is the same search launch makes.
std::optional<std::string> SshServer::unavailable_reason() {
  if (!find_program("sshd", kSbinDirs)) return "sshd not installed (openssh-server)";
  if (!find_program("ssh", kBinDirs) || !find_program("ssh-keygen", kBinDirs)) {
    return "ssh or ssh-keygen not installed (openssh-client)";
  }
  return std::nullopt;
}

std::string SshServer::url(std::string_view repo) const {
  return "ssh://" + current_user() + "@" + std::string(kLoopback) + ":" + std::to_string(port()) +
         (repos() / repo).string();
}

std::vector<std::pair<std::string, std::string>> SshServer::client_environment() const {
  return {{"GIT_SSH_COMMAND", client_command({})}};
}

// Each flag swaps one value and leaves the rest alone: with knows_host_key false the host key is
// looked up in a file without entries, and with authorized_key false ssh offers stranger_key,
// which never enters authorized_keys. Paths are shell-quoted because git hands GIT_SSH_COMMAND to
// a shell.
std::string SshServer::client_command(const SshClient& client) const {
  const auto at = [&](std::string_view name) { return shell_quote((dir() / name).string()); };
  return "ssh -F " + at("ssh_config") + " -o BatchMode=" + (client.batch_mode ? "yes" : "no") +
         " -o UserKnownHostsFile=" + at(client.knows_host_key ? "known_hosts" : "empty_known_hosts") + " -i " +
         at(client.authorized_key ? "client_key" : "stranger_key");
}

std::expected<void, std::string> SshServer::make_keys() {
  // A later launch keeps the first one's keys. The flag is set only after the last file is
  // written, so a partly failed setup doesn't count as done.
  if (keys_made_) return {};
  for (const char* key : {"host_key", "client_key", "stranger_key"}) {
    const auto path = (dir() / key).string();
    if (auto made = run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", path}); !made) {
      return std::unexpected(made.error());
    }
  }
  std::error_code error;
  // Without an overwrite option copy_file fails if authorized_keys already exists; keys_made_
  // keeps a second launch from getting here.
  std::filesystem::copy_file(dir() / "client_key.pub", dir() / "authorized_keys", error);
  if (error) return std::unexpected("cannot write authorized_keys: " + error.message());
  // The client reads nothing of the user's own ssh setup: no ~/.ssh/config,
  // no global known hosts; the key and known-hosts file come as -i and -o.
  const std::string client_config = "IdentitiesOnly yes\nGlobalKnownHostsFile /dev/null\n";
  if (auto written = write_text(dir() / "ssh_config", client_config); !written) return written;
  if (auto written = write_text(dir() / "empty_known_hosts", ""); !written) return written;
  keys_made_ = true;
  return {};
}

std::string SshServer::sshd_config(std::uint16_t port) const {
  const auto at = [&](std::string_view name) { return double_quoted((dir() / name).string()); };
  return "Port " + std::to_string(port) + "\n" +
         "ListenAddress " + std::string(kLoopback) + "\n" +
         "HostKey " + at("host_key") + "\n" +
         "AuthorizedKeysFile " + at("authorized_keys") + "\n" +
         "PidFile none\n"
         // No PAM (no system login rules) and no ownership checks on the
         // temporary directory's files.
         "UsePAM no\n"
         "StrictModes no\n"
         "PubkeyAuthentication yes\n"
         "PasswordAuthentication no\n"
         "KbdInteractiveAuthentication no\n"
         "PermitRootLogin prohibit-password\n"
         "AllowUsers " + current_user() + "\n" +
         // The session's git-upload-pack and git-receive-pack are those of the
         // git the test runs, not of sshd's default PATH: the remote side meets
         // the same git (make test-git-latest puts today's first).
         "SetEnv " + double_quoted("PATH=" + platform::env_text("PATH").value_or("/usr/bin:/bin")) + "\n";
}

std::expected<ServerProcess, std::string> SshServer::launch(std::uint16_t port) {
  if (auto made = make_keys(); !made) return std::unexpected(made.error());
  if (auto made = ensure_privilege_separation_dir(); !made) return std::unexpected(made.error());
  const auto host_key = platform::read_file(dir() / "host_key.pub");
  if (!host_key) return std::unexpected("cannot read the host key: " + host_key.error().message());
  // known_hosts names a host on another port than 22 as [host]:port.
  const std::string known = "[" + std::string(kLoopback) + "]:" + std::to_string(port) + " " + *host_key;
  if (auto written = write_text(dir() / "known_hosts", known); !written) return std::unexpected(written.error());
  const auto config_file = dir() / "sshd_config";
  if (auto written = write_text(config_file, sshd_config(port)); !written) return std::unexpected(written.error());

  // sshd re-executes itself and so must be started by its absolute path;
  // -D stays in the foreground, -e logs to standard error (our log file).
  const auto program = find_program("sshd", kSbinDirs);
  if (!program) return std::unexpected(std::string("sshd not installed"));
  auto server = ServerProcess::start({program->string(), "-D", "-e", "-f", config_file.string()}, log_path());
  if (!server) return std::unexpected(server.error());
  // On failure the local ServerProcess is destroyed on return, which stops the sshd just started.
  if (auto ready = server->wait_until_accepting(port, 10s); !ready) return std::unexpected(ready.error());
  return std::move(*server);
}

}  // namespace qel::testing
