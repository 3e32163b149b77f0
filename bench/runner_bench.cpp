// run_git against a plain posix_spawn of the same command, and how long
// run_git takes to come back after a time-out.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/git/runner.hpp"
#include "support.hpp"

namespace qel::bench {

using detail::run_git;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two runners take turns, and which goes first alternates, so that
// whatever else the machine does weighs on both alike.
void BM_RunGitVersion(benchmark::State& state) {
  const std::vector<std::string> args{"--version"};
  const std::vector<std::string> plain_argv{"git", "--version"};
  for (int i = 0; i < 10; ++i) {  // warm the caches of both paths
    (void)run_git(args, std::nullopt, 10s);
    (void)plain_run(plain_argv);
  }

  std::vector<double> library_times;
  std::vector<double> plain_times;
  Interleaving turns;
  for (auto _ : state) {
    double library_time = 0;
    const auto library = [&] {
      const auto start = Clock::now();
      auto out = run_git(args, std::nullopt, 10s);
      library_time = seconds_since(start);
      if (!out || !out->starts_with("git version")) state.SkipWithError("run_git --version failed");
    };
    const auto plain = [&] {
      const auto start = Clock::now();
      auto out = plain_run(plain_argv);
      plain_times.push_back(seconds_since(start));
      if (!out.success || !out.out.starts_with("git version")) state.SkipWithError("plain git --version failed");
    };
    turns.run(library, plain);
    library_times.push_back(library_time);
    state.SetIterationTime(library_time);
  }

  const double library_median = median(library_times);
  const double plain_median = median(plain_times);
  const double ratio = library_median / plain_median;
  state.counters["run_git_ms"] = library_median * 1e3;
  state.counters["plain_ms"] = plain_median * 1e3;
  state.counters["ratio"] = ratio;
  set_ratio("`run_git({\"--version\"})` / plain posix_spawn+poll+waitpid, ratio of medians", format_ratio(ratio),
            "≤ 1.15", fmt::format("{} interleaved pairs", library_times.size()));
  set_absolute("`run_git({\"--version\"})`, median", format_ms(library_median),
               fmt::format("plain spawn: {}", format_ms(plain_median)));
}
BENCHMARK(BM_RunGitVersion)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);

// The time from the limit running out to run_git's return.  The fake git
// writes its process id first, so that whatever it left running can be
// ended afterwards by its process group (git runs in a session of its own).
void timeout_overshoot(benchmark::State& state, const std::string& label, const std::string& body) {
  TempDir scratch("qel-bench-timeout");
  const auto pid_file = scratch.path() / "pid";
  FakeGit git(fmt::format("echo $$ > '{}'\n{}", pid_file.string(), body));
  constexpr auto kLimit = 200ms;

  std::vector<double> overshoots;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto out = run_git({"status"}, std::nullopt, kLimit);
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    overshoots.push_back(elapsed - std::chrono::duration<double>(kLimit).count());
    if (out || out.error().kind() != GitRunError::Kind::Timeout) state.SkipWithError("expected a time-out");

    pid_t group = 0;
    std::ifstream(pid_file) >> group;
    if (group > 1) ::kill(-group, SIGKILL);
  }
  const double typical = median(overshoots);
  const double worst = *std::ranges::max_element(overshoots);
  state.counters["overshoot_ms"] = typical * 1e3;
  state.counters["worst_overshoot_ms"] = worst * 1e3;
  set_absolute(fmt::format("time-out overshoot, {} (limit 200 ms)", label), format_ms(typical),
               fmt::format("median of {}; worst {}", overshoots.size(), format_ms(worst)));
}
BENCHMARK_CAPTURE(timeout_overshoot, hanging_git, std::string("hanging git (`exec sleep 30`)"),
                  std::string("exec sleep 30"))
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(timeout_overshoot, child_holds_pipes, std::string("child holds the pipes (`sleep 30 & sleep 30`)"),
                  std::string("sleep 30 &\nsleep 30"))
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
