// load_sync_settings and save_sync_settings on a settings file that also
// holds members of other features.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "support.hpp"

namespace qel::bench {
namespace {

// The text and counter fields set here differ from an empty record, so the equality checks in
// settings_step fail when a load falls back to defaults.
SyncSettings busy_record() {
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = "/srv/git/agents.git";
  settings.last_prompted_ts = "2026-05-27T09:30:00Z";
  settings.consecutive_failures = 2;
  settings.recovered_aborts = 1;
  settings.last_failure_ts = "2026-05-27T09:31:00Z";
  settings.last_failure_reason = "push rejected: remote has commits the worktree lacks";
  settings.next_retry_after_ts = "2026-05-27T09:36:00Z";
  return settings;
}

// In settings_step, Load skips the save, Save skips the load and RoundTrip does both.
// settings_large only tells Load from the rest: any other value takes its update branch.
enum class Step { Load, Save, RoundTrip };

void settings_step(benchmark::State& state, Step step, const std::string& line) {
  TempDir scratch("qel-bench-settings");
  // Set before the settings path is first asked for, and, being declared after scratch, undone
  // before the directory object is destroyed.
  ScopedEnv home("QEL_HOME", scratch.path().native());
  // Other features' members come before and after "sync" and must survive.
  if (!write_text(sync_settings_path(),
                  R"({"theme": {"name": "dark", "size": 12}, "sync": {"state": "unset"}, "recent": [1, 2, 3]})")) {
    state.SkipWithError("cannot write settings.json");
    return;
  }
  const SyncSettings record = busy_record();
  // Besides checking the round trip once outside the timing, this save puts the record into the
  // file. The Load step depends on that, since it never saves and the file starts with state
  // "unset".
  if (!save_sync_settings(record) || load_sync_settings() != record) {
    state.SkipWithError("the settings do not round-trip");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (step != Step::Load && !save_sync_settings(record)) {
      state.SkipWithError("save_sync_settings failed");
      break;
    }
    if (step != Step::Save) {
      const SyncSettings loaded = load_sync_settings();
      benchmark::DoNotOptimize(loaded);
      if (loaded != record) {
        state.SkipWithError("loaded record differs from the saved one");
        break;
      }
    }
  }
  // The time covers the whole loop, comparisons included. The floor of 1 keeps the division
  // defined when no iteration is counted; 0.5 s over 1000 iterations gives 0.0005, shown as "500.0
  // µs".
  const double each = seconds_since(start) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  // Google Benchmark may call this function several times with growing iteration counts. Each call
  // replaces the figure under the same line, so the last mean stays.
  set_absolute(line, format_ms(each), fmt::format("mean of {}; settings.json on {}", state.iterations(), scratch.path().parent_path().string()));
}
BENCHMARK_CAPTURE(settings_step, load, Step::Load, std::string("`load_sync_settings`"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(settings_step, save, Step::Save, std::string("`save_sync_settings`"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(settings_step, round_trip, Step::RoundTrip, std::string("`save_sync_settings` + `load_sync_settings` round trip"))
    ->Unit(benchmark::kMicrosecond);

// A settings file that other features filled: 50 000 members, about 1 MB,
// with "sync" last.  Loading it must take time in proportion to its size.
std::string large_settings(int members) {
  std::string text = "{\n";
  // For i = 1234 this adds the member "k01234" with value "v234", 20 bytes with indent, comma and
  // newline, so 50 000 members make 1 000 000 bytes. The trailing comma is valid because "sync"
  // always follows.
  for (int i = 0; i < members; ++i) text += fmt::format("  \"k{:05}\": \"v{:03}\",\n", i, i % 1000);
  text += R"(  "sync": {"state": "enabled", "remote_url": "/srv/git/agents.git"})" "\n}";
  return text;
}

void settings_large(benchmark::State& state, Step step, const std::string& line) {
  TempDir scratch("qel-bench-settings");
  ScopedEnv home("QEL_HOME", scratch.path().native());
  constexpr int kMembers = 50'000;
  const std::string text = large_settings(kMembers);
  if (!write_text(sync_settings_path(), text)) {
    state.SkipWithError("cannot write settings.json");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A load is judged by state alone, which comes from the last member of the text. An update
    // instead adds one to recovered_aborts on every pass, so the value to be saved keeps changing.
    if (step == Step::Load) {
      const SyncSettings loaded = load_sync_settings();
      benchmark::DoNotOptimize(loaded);
      if (loaded.state != SyncState::Enabled) {
        state.SkipWithError("the large file did not load");
        break;
      }
    } else if (!update_sync_settings([](SyncSettings& settings) { ++settings.recovered_aborts; })) {
      state.SkipWithError("update_sync_settings failed");
      break;
    }
  }
  const double each = seconds_since(start) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  set_absolute(line, format_ms(each),
               fmt::format("mean of {}; {} members, {:.2f} MB", state.iterations(), kMembers, static_cast<double>(text.size()) / 1e6));
}
BENCHMARK_CAPTURE(settings_large, load, Step::Load, std::string("`load_sync_settings`, 1 MB file of 50 k members"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(settings_large, update, Step::RoundTrip,
                  std::string("`update_sync_settings` (load, change, save), 1 MB file of 50 k members"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
