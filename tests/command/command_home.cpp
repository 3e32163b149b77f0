/*
 * Prepares the scene for command tests: a bare remote in the scratch directory, saved sync
 * settings, and payloads written or committed through library calls. SetUp must run before
 * enabled(), which reads the path it sets, and a failed step is reported as a fatal test failure.
 */
#include "command_home.hpp"

#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"

namespace qel::testing {

void CommandHome::SetUp() {
  TrackedHomeTest::SetUp();
  // A skip in the base SetUp only returns from that function, so it has to be asked for here.
  if (IsSkipped()) return;
  remote_ = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(init_bare_remote(remote_));
}

void CommandHome::write_settings(const SyncSettings& settings) {
  const auto saved = save_sync_settings(settings);
  ASSERT_TRUE(saved) << saved.error().message();
}

SyncSettings CommandHome::enabled() const {
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = platform::path_text(remote_);
  return settings;
}

void CommandHome::write_in_worktree(std::string_view id, std::string_view name, std::string_view content) {
  const auto worktree = ensure_worktree(id);
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const auto written = platform::write_file(*worktree / platform::path_from_text(name), content);
  ASSERT_TRUE(written) << written.error().message();
}

void CommandHome::commit_payload(std::string_view id, std::string_view name, std::string_view content,
                                 std::string_view message) {
  // A fatal assertion leaves only the helper it stands in; the wrapper stops here, before a commit
  // without its file.
  ASSERT_NO_FATAL_FAILURE(write_in_worktree(id, name, content));
  const auto committed = commit_agent_payload(id, {std::string(name)}, message);
  ASSERT_TRUE(committed) << committed.error().debug();
}

}  // namespace qel::testing
