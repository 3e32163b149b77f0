#pragma once
// The fixture of the remote tests: a private home (TrackedHomeTest), git
// servers on 127.0.0.1 started on demand, and at the end a check that
// nothing the test started still runs.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.hpp"
#include "common/tracked_home.hpp"
#include "servers/git_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qel::testing {

class RemoteTest : public TrackedHomeTest {
 protected:
  void TearDown() override;

  // start_server starts a server of the transport (on a free port, or on
  // the first of `ports` that works) and sets the client variables it
  // needs; skips the test when the transport's package is not installed.
  // Use with ASSERT_NO_FATAL_FAILURE; check IsSkipped() after it.
  void start_server(Transport transport, const std::vector<std::uint16_t>& ports = {});
  // The servers started so far, in order.
  [[nodiscard]] GitServer& server(std::size_t index = 0) { return *servers_.at(index); }

  // new_remote_repo creates an empty bare repository `name` on the server.
  void new_remote_repo(const GitServer& server, std::string_view name);

  // enable_sync stores sync settings: Enabled, `url`, nothing failed.
  void enable_sync(const std::string& url);

  // open_worktree gives the agent's worktree (creating and wiring it).
  std::filesystem::path open_worktree(std::string_view id);

  // commit writes `content` to `file` in the agent's worktree and commits
  // it through the library.
  [[nodiscard]] std::expected<void, TrackedError> commit(std::string_view id, std::string_view file,
                                                         std::string_view content, std::string_view message);

  // step_over_backoff moves next_retry_after_ts into the past, so that the
  // next commit syncs whatever failed before.
  void step_over_backoff();

  // expect_clean_settings: no failure counted or remembered.
  static void expect_clean_settings();

 private:
  std::vector<std::unique_ptr<TempDir>> server_dirs_;
  std::vector<std::unique_ptr<GitServer>> servers_;
  std::vector<std::unique_ptr<ScopedEnv>> client_env_;
};

// A RemoteTest with one server of the test's transport, an empty bare
// repository "agents.git" on it, sync enabled towards it and the worktree of
// agent "quill".
class OneRepositoryTest : public RemoteTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override;
  [[nodiscard]] std::filesystem::path remote() { return server().repos() / "agents.git"; }

  std::filesystem::path worktree_;
};

// A TempDir whose path does not hold "404": paths show up in git's
// messages, and a random directory name must not change how one reads.
[[nodiscard]] std::unique_ptr<TempDir> temp_dir_without_404(std::string_view prefix);

// one_line shows a multi-line text on one line, line ends as " / ".
[[nodiscard]] std::string one_line(std::string_view text);

// A test name suffix for a transport: "lighttpd", "sshd", "git_daemon".
[[nodiscard]] std::string server_program_name(const ::testing::TestParamInfo<Transport>& info);

}  // namespace qel::testing
