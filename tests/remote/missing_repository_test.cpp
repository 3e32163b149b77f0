// A repository the server does not have: what each server makes git print,
// and what the sync records.  None of these texts says a remote is gone for
// good ("Repository not found", "remote: Repository", or 404 as a number of
// its own), so each is counted and backed off, never taken for a missing
// remote; a 404 inside a port, a name or a path must not change that.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "common/git/limits.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/timestamp.hpp"
#include "remote_fixture.hpp"
#include "servers/loopback.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::Transport;
using Clock = std::chrono::steady_clock;

class MissingRepository : public qel::testing::RemoteTest, public ::testing::WithParamInterface<Transport> {};

// What git prints, in part, when the server has no such repository:
//   Http    fatal: repository '<url>/' not found
//   Ssh     fatal: '<path>' does not appear to be a git repository
//   Daemon  fatal: remote error: access denied or repository not exported: /<repo>
std::string_view missing_repository_text(Transport transport) {
  switch (transport) {
    case Transport::Http: return "' not found";
    case Transport::Ssh: return "does not appear to be a git repository";
    case Transport::Daemon: return "access denied or repository not exported";
  }
  return "?";
}

TEST_P(MissingRepository, IsCountedAndBackedOffNeverTakenForAMissingRemote) {
  ASSERT_NO_FATAL_FAILURE(start_server(GetParam()));
  if (IsSkipped()) return;
  // A second server of the same kind on a port whose number holds 404.
  ASSERT_NO_FATAL_FAILURE(start_server(GetParam(), qel::testing::ports_holding_404()));

  struct Row {
    std::string_view name;
    std::size_t server;
    std::string_view repo;
  };
  const Row rows[] = {
      {"missing repository", 0, "nope.git"},
      {"name holding 404 inside a word", 0, "r404.git"},
      {"directory named 404", 0, "404/nope.git"},
      {"port number holding 404", 1, "nope.git"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string url = server(row.server).url(row.repo);
    ASSERT_NO_FATAL_FAILURE(enable_sync(url));
    const std::string id = "row" + std::to_string(++index);
    // Agents share the store's configuration, origin included: point it here.
    (void)git_ok(open_worktree(id), {"remote", "set-url", "origin", url});
    std::vector<std::unique_ptr<qel::testing::ScopedEnv>> client;
    for (const auto& [name, value] : server(row.server).client_environment()) {
      client.push_back(std::make_unique<qel::testing::ScopedEnv>(name, value));
    }

    const auto start = Clock::now();
    const auto committed = commit(id, "notes.md", "payload\n", "payload");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(committed) << committed.error().debug();

    const SyncSettings settings = load_sync_settings();
    const std::string reason = settings.last_failure_reason.value_or("<none>");
    std::cout << "[missing-repository] " << qel::testing::transport_name(GetParam()) << " | " << row.name << " | "
              << url << " | " << qel::testing::one_line(reason) << " | state " << sync_state_text(settings.state)
              << ", failures " << settings.consecutive_failures << " | " << elapsed.count() << " ms\n";

    EXPECT_EQ(settings.state, SyncState::Enabled);
    EXPECT_EQ(settings.consecutive_failures, 1u);
    EXPECT_TRUE(reason.starts_with("nonzero: ")) << reason;
    EXPECT_TRUE(reason.contains(missing_repository_text(GetParam()))) << reason;
    EXPECT_EQ(settings.next_retry_after_ts, platform::rfc3339_plus_seconds(settings.last_failure_ts.value_or("?"), 60));
    // Over at once, not at the fetch's 30 s limit: half of it leaves room
    // for a loaded machine (SSH's handshake took 8 s with both cores busy).
    EXPECT_LT(elapsed, limits::kRemoteStep / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, MissingRepository, ::testing::Values(Transport::Http),
                         qel::testing::server_program_name);
INSTANTIATE_TEST_SUITE_P(Ssh, MissingRepository, ::testing::Values(Transport::Ssh), qel::testing::server_program_name);
INSTANTIATE_TEST_SUITE_P(Daemon, MissingRepository, ::testing::Values(Transport::Daemon),
                         qel::testing::server_program_name);

}  // namespace
}  // namespace qel
