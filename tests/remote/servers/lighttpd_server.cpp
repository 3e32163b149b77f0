/*
 * Sets up and runs lighttpd with git http-backend as its CGI program. launch() writes the users
 * file and a configuration made for the given port, then starts the server and waits for the port.
 * The prefixes /git/ and /auth/ lead to the same backend and the same repositories; only /auth/
 * asks for a login, so url() and auth_url() reach one repository with and without authentication.
 */
#include "lighttpd_server.hpp"

#include <chrono>

#include "loopback.hpp"
#include "tools.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::filesystem::path> kSbinDirs{"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/bin"};
const std::filesystem::path kModuleDir = "/usr/lib/lighttpd";

std::optional<std::filesystem::path> http_backend() {
  const auto exec_path = git_exec_path();
  if (!exec_path) return std::nullopt;
  return find_program("git-http-backend", {*exec_path});
}

}  // namespace

// The checks stop at the first thing missing, and its name becomes the reason text.
std::optional<std::string> LighttpdServer::unavailable_reason() {
  if (!find_program("lighttpd", kSbinDirs)) return "lighttpd not installed";
  for (const char* module : {"mod_cgi.so", "mod_auth.so", "mod_authn_file.so"}) {
    // With an error_code, exists() returns false instead of throwing, so a module directory that
    // cannot be read counts as a missing module.
    std::error_code error;
    if (!std::filesystem::exists(kModuleDir / module, error)) return std::string("lighttpd has no ") + module;
  }
  if (!http_backend()) return "git http-backend not found in git --exec-path";
  return std::nullopt;
}

std::string LighttpdServer::url(std::string_view repo) const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(port()) + "/git/" + std::string(repo);
}

std::string LighttpdServer::auth_url(std::string_view repo, std::string_view user, std::string_view password) const {
  // An empty user drops the password too. Otherwise user "a" and password "b" put "a:b@" before
  // the host; both go in as they are, so characters special in a URL must arrive already
  // percent-encoded.
  const std::string credentials = user.empty() ? "" : std::string(user) + ":" + std::string(password) + "@";
  return "http://" + credentials + std::string(kLoopback) + ":" + std::to_string(port()) + "/auth/" +
         std::string(repo);
}

std::expected<std::string, std::string> LighttpdServer::config(std::uint16_t port) const {
  const auto backend = http_backend();
  if (!backend) return std::unexpected(std::string("git http-backend not found"));
  // The alias replaces the whole prefix, its last slash included, so the target must end in a
  // slash as well. /git/agents.git/info/refs becomes <backend>/agents.git/info/refs: lighttpd runs
  // the backend and hands it /agents.git/info/refs as the path to look up under GIT_PROJECT_ROOT.
  const std::string cgi = double_quoted(backend->string() + "/");
  const auto at = [&](std::string_view name) { return double_quoted((dir() / name).string()); };
  // No server.username: lighttpd then keeps running as whoever started it
  // (root included), so the repositories it writes belong to the test.
  return "server.document-root = " + at("www") + "\n" +
         "server.bind = \"" + std::string(kLoopback) + "\"\n" +
         "server.port = " + std::to_string(port) + "\n" +
         "server.errorlog = " + at("lighttpd-error.log") + "\n" +
         "server.upload-dirs = (" + at("upload") + ")\n" +
         // mod_auth must come before the modules it guards.
         "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_alias\", \"mod_setenv\", \"mod_cgi\")\n" +
         "alias.url = (\"/git/\" => " + cgi + ", \"/auth/\" => " + cgi + ")\n" +
         "$HTTP[\"url\"] =~ \"^/(git|auth)/\" {\n"
         "  cgi.assign = (\"\" => \"\")\n"
         // receive-pack is off for anonymous users unless http.receivepack says otherwise.
         "  setenv.set-environment = (\"GIT_PROJECT_ROOT\" => " + double_quoted(repos().string()) + ",\n"
         "    \"GIT_HTTP_EXPORT_ALL\" => \"1\", \"GIT_CONFIG_COUNT\" => \"1\",\n"
         "    \"GIT_CONFIG_KEY_0\" => \"http.receivepack\", \"GIT_CONFIG_VALUE_0\" => \"true\")\n"
         "}\n"
         "auth.backend = \"plain\"\n"
         "auth.backend.plain.userfile = " + at("users") + "\n" +
         "auth.require = (\"/auth/\" => (\"method\" => \"basic\", \"realm\" => \"git\",\n"
         "                                \"require\" => \"valid-user\"))\n";
}

std::expected<ServerProcess, std::string> LighttpdServer::launch(std::uint16_t port) {
  // The configuration names both directories, so they are made before the server starts; on a
  // restart they already exist and the call changes nothing.
  for (const char* sub : {"www", "upload"}) std::filesystem::create_directories(dir() / sub);
  if (auto written = write_text(dir() / "users", std::string(kUser) + ":" + std::string(kPassword) + "\n"); !written) {
    return std::unexpected(written.error());
  }
  // The text depends on the port, so the file is written anew at each launch.
  const auto text = config(port);
  if (!text) return std::unexpected(text.error());
  const auto config_file = dir() / "lighttpd.conf";
  if (auto written = write_text(config_file, *text); !written) return std::unexpected(written.error());

  const auto program = find_program("lighttpd", kSbinDirs);
  if (!program) return std::unexpected(std::string("lighttpd not installed"));
  // -D: stay in the foreground, so that the process we started is the server.
  auto server = ServerProcess::start({program->string(), "-D", "-f", config_file.string()}, log_path());
  if (!server) return std::unexpected(server.error());
  // An open port is the sign of readiness; if it does not come within ten seconds, returning
  // destroys the local ServerProcess and so stops lighttpd.
  if (auto ready = server->wait_until_accepting(port, 10s); !ready) return std::unexpected(ready.error());
  return std::move(*server);
}

}  // namespace qel::testing
