// Credentials that are missing or wrong, and an SSH host key nobody knows:
// the sync fails at once with git's reason in the settings, and nothing asks
// anyone (no askpass program, no terminal), even where GIT_ASKPASS and
// SSH_ASKPASS name a program.  Each case runs under three environments: the
// user's as it is, with GIT_TERMINAL_PROMPT=0, and with a desktop (DISPLAY).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "askpass_recorder.hpp"
#include "common/git/limits.hpp"
#include "common/owlery/settings.hpp"
#include "remote_fixture.hpp"
#include "servers/lighttpd_server.hpp"
#include "servers/ssh_server.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::ScopedEnv;
using qel::testing::Transport;
using Clock = std::chrono::steady_clock;

struct PromptEnvironment {
  std::string_view name;
  bool terminal_prompt_off;  // GIT_TERMINAL_PROMPT=0
  bool display;              // DISPLAY set, as on a desktop
};

constexpr PromptEnvironment kEnvironments[] = {
    {"as given", false, false},
    {"GIT_TERMINAL_PROMPT=0", true, false},
    {"GIT_TERMINAL_PROMPT=0 and DISPLAY", true, true},
};

struct Case {
  std::string_view name;
  std::string url;
  std::optional<std::string> ssh_command;  // GIT_SSH_COMMAND
  std::string_view git_says;               // part of git's reason
};

class Credentials : public qel::testing::RemoteTest {
 protected:
  // Runs one case under one environment and checks what must hold.
  void expect_fails_at_once_without_asking(const Case& c, const PromptEnvironment& environment) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::string(environment.name));
    qel::testing::AskpassRecorder askpass;
    const ScopedEnv git_askpass("GIT_ASKPASS", askpass.program().native());
    const ScopedEnv ssh_askpass("SSH_ASKPASS", askpass.program().native());
    const ScopedEnv askpass_require("SSH_ASKPASS_REQUIRE", std::nullopt);
    const ScopedEnv display("DISPLAY", environment.display ? std::optional<std::string>(":0") : std::nullopt);
    const ScopedEnv prompt("GIT_TERMINAL_PROMPT",
                           environment.terminal_prompt_off ? std::optional<std::string>("0") : std::nullopt);
    std::optional<ScopedEnv> ssh;
    if (c.ssh_command) ssh.emplace("GIT_SSH_COMMAND", *c.ssh_command);

    ASSERT_NO_FATAL_FAILURE(enable_sync(c.url));
    const std::string id = "case" + std::to_string(++cases_);
    // Agents share the store's configuration, origin included: point it here.
    (void)git_ok(open_worktree(id), {"remote", "set-url", "origin", c.url});

    const auto start = Clock::now();
    const auto committed = commit(id, "notes.md", "payload\n", "payload");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(committed) << committed.error().debug();

    const SyncSettings settings = load_sync_settings();
    const std::string reason = settings.last_failure_reason.value_or("<none>");
    const std::string prompts = askpass.prompts();
    std::cout << "[credentials] " << c.name << " | " << environment.name << " | askpass "
              << (prompts.empty() ? "did not run" : "ran: " + qel::testing::one_line(prompts)) << " | "
              << qel::testing::one_line(reason) << " | " << elapsed.count() << " ms\n";

    // At once, not at the 30 s limit a prompt nobody answers would reach:
    // half of it leaves room for a loaded machine (an SSH handshake took 8 s
    // with both cores busy).
    EXPECT_LT(elapsed, limits::kRemoteStep / 2);
    EXPECT_EQ(settings.state, SyncState::Enabled);
    EXPECT_EQ(settings.consecutive_failures, 1u);
    EXPECT_TRUE(reason.starts_with("nonzero: ") && reason.contains(c.git_says)) << reason;
    EXPECT_EQ(prompts, "") << "git or ssh asked through the askpass program";
  }

 private:
  int cases_ = 0;
};

// Named after the server each test runs against.
using HttpCredentials = Credentials;
using SshCredentials = Credentials;

TEST_F(HttpCredentials, MissingOrWrongFailAtOnceWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(start_server(Transport::Http));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(new_remote_repo(server(), "agents.git"));
  const auto& http = dynamic_cast<const qel::testing::LighttpdServer&>(server());
  const std::string user(qel::testing::LighttpdServer::kUser);
  const Case cases[] = {
      {"Http no credentials", http.auth_url("agents.git"), std::nullopt, "could not read Username"},
      {"Http wrong password", http.auth_url("agents.git", user, "wrong"), std::nullopt, "Authentication failed"},
      {"Http unknown user", http.auth_url("agents.git", "mallory", "guess"), std::nullopt, "Authentication failed"},
  };
  for (const Case& c : cases) {
    for (const auto& environment : kEnvironments) {
      ASSERT_NO_FATAL_FAILURE(expect_fails_at_once_without_asking(c, environment));
    }
  }
}

TEST_F(HttpCredentials, RightPasswordPushes) {
  ASSERT_NO_FATAL_FAILURE(start_server(Transport::Http));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(new_remote_repo(server(), "agents.git"));
  const auto& http = dynamic_cast<const qel::testing::LighttpdServer&>(server());
  ASSERT_NO_FATAL_FAILURE(enable_sync(
      http.auth_url("agents.git", qel::testing::LighttpdServer::kUser, qel::testing::LighttpdServer::kPassword)));
  const auto committed = commit("quill", "notes.md", "one\n", "first");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(git_ok(server().repos() / "agents.git", {"log", "-1", "--format=%s", "a-quill"}), "first");
  expect_clean_settings();
}

TEST_F(SshCredentials, UnknownHostKeyOrUnknownKeyFailsAtOnceWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(start_server(Transport::Ssh));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(new_remote_repo(server(), "agents.git"));
  const auto& ssh = dynamic_cast<const qel::testing::SshServer&>(server());
  const std::string url = ssh.url("agents.git");
  const Case cases[] = {
      {"Ssh unknown host key, BatchMode=yes", url,
       ssh.client_command({.knows_host_key = false, .batch_mode = true}), "Host key verification failed"},
      {"Ssh unknown host key, BatchMode=no", url,
       ssh.client_command({.knows_host_key = false, .batch_mode = false}), "Host key verification failed"},
      {"Ssh key not authorized, BatchMode=yes", url,
       ssh.client_command({.batch_mode = true, .authorized_key = false}), "Permission denied (publickey)"},
      {"Ssh key not authorized, BatchMode=no", url,
       ssh.client_command({.batch_mode = false, .authorized_key = false}), "Permission denied (publickey)"},
  };
  for (const Case& c : cases) {
    for (const auto& environment : kEnvironments) {
      ASSERT_NO_FATAL_FAILURE(expect_fails_at_once_without_asking(c, environment));
    }
  }
}

}  // namespace
}  // namespace qel
