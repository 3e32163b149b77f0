// The time limits that depend on what a step does: the payload steps' limits
// by size, and the second run of a step that ran out of time.
#include "common/git/limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/git/runner.hpp"
#include "support/git_recorder.hpp"

namespace qel {

using detail::run_git_retrying;

namespace {

using namespace std::chrono_literals;
using qel::testing::GitRecorder;
using qel::testing::GitRule;
using std::chrono::milliseconds;

constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;

TEST(PayloadLimit, GrowsWithEachWholeMebibyte) {
  struct Case {
    std::string_view name;
    milliseconds step;
    std::uintmax_t bytes;
    milliseconds limit;
  };
  constexpr Case cases[] = {
      {"empty", limits::kLocalStep, 0, 500ms},
      {"just under 1 MiB", limits::kLocalStep, kMiB - 1, 500ms},
      {"1 MiB", limits::kLocalStep, kMiB, 1'500ms},
      {"15 MiB and a bit", limits::kLocalStep, 15 * kMiB + 12345, 15'500ms},
      {"16 MiB", limits::kLocalStep, 16 * kMiB, 16'500ms},
      {"64 MiB", limits::kLocalStep, 64 * kMiB, 64'500ms},
      {"200 MiB", limits::kLocalStep, 200 * kMiB, 200'500ms},
      {"200 MB", limits::kLocalStep, 200'000'000, 190'500ms},
      {"import, small", limits::kTreeStep, 4096, 2'000ms},
      {"import, 200 MiB", limits::kTreeStep, 200 * kMiB, 202'000ms},
      {"just under a day", limits::kLocalStep, 86'399 * kMiB, 86'399'500ms},
      {"a day", limits::kLocalStep, 86'400 * kMiB, 86'400'000ms},
      {"past a day", limits::kLocalStep, 100'000 * kMiB, limits::kPayloadLimitCeiling},
      {"largest size", limits::kLocalStep, UINTMAX_MAX, limits::kPayloadLimitCeiling},
      {"step past the ceiling", limits::kPayloadLimitCeiling + 1ms, 10 * kMiB, limits::kPayloadLimitCeiling + 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limits::for_payload(c.step, c.bytes), c.limit);
  }
}

// The sync's stash and push: 30 s for what carries little, a second per
// whole MiB stashed and two per MiB pushed on top, up to a day.
TEST(PayloadLimit, StashAndPushGrowWithWhatTheyCarry) {
  struct Case {
    std::string_view name;
    std::uintmax_t bytes;
    milliseconds stash;
    milliseconds push;
  };
  constexpr Case cases[] = {
      {"nothing", 0, 30'000ms, 30'000ms},
      {"just under 1 MiB", kMiB - 1, 30'000ms, 30'000ms},
      {"1 MiB", kMiB, 31'000ms, 32'000ms},
      {"300 MiB", 300 * kMiB, 330'000ms, 630'000ms},
      {"2 GB", 2'000'000'000, 1'937'000ms, 3'844'000ms},
      {"2.5 GB", 2'500'000'000, 2'414'000ms, 4'798'000ms},
      {"past a day pushed", 43'200 * kMiB, 43'230'000ms, limits::kPayloadLimitCeiling},
      {"largest size", UINTMAX_MAX, limits::kPayloadLimitCeiling, limits::kPayloadLimitCeiling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limits::for_stash(c.bytes), c.stash);
    EXPECT_EQ(limits::for_push(c.bytes), c.push);
  }
}

// Each path adds kPerStagedPath, however small its file: 1,203 small files
// (a `git add` of 0.9 s under Wine) get 2.9 s, 5,000 get 10.5 s.
TEST(PayloadLimit, GrowsWithTheNumberOfPaths) {
  struct Case {
    const char* name;
    milliseconds limit;
    std::uintmax_t paths;
    milliseconds grown;
  };
  constexpr Case cases[] = {
      {"no path", limits::kLocalStep, 0, 500ms},
      {"one path", limits::kLocalStep, 1, 502ms},
      {"1,203 paths", limits::kLocalStep, 1'203, 2'906ms},
      {"5,000 paths", limits::kLocalStep, 5'000, 10'500ms},
      {"with the bytes' share", limits::for_payload(limits::kLocalStep, 16u << 20), 5'000, 26'500ms},
      {"past a day", limits::kLocalStep, 100'000'000, limits::kPayloadLimitCeiling},
      {"most paths", limits::kLocalStep, UINTMAX_MAX, limits::kPayloadLimitCeiling},
      {"limit past the ceiling", limits::kPayloadLimitCeiling + 1ms, 10, limits::kPayloadLimitCeiling + 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limits::for_paths(c.limit, c.paths), c.grown);
  }
}

TEST(StepLimits, NextLargerFollowsTheTable) {
  struct Case {
    milliseconds limit;
    std::optional<milliseconds> next;
  };
  constexpr Case cases[] = {
      {0ms, 500ms},        {500ms, 2'000ms},     {800ms, 2'000ms}, {2'000ms, 5'000ms},
      {5'000ms, 30'000ms}, {30'000ms, std::nullopt}, {60'000ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    EXPECT_EQ(limits::next_larger(c.limit), c.next);
  }
}

// A run cut short by its limit runs once more under the next one; any other
// outcome stands as it is.  The sleeps lie between the two limits (500 ms,
// 2 s) with room on each side for a slow process start.
TEST(RunGitRetrying, RunsOnceMoreUnderTheNextLimitOnlyAfterATimeOut) {
  struct Case {
    std::string_view name;
    GitRule rule;
    bool success;
    std::size_t runs;
  };
  const Case cases[] = {
      {"in time", GitRule("-c core.longpaths=true --version").run_git(), true, 1},
      {"slower than the first limit", GitRule("-c core.longpaths=true --version").sleep(800ms).run_git(), true, 2},
      {"slower than both", GitRule("-c core.longpaths=true --version").sleep(10s), false, 2},
      {"refused", GitRule("-c core.longpaths=true --version").write_stderr("no\n").exit(1), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRecorder recorder({c.rule});
    const auto out = run_git_retrying({"--version"}, std::nullopt, limits::kLocalStep);
    EXPECT_EQ(out.has_value(), c.success) << (out ? *out : out.error().debug());
    EXPECT_EQ(recorder.count("--version"), c.runs);
    if (!c.success && c.runs == 2) {
      EXPECT_EQ(out.error().kind(), GitRunError::Kind::Timeout);
    }
  }
}

}  // namespace
}  // namespace qel
