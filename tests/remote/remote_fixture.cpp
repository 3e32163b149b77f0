/*
 * Carries a remote test from server start to the final process check. A test starts a server,
 * creates a bare repository in it, saves its URL in the sync settings and then commits through the
 * library, which syncs as those settings say. Servers, their directories and the client
 * environment are kept in the fixture until TearDown.
 */
#include "remote_fixture.hpp"

#include <fstream>

#include "common/owlery/settings.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "leftovers.hpp"

namespace qel::testing {

void RemoteTest::TearDown() {
  // Servers stop first, or their own processes would count as left behind.
  for (auto& server : servers_) server->stop();
  // Whatever this test started names a file under its scratch directory (the
  // homes, the worktrees) or under a server's directory.
  std::vector<std::string> needles{scratch().string() + "/"};
  for (const auto& dir : server_dirs_) needles.push_back(dir->path().string() + "/");
  expect_no_process_left(needles);
  client_env_.clear();
}

void RemoteTest::start_server(Transport transport, const std::vector<std::uint16_t>& ports) {
  // GTEST_SKIP returns from this function only, so callers test IsSkipped() before they use
  // server().
  if (auto reason = unavailable_reason(transport)) {
    GTEST_SKIP() << *reason;
  }
  // Error texts can quote the server's path, and a 404 in it would blur the tests about that
  // number.
  server_dirs_.push_back(temp_dir_without_404("qel-server"));
  servers_.push_back(make_git_server(transport, server_dirs_.back()->path()));
  GitServer& server = *servers_.back();
  const auto started = ports.empty() ? server.start() : server.start_on_one_of(ports);
  ASSERT_TRUE(started) << "cannot start the " << transport_name(transport) << " server: " << started.error();
  for (const auto& [name, value] : server.client_environment()) {
    client_env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
}

void RemoteTest::new_remote_repo(const GitServer& server, std::string_view name) {
  ASSERT_NO_FATAL_FAILURE(init_bare_remote(server.repos() / name));
}

void RemoteTest::enable_sync(const std::string& url) {
  // Starting from defaults drops the failure count and back-off of an earlier case, so a test
  // looping over URLs can expect one failure each time.
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = url;
  ASSERT_TRUE(save_sync_settings(settings));
}

std::filesystem::path RemoteTest::open_worktree(std::string_view id) {
  const auto worktree = ensure_worktree(id);
  // ASSERT_TRUE needs a void function, so a failure is recorded here and the caller gets an empty
  // path.
  EXPECT_TRUE(worktree) << worktree.error().debug();
  return worktree.value_or(std::filesystem::path());
}

std::expected<void, TrackedError> RemoteTest::commit(std::string_view id, std::string_view file,
                                                     std::string_view content, std::string_view message) {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the commit reads the file.
  std::ofstream(open_worktree(id) / file, std::ios::binary) << content;
  return commit_agent_payload(id, {std::string(file)}, message);
}

void RemoteTest::step_over_backoff() {
  SyncSettings settings = load_sync_settings();
  // A time long past makes the retry due now, while the failure count stays as it was.
  settings.next_retry_after_ts = "1970-01-01T00:00:00Z";
  ASSERT_TRUE(save_sync_settings(settings));
}

void RemoteTest::expect_clean_settings() {
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.state, SyncState::Enabled);
  EXPECT_EQ(settings.consecutive_failures, 0u);
  EXPECT_EQ(settings.last_failure_reason, std::nullopt);
  EXPECT_EQ(settings.next_retry_after_ts, std::nullopt);
}

std::unique_ptr<TempDir> temp_dir_without_404(std::string_view prefix) {
  for (;;) {
    auto dir = std::make_unique<TempDir>(prefix);
    if (!dir->path().string().contains("404")) return dir;
  }
}

std::string one_line(std::string_view text) {
  std::string line;
  for (char c : text) {
    // "a\r\nb" becomes "a / b".
    if (c == '\n') {
      line += " / ";
    } else if (c != '\r') {
      line += c;
    }
  }
  return line;
}

// GoogleTest allows only letters, digits and underscores in these names, hence "git_daemon".
std::string server_program_name(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::Http: return "lighttpd";
    case Transport::Ssh: return "sshd";
    case Transport::Daemon: return "git_daemon";
  }
  return "unknown";
}

void OneRepositoryTest::SetUp() {
  RemoteTest::SetUp();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(start_server(GetParam()));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(new_remote_repo(server(), "agents.git"));
  ASSERT_NO_FATAL_FAILURE(enable_sync(server().url("agents.git")));
  worktree_ = open_worktree("quill");
}

}  // namespace qel::testing
