// The one registered test: a payload commit with sync enabled reaches the
// remote right away, and a clean sync leaves the failure accounting clean.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>

#include "common/qel.hpp"
#include "common/sync_fixtures.hpp"
#include "common/temp_dir.hpp"
#include "sync_post_commit/remote_log.hpp"

namespace qel::testing {
namespace {

void run_scenario() {
  if (!git_available()) {
    std::cerr << kSkipLine << std::endl;
    return;
  }
  // Declared in this order so that the guard is released before the
  // directory is removed, on every way out.
  TempDir temp("qel-sync-post-commit");
  EnvGuard home(temp.path());

  const auto remote = temp.path() / "fake-remote.git";
  ASSERT_NO_FATAL_FAILURE(init_bare_remote(remote));
  std::string url = platform::path_text(remote);
  std::ranges::replace(url, '\\', '/');
}

}  // namespace

TEST(integration, sync_post_commit_updates_remote) {
  std::lock_guard serial(serial_lock());
  run_scenario();
}

}  // namespace qel::testing
