// A remote that accepts the connection and never answers: a new worktree
// starts from main once the fetch of its branch has used its 30 s limit; the
// commit still returns once the fetch and the push have each used their 30 s limit (plus
// the runner's pipe grace), the settings say "timeout", and no process of
// that run is left behind, neither git nor the helper it started
// (git-remote-http, ssh).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <optional>
#include <string>

#include "common/owlery/settings.hpp"
#include "common/platform/process.hpp"
#include "common/tracked_home.hpp"
#include "leftovers.hpp"
#include "remote_fixture.hpp"
#include "servers/black_hole.hpp"
#include "servers/loopback.hpp"
#include "servers/server_process.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRemoteStepLimit = 30s;  // the library's limit for fetch and push

enum class Scheme { Http, Git, Ssh };

std::string scheme_text(Scheme scheme) {
  switch (scheme) {
    case Scheme::Http: return "http";
    case Scheme::Git: return "git";
    case Scheme::Ssh: return "ssh";
  }
  return "?";
}

void PrintTo(Scheme scheme, std::ostream* out) { *out << scheme_text(scheme); }

class BlackHoleSync : public qel::testing::RemoteTest, public ::testing::WithParamInterface<Scheme> {};

TEST_P(BlackHoleSync, CommitReturnsAfterBothLimitsAndLeavesNoProcess) {
  std::optional<qel::testing::ScopedEnv> ssh;
  if (GetParam() == Scheme::Ssh) {
    if (!qel::testing::find_program("ssh", {"/usr/bin", "/usr/local/bin", "/bin"})) {
      GTEST_SKIP() << "ssh not installed (openssh-client)";
    }
    // Nothing of the user's ssh setup; the hole never gets as far as keys.
    ssh.emplace("GIT_SSH_COMMAND", "ssh -F /dev/null -o BatchMode=yes -o UserKnownHostsFile=/dev/null");
  }
  auto hole = qel::testing::BlackHole::open();
  ASSERT_TRUE(hole) << hole.error();
  const std::string port = std::to_string((*hole)->port());
  const std::string url =
      scheme_text(GetParam()) + "://" + std::string(qel::testing::kLoopback) + ":" + port + "/x.git";
  ASSERT_NO_FATAL_FAILURE(enable_sync(url));
  // The new worktree asks the remote for the agent's branch: past the
  // limit it starts from main, says so, and counts no failure.
  const auto opening = Clock::now();
  std::optional<std::filesystem::path> opened;
  std::string said;
  {
    qel::testing::StderrCapture stderr_capture;
    opened = open_worktree("quill");
    said = stderr_capture.take();
  }
  const auto worktree = *opened;
  const auto opened_after = Clock::now() - opening;
  EXPECT_GE(opened_after, kRemoteStepLimit);
  EXPECT_LT(opened_after, kRemoteStepLimit + process::kPipeGrace + 2s);
  EXPECT_TRUE(said.contains("tracked: quill's worktree starts from main: cannot fetch a-quill from the remote (timed "
                            "out after 30 s)"))
      << said;
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);

  const auto start = Clock::now();
  const auto committed = commit("quill", "notes.md", "payload\n", "payload");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(committed) << committed.error().debug();

  const SyncSettings settings = load_sync_settings();
  std::cout << "[black-hole] " << url << " | " << settings.last_failure_reason.value_or("<none>") << " | "
            << elapsed.count() << " ms | connections " << (*hole)->connections() << "\n";
  EXPECT_EQ(settings.last_failure_reason, "timeout");
  EXPECT_EQ(settings.consecutive_failures, 1u);
  // Both steps reached the hole and waited their whole limit, no longer.
  EXPECT_GE((*hole)->connections(), 2u);
  EXPECT_GE(elapsed, 2 * kRemoteStepLimit);
  EXPECT_LT(elapsed, 2 * kRemoteStepLimit + 2 * process::kPipeGrace + 2s);

  // git's helpers name the URL ("127.0.0.1:<port>"), ssh the port ("-p <port>"),
  // and git itself the worktree.
  qel::testing::expect_no_process_left({"127.0.0.1:" + port, "-p " + port, worktree.string()},
                                       std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(BlackHole, BlackHoleSync, ::testing::Values(Scheme::Http, Scheme::Git, Scheme::Ssh),
                         [](const ::testing::TestParamInfo<Scheme>& info) { return scheme_text(info.param); });

}  // namespace
}  // namespace qel
