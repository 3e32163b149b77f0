// The diagnostic sink: a host that sets one gets the library's lines instead
// of standard error, and gets standard error back when it removes it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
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

// One line of each kind, as a sink with kinds is told it.
struct Told {
  DiagnosticKind kind;
  std::string line;
};

TEST_F(Diagnostics, KindedSinkIsToldEachLinesKindBesideItsText) {
  struct Case {
    std::string_view name;
    std::function<void()> provoke;
    DiagnosticKind kind;
    std::string_view starts;
  };
  const Case cases[] = {
      {"a repair: a stale index lock removed",
       [this] {
         ASSERT_TRUE(ensure_worktree("quill"));
         (void)plant_stale_lock();
         ASSERT_TRUE(ensure_worktree("quill"));
       },
       DiagnosticKind::Repair, "tracked: removed stale index.lock at "},
      {"a warning: settings that are not a JSON object",
       [] {
         std::ofstream(sync_settings_path()) << "[1,2]";
         ASSERT_TRUE(save_sync_settings(SyncSettings{}));
       },
       DiagnosticKind::Warning, "WARNING: "},
      {"a summary: the import of the older layout",
       [] {
         fs::create_directories(tracked_dir());
         std::ofstream(tracked_dir() / "x.md") << "x context\n";
         ASSERT_TRUE(init_tracked_store());
       },
       DiagnosticKind::Summary, "migrated 1 agents to forked layout"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard own_home(scratch() / fmt::format("home-{}", n++));
    std::vector<Told> told;
    (void)set_diagnostic_sink(
        [&](DiagnosticKind kind, std::string_view line) { told.push_back({kind, std::string(line)}); });
    ASSERT_NO_FATAL_FAILURE(c.provoke());
    (void)set_diagnostic_sink({});
    // Other lines may come too (the stamp's warning, here in no checkout).
    const auto line = std::ranges::find_if(told, [&](const Told& one) { return one.line.starts_with(c.starts); });
    ASSERT_NE(line, told.end()) << told.size() << " lines, none starting " << c.starts;
    EXPECT_EQ(diagnostic_kind_text(line->kind), diagnostic_kind_text(c.kind)) << line->line;
  }
}

// A sink with kinds handed back as a line sink, and called by the line sink
// that replaced it for each line, still gets the line's kind; the line sink
// it replaced comes back as it was.
TEST_F(Diagnostics, LineSinkForwardingToAKindedOneKeepsTheKind) {
  std::vector<Told> told;
  (void)set_diagnostic_sink(
      [&](DiagnosticKind kind, std::string_view line) { told.push_back({kind, std::string(line)}); });
  auto forward = std::make_shared<DiagnosticSink>();
  std::vector<std::string> seen;
  *forward = set_diagnostic_sink([&seen, forward](std::string_view line) {
    seen.emplace_back(line);
    (*forward)(line);
  });
  ASSERT_TRUE(*forward);
  ASSERT_TRUE(ensure_worktree("quill"));
  (void)plant_stale_lock();
  ASSERT_TRUE(ensure_worktree("quill"));
  const KindedDiagnosticSink replaced = set_diagnostic_sink(KindedDiagnosticSink{});
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, DiagnosticKind::Repair);
  EXPECT_EQ(told[0].line, seen[0]);
  // The line sink comes back wrapped as a sink with kinds, which it ignores.
  ASSERT_TRUE(replaced);
  replaced(DiagnosticKind::Summary, "handed back");
  EXPECT_EQ(seen.back(), "handed back");
  *forward = {};
}

TEST(DiagnosticKindText, NamesEachKind) {
  EXPECT_EQ(diagnostic_kind_text(DiagnosticKind::Warning), "warning");
  EXPECT_EQ(diagnostic_kind_text(DiagnosticKind::Repair), "repair");
  EXPECT_EQ(diagnostic_kind_text(DiagnosticKind::Summary), "summary");
}

}  // namespace
}  // namespace qel::testing
