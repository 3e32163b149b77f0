// The diagnostic sink: a host that sets one gets the library's lines instead
// of standard error, and gets standard error back when it removes it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
#include "common/qel.hpp"
#include "common/tracked_home.hpp"

namespace qel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Diagnostics : public TrackedHomeTest {
 protected:
  void TearDown() override { (void)set_diagnostic_sink({}); }

  // A stale index lock that the next ensure_worktree removes with a
  // "tracked: removed stale index.lock ..." line.
  fs::path plant_stale_lock() {
    const fs::path lock = seed_dir() / "worktrees" / "quill" / "index.lock";
    std::ofstream(lock).flush();
    fs::last_write_time(lock, fs::file_time_type::clock::now() - 120s);
    return lock;
  }
};

TEST_F(Diagnostics, SinkGetsTheLinesInsteadOfStandardError) {
  ASSERT_TRUE(ensure_worktree("quill"));
  const fs::path lock = plant_stale_lock();
  std::vector<std::string> lines;
  const DiagnosticSink previous = set_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(previous);

  StderrCapture stderr_capture;
  ASSERT_TRUE(ensure_worktree("quill"));
  EXPECT_EQ(stderr_capture.take(), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tracked: removed stale index.lock at " + git_path_text(lock) + " (>60s old, 0 bytes)");
}

TEST_F(Diagnostics, RemovingTheSinkRestoresStandardError) {
  ASSERT_TRUE(ensure_worktree("quill"));
  int calls = 0;
  (void)set_diagnostic_sink([&](std::string_view) { ++calls; });
  const DiagnosticSink replaced = set_diagnostic_sink({});
  ASSERT_TRUE(replaced);
  replaced("handed back");
  EXPECT_EQ(calls, 1);

  const fs::path lock = plant_stale_lock();
  StderrCapture stderr_capture;
  ASSERT_TRUE(ensure_worktree("quill"));
  EXPECT_EQ(stderr_capture.take(),
            "tracked: removed stale index.lock at " + git_path_text(lock) + " (>60s old, 0 bytes)\n");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qel::testing
