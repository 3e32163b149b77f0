// The import of the older flat layout: N agents, each with a log, a context
// file and an older info record, moved into N new worktrees and committed.
// 1000 agents take minutes (about 5 on a 2-CPU machine); they run only with
// QEL_BENCH_MIGRATION_1000=1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/tracked/migration.hpp"
#include "common/tracked/store.hpp"
#include "support.hpp"

namespace qel::bench {
namespace {

void BM_LegacyMigration(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  ScopedEnv no_machine_variable("COMPUTERNAME", std::nullopt);
  std::vector<double> per_agent;
  for (auto _ : state) {
    TempDir scratch("qel-bench-migration");
    ScopedEnv home("QEL_HOME", scratch.path().native());
    // The store first (nothing to import yet), then the flat files.
    if (auto store = init_tracked_store(); !store) {
      state.SkipWithError(("init_tracked_store failed: " + store.error().message()).c_str());
      break;
    }
    const auto tracked = tracked_dir();
    bool written = true;
    for (std::size_t i = 0; i < agents; ++i) {
      const std::string id = fmt::format("agent{:04}", i);
      written = written && write_text(tracked / (id + ".log"), fmt::format("{} started\n{} stopped\n", id, id));
      written = written && write_text(tracked / (id + ".md"), fmt::format("# {}\n\nworking on the runner\n", id));
      std::filesystem::create_directories(legacy_agent_dir(id));
      written = written && write_text(legacy_info_path(id), R"({"project_history": ["qel", {"name": "owl",)"
                                                            R"( "branch": "main", "first_seen": "2025-01-02T03:04:05Z",)"
                                                            R"( "last_seen": "2025-02-03T04:05:06Z"}]})");
    }
    if (!written) {
      state.SkipWithError("cannot write the flat files");
      break;
    }

    const auto start = std::chrono::steady_clock::now();
    const auto migrated = migrate_legacy_layout(/*orphan_recovery=*/true);
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    per_agent.push_back(elapsed / static_cast<double>(agents));
    if (!migrated || *migrated != agents) {
      state.SkipWithError(fmt::format("migrated {} of {} agents", migrated ? *migrated : 0, agents).c_str());
      break;
    }
  }
  if (per_agent.empty()) return;
  const double each = median(per_agent);
  state.counters["per_agent_ms"] = each * 1e3;
  set_absolute(fmt::format("legacy migration, {} agents, per agent", agents), format_ms(each),
               fmt::format("whole run {}; median of {}", format_ms(each * static_cast<double>(agents)),
                           per_agent.size()));
  const char* full = std::getenv("QEL_BENCH_MIGRATION_1000");
  if (agents == 100 && (full == nullptr || std::string_view(full) != "1")) {
    set_absolute("legacy migration, 1000 agents, whole run", fmt::format("≥ {:.0f} s (extrapolated)", each * 1000),
                 "not run (QEL_BENCH_MIGRATION_1000=1 runs it): 100 agents' per-agent time × 1000, a lower bound "
                 "since each agent's git runs take longer as worktrees accumulate");
  }
}

// Registered at start-up so that the 1000-agent run can be asked for.
const bool registered = [] {
  benchmark::RegisterBenchmark("BM_LegacyMigration", BM_LegacyMigration)
      ->Arg(10)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_LegacyMigration", BM_LegacyMigration)
      ->Arg(100)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  const char* full = std::getenv("QEL_BENCH_MIGRATION_1000");
  if (full != nullptr && std::string_view(full) == "1") {
    benchmark::RegisterBenchmark("BM_LegacyMigration", BM_LegacyMigration)
        ->Arg(1000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace qel::bench
