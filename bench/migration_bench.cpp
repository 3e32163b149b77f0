// The import of the older flat layout: N agents, each with a log, a context
// file and an older info record, moved into N new worktrees and committed.
// 10, 100 and 1000 agents; QEL_BENCH_MIGRATION_1000=0 leaves out the 1000
// (a minute or so on a loaded 2-CPU machine).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/tracked/migration.hpp"
#include "common/tracked/store.hpp"
#include "support.hpp"

namespace qel::bench {

using detail::legacy_agent_dir;
using detail::legacy_info_path;

namespace {

// Each iteration builds a fresh home, because an import consumes its flat files and can't be
// repeated in place. Only the import is timed, and its time is divided by the agent count so that
// runs of different sizes can be compared.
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
    // One flag gathers every write: after the first failure the && skips the later writes, and the
    // check below the loop ends the benchmark before anything is timed.
    bool written = true;
    for (std::size_t i = 0; i < agents; ++i) {
      const std::string id = fmt::format("agent{:04}", i);
      written = written && write_text(tracked / (id + ".log"), fmt::format("{} started\n{} stopped\n", id, id));
      written = written && write_text(tracked / (id + ".md"), fmt::format("# {}\n\nworking on the runner\n", id));
      std::filesystem::create_directories(legacy_agent_dir(id));
      // The history holds both kinds of entry, a bare string and an object with branch and dates,
      // so the import meets each of them for every agent.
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
    // The count must match exactly, so a partial import is reported as an error too. The || tests
    // for failure first, which keeps the dereference from touching an empty result.
    if (!migrated || *migrated != agents) {
      state.SkipWithError(fmt::format("migrated {} of {} agents", migrated ? *migrated : 0, agents).c_str());
      break;
    }
  }
  // Nothing was timed if the set-up failed in the first iteration, and there is no median to take.
  if (per_agent.empty()) return;
  const double each = median(per_agent);
  state.counters["per_agent_ms"] = each * 1e3;
  set_absolute(fmt::format("legacy import, {} agents, per agent", agents), format_ms(each),
               fmt::format("whole run {}; median of {}", format_ms(each * static_cast<double>(agents)),
                           per_agent.size()));
  // Static, so it outlives this call: the 10-agent run leaves its figure here for the 1000-agent
  // run to divide by.
  static std::map<std::size_t, double> per_agent_at;
  per_agent_at[agents] = each;
  if (agents == 1000) {
    set_figure("legacy import, 1000 agents, whole run",
               Figure{false, format_ms(each * 1000), "< 60 s", "one commit per agent"});
    // The 10-agent run may have been filtered out. Without this check operator[] would insert 0
    // and the ratio would divide by it.
    if (per_agent_at.contains(10)) {
      set_ratio("legacy import, per-agent time at 1000 agents / at 10", format_ratio(each / per_agent_at[10]),
                "≤ 1.2", fmt::format("{} and {} per agent", format_ms(each), format_ms(per_agent_at[10])));
    }
  }
}

bool run_thousand() {
  // Only the exact text "0" turns the large run off; unset, or a value such as "no", leaves it on.
  const char* choice = std::getenv("QEL_BENCH_MIGRATION_1000");
  return choice == nullptr || std::string_view(choice) != "0";
}

// Registered at start-up so that the 1000-agent run can be left out.
const bool registered = [] {
  // Registered ahead of the 1000-agent run, which needs this one's figure for its ratio.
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
  // Read while statics are initialised, before main, so the variable must already be in the
  // environment when the process starts.
  if (run_thousand()) {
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
