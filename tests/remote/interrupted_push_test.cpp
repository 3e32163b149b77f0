// A server killed in the middle of a large push and started again: once the
// back-off is over, the next sync leaves the remote with every commit, each
// once, and a repository that passes fsck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "common/owlery/settings.hpp"
#include "remote_fixture.hpp"
#include "support/random_file.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::git_ok;
using qel::testing::Transport;
using Clock = std::chrono::steady_clock;

constexpr int kBulkCommits = 8;
constexpr std::uint64_t kBulkFileBytes = 4 << 20;  // 8 x 4 MB: 32 MB that do not compress
constexpr std::uint64_t kKillAfterBytes = 1 << 20;

// Bytes of a push the server has taken in so far: the quarantine directory
// receive-pack writes to (objects/tmp_objdir-incoming-*) and lighttpd's
// buffered request bodies (upload/).
std::uintmax_t bytes_arriving(const fs::path& server_dir) {
  std::uintmax_t total = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(server_dir, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    if (!path.contains("/tmp_objdir-incoming-") && !path.contains("/upload/")) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) total += it->file_size(ignored);
  }
  return total;
}

class InterruptedPush : public qel::testing::OneRepositoryTest {
 protected:
  void hold_back_sync() {
    SyncSettings settings = load_sync_settings();
    settings.next_retry_after_ts = "9999-12-31T23:59:59Z";
    ASSERT_TRUE(save_sync_settings(settings));
  }
};

TEST_P(InterruptedPush, ServerKilledMidPushThenRestartedLosesAndDuplicatesNothing) {
  ASSERT_TRUE(commit("quill", "notes.md", "start\n", "start"));
  ASSERT_NO_FATAL_FAILURE(hold_back_sync());
  // The bulk goes in with plain git: the limits of a payload commit are
  // LargePayload's subject, not this test's.
  for (int n = 0; n < kBulkCommits; ++n) {
    const std::string name = "bulk-" + std::to_string(n) + ".bin";
    qel::testing::write_random_file(worktree_ / name, kBulkFileBytes, 1000 + static_cast<std::uint64_t>(n));
    (void)git_ok(worktree_, {"add", "--", name});
    (void)git_ok(worktree_, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
                             "bulk " + std::to_string(n)});
  }
  ASSERT_TRUE(commit("quill", "notes.md", "held back\n", "held back"));  // no sync: backing off
  ASSERT_NO_FATAL_FAILURE(step_over_backoff());

  // The next commit's sync pushes all of it; the server dies under it.
  std::atomic<bool> done{false};
  std::expected<void, TrackedError> during = std::unexpected(TrackedError::git_failed("not run"));
  std::thread syncing([&] {
    during = commit("quill", "notes.md", "during the crash\n", "during the crash");
    done = true;
  });
  const auto deadline = Clock::now() + 60s;
  std::uintmax_t seen = 0;
  while (!done && Clock::now() < deadline && (seen = bytes_arriving(server().dir())) < kKillAfterBytes) {
    std::this_thread::sleep_for(2ms);
  }
  const bool killed_mid_push = !done && seen >= kKillAfterBytes;
  server().kill();
  syncing.join();
  ASSERT_TRUE(during) << during.error().debug();
  ASSERT_TRUE(killed_mid_push) << "the push was not caught under way (" << seen << " bytes seen)";

  const SyncSettings failed = load_sync_settings();
  std::cout << "[interrupted-push] " << qel::testing::transport_name(GetParam()) << " | killed after " << seen
            << " bytes | " << qel::testing::one_line(failed.last_failure_reason.value_or("<none>")) << "\n";
  EXPECT_EQ(failed.consecutive_failures, 1u);

  ASSERT_TRUE(server().start());
  ASSERT_NO_FATAL_FAILURE(step_over_backoff());
  const auto after = commit("quill", "notes.md", "after the restart\n", "after the restart");
  ASSERT_TRUE(after) << after.error().debug();

  EXPECT_EQ(git_ok(remote(), {"rev-parse", "a-quill"}), git_ok(worktree_, {"rev-parse", "HEAD"}));
  std::map<std::string, int> subjects;
  std::istringstream log(git_ok(remote(), {"log", "--format=%s", "a-quill"}));
  for (std::string line; std::getline(log, line);) ++subjects[line];
  std::map<std::string, int> expected{{"init: tracked seed", 1}, {"start", 1}, {"held back", 1},
                                      {"during the crash", 1}, {"after the restart", 1}};
  for (int n = 0; n < kBulkCommits; ++n) expected["bulk " + std::to_string(n)] = 1;
  EXPECT_EQ(subjects, expected);
  const auto fsck = qel::testing::git_output(remote(), {"fsck", "--strict"});
  EXPECT_TRUE(fsck.success) << fsck.stderr_bytes;
  expect_clean_settings();
}

INSTANTIATE_TEST_SUITE_P(Http, InterruptedPush, ::testing::Values(Transport::Http), qel::testing::server_program_name);
INSTANTIATE_TEST_SUITE_P(Ssh, InterruptedPush, ::testing::Values(Transport::Ssh), qel::testing::server_program_name);
INSTANTIATE_TEST_SUITE_P(Daemon, InterruptedPush, ::testing::Values(Transport::Daemon),
                         qel::testing::server_program_name);

}  // namespace
}  // namespace qel
