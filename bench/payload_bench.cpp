// Large payloads: commit_agent_payload of one file of 1, 16, 64 and 200 MiB,
// measured against the time limit its staging and commit steps get, and
// against plain `git add` + `git commit` of the same file.  The bytes are
// incompressible, the slowest kind for git (it deflates everything it
// stores), so the margin shown is the smallest a payload of that size has.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/git/identity.hpp"
#include "common/git/limits.hpp"
#include "common/owlery/layout.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "support.hpp"
#include "support/random_file.hpp"

namespace qel::bench {

using detail::kBootstrapEmail;
using detail::kBootstrapName;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kAgent = "bench";
constexpr std::string_view kPayload = "payload.bin";

// A new version of the payload: its first bytes change, so that there is
// something to commit, and git reads and deflates the whole file again.
bool touch_payload(const std::filesystem::path& path, int serial) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const std::string mark = fmt::format("{:016}", serial);
  file.write(mark.data(), static_cast<std::streamsize>(mark.size()));
  return static_cast<bool>(file);
}

void BM_CommitLargePayload(benchmark::State& state) {
  const auto mebibytes = static_cast<std::uintmax_t>(state.range(0));
  const std::uintmax_t size = mebibytes << 20;
  TempDir scratch("qel-bench-payload");
  ScopedEnv home("QEL_HOME", (scratch.path() / "home").native());
  ScopedEnv no_machine_variable("COMPUTERNAME", std::nullopt);
  const auto worktree = ensure_worktree(kAgent);
  if (!worktree) {
    state.SkipWithError(("ensure_worktree failed: " + worktree.error().message()).c_str());
    return;
  }
  const auto payload = *worktree / kPayload;
  try {
    testing::write_random_file(payload, size, mebibytes);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const std::string dir = worktree->string();
  const std::string user_name = "user.name=" + std::string(kBootstrapName);
  const std::string user_email = "user.email=" + std::string(kBootstrapEmail);

  int serial = 0;
  std::vector<double> library_times;
  std::vector<double> plain_times;
  Interleaving turns;
  for (auto _ : state) {
    std::string error;
    const auto run_library = [&] {
      if (!touch_payload(payload, ++serial)) error = "cannot change the payload";
      const auto start = Clock::now();
      const auto done = commit_agent_payload(kAgent, {std::string(kPayload)}, fmt::format("payload {}", serial));
      library_times.push_back(seconds_since(start));
      if (!done) error = "commit_agent_payload failed: " + done.error().message();
    };
    const auto run_plain = [&] {
      if (!touch_payload(payload, ++serial)) error = "cannot change the payload";
      const auto start = Clock::now();
      const bool added = plain_run({"git", "-C", dir, "add", "--", std::string(kPayload)}).success;
      const bool made = added && plain_run({"git", "-C", dir, "-c", user_name, "-c", user_email, "commit", "-q", "-m",
                                            fmt::format("payload {}", serial)})
                                     .success;
      plain_times.push_back(seconds_since(start));
      if (!made) error = "plain git add + commit failed";
    };
    turns.run(run_library, run_plain);
    state.SetIterationTime(library_times.back());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }

  const double library_median = median(library_times);
  const double plain_median = median(plain_times);
  // What staging and committing one file of this size may take at most.
  const auto step_limit = limits::for_payload(limits::kLocalStep, size);
  const double limit_seconds = std::chrono::duration<double>(step_limit).count();
  state.counters["library_ms"] = library_median * 1e3;
  state.counters["plain_ms"] = plain_median * 1e3;
  state.counters["limit_ms"] = limit_seconds * 1e3;
  set_ratio(fmt::format("`commit_agent_payload` of a {} MiB file (incompressible) / its staging limit", mebibytes),
            format_ratio(library_median / limit_seconds), "< 1 (it commits)",
            fmt::format("median {} of a {} limit (500 ms + {} ms per MiB); plain git add + commit {}; {} pairs",
                        format_ms(library_median), format_ms(limit_seconds), limits::kPerStagedMebibyte.count(),
                        format_ms(plain_median), library_times.size()));
}
BENCHMARK(BM_CommitLargePayload)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(200)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
