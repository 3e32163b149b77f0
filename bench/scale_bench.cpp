// Homes with many agents: what a payload commit costs with 1000 agents
// against 10, what `qel status` takes with 50 and with 1000, and what a bare
// `git worktree add` takes in each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/git/limits.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"
#include "qel/sync_remote.hpp"
#include "support.hpp"

namespace qel::bench {

using detail::run_git;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kCommitter = "agent0000";
constexpr auto kSetupLimit = 120s;

std::string agent_id(std::size_t i) { return fmt::format("agent{:04}", i); }

// A home whose store holds `count` agent worktrees, made with plain git: each
// branch has one commit of its own on top of main, and origin's copy of the
// branch (a remote-tracking ref, as a sync leaves it) is at main, so that
// every agent is one commit ahead and has one unpushed.  Sync is off, or
// (`synced`) on, to a bare remote that holds every agent's branch as the
// store does.
class ManyAgentsHome {
 public:
  ManyAgentsHome(std::size_t count, bool synced) : count_(count) {
    const ScopedEnv home("QEL_HOME", this->home().native());
    const auto store = init_tracked_store();
    if (!store) {
      error_ = "init_tracked_store failed: " + store.error().message();
      return;
    }
    store_ = platform::path_text(*store);
    error_ = populate(store_);
    if (error_.empty() && synced) error_ = sync_to_remote();
  }

  [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] fs::path remote() const { return dir_.path() / "remote.git"; }
  [[nodiscard]] const std::string& store() const { return store_; }
  [[nodiscard]] std::size_t count() const { return count_; }
  // Empty when the home is ready.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string populate(const std::string& store) {
    const auto git = [&](std::vector<std::string> args, std::optional<std::string_view> input = std::nullopt) {
      args.insert(args.begin(), {"-C", store});
      return run_git(args, input, kSetupLimit);
    };
    const auto blob = git({"hash-object", "-w", "--stdin"}, std::string_view("agent notes\n"));
    if (!blob) return "hash-object: " + blob.error().message();
    const auto tree = git({"mktree"}, "100644 blob " + *blob + "\tnotes.md\n");
    if (!tree) return "mktree: " + tree.error().message();
    const auto main = git({"rev-parse", "main"});
    if (!main) return "rev-parse: " + main.error().message();
    const auto work = git({"-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit-tree", *tree, "-p",
                           *main, "-m", "agent work"});
    if (!work) return "commit-tree: " + work.error().message();
    std::string refs;
    for (std::size_t i = 0; i < count_; ++i) {
      refs += fmt::format("create refs/heads/a-{} {}\n", agent_id(i), *work);
      refs += fmt::format("create refs/remotes/origin/a-{} {}\n", agent_id(i), *main);
    }
    if (auto made = git({"update-ref", "--stdin"}, refs); !made) return "update-ref: " + made.error().message();
    const std::string remote = platform::path_text(dir_.path() / "remote.git");
    if (auto added = git({"remote", "add", "origin", remote}); !added) return "remote add: " + added.error().message();
    for (std::size_t i = 0; i < count_; ++i) {
      const std::string id = agent_id(i);
      const auto added = plain_run({"git", "-C", store, "worktree", "add", "-q", "../agents/" + id, "a-" + id});
      if (!added.success) return "worktree add " + id + ": " + added.err;
    }
    return {};
  }

  std::string sync_to_remote() {
    const std::string remote = platform::path_text(this->remote());
    if (auto made = plain_run({"git", "init", "--bare", "-q", "-b", "main", remote}); !made.success) {
      return "init --bare: " + made.err;
    }
    if (auto copied = plain_run({"git", "-C", remote, "fetch", "-q", store_, "refs/heads/*:refs/heads/*"});
        !copied.success) {
      return "fetch into the remote: " + copied.err;
    }
    const ScopedEnv home("QEL_HOME", this->home().native());
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = remote;
    if (!save_sync_settings(settings)) return "cannot save the settings";
    return {};
  }

  std::size_t count_;
  TempDir dir_{"qel-bench-agents"};
  std::string store_;
  std::string error_;
};

// Made once per run and shared by the benchmarks: 1000 worktrees take a while.
const ManyAgentsHome& home_with(std::size_t count, bool synced = false) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<ManyAgentsHome>> homes;
  auto& home = homes[{count, synced}];
  if (!home) home = std::make_unique<ManyAgentsHome>(count, synced);
  return *home;
}

// One payload commit for kCommitter in `home`; its time, or nullopt with
// `error` set.
std::optional<double> commit_in(const ManyAgentsHome& home, int serial, std::string& error) {
  const ScopedEnv env("QEL_HOME", home.home().native());
  if (!write_text(agent_worktree_dir(kCommitter) / "payload.md", fmt::format("payload {}\n", serial))) {
    error = "cannot write the payload";
    return std::nullopt;
  }
  const auto start = Clock::now();
  const auto done = commit_agent_payload(kCommitter, {"payload.md"}, fmt::format("payload {}", serial));
  const double elapsed = seconds_since(start);
  if (!done) {
    error = "commit_agent_payload failed: " + done.error().message();
    return std::nullopt;
  }
  return elapsed;
}

// The homes with 10 and with 1000 agents, or nullptr with the benchmark
// skipped when one could not be made.
std::pair<const ManyAgentsHome*, const ManyAgentsHome*> few_and_many(benchmark::State& state, bool synced = false) {
  const auto& few = home_with(10, synced);
  const auto& many = home_with(1000, synced);
  for (const auto* home : {&few, &many}) {
    if (!home->error().empty()) {
      state.SkipWithError(home->error().c_str());
      return {nullptr, nullptr};
    }
  }
  return {&few, &many};
}

// Times `timed` in each home once per iteration, the two interleaved, and
// sets the ratio of their medians (1000 over 10); false, the benchmark
// skipped, when a run failed.
template <class Timed>
bool compare_homes(benchmark::State& state, const ManyAgentsHome& few, const ManyAgentsHome& many, Timed&& timed,
                   std::string& error, const std::string& line, const std::string& target) {
  std::vector<double> few_times;
  std::vector<double> many_times;
  Interleaving turns;
  for (auto _ : state) {
    std::optional<double> few_time;
    std::optional<double> many_time;
    error.clear();
    turns.run([&] { many_time = timed(many); }, [&] { few_time = timed(few); });
    if (!few_time || !many_time) {
      state.SkipWithError(error.c_str());
      return false;
    }
    few_times.push_back(*few_time);
    many_times.push_back(*many_time);
    state.SetIterationTime(*many_time);
  }
  const double ratio = median(many_times) / median(few_times);
  state.counters["ratio"] = ratio;
  set_ratio(line, format_ratio(ratio), target,
            fmt::format("{} interleaved pairs; medians {} and {}", many_times.size(), format_ms(median(many_times)),
                        format_ms(median(few_times))));
  return true;
}

// Payload commits in the two homes compared (compare_homes).
void compare_commits(benchmark::State& state, const ManyAgentsHome& few, const ManyAgentsHome& many,
                     const std::string& line, const std::string& target) {
  int serial = 0;
  std::string error;
  // The first commits open each store once more and warm the caches.
  for (int i = 0; i < 2; ++i) {
    (void)commit_in(few, ++serial, error);
    (void)commit_in(many, ++serial, error);
  }
  (void)compare_homes(
      state, few, many, [&](const ManyAgentsHome& home) { return commit_in(home, ++serial, error); }, error, line,
      target);
}

void BM_CommitAgentCount(benchmark::State& state) {
  const ScopedEnv no_machine_variable("COMPUTERNAME", std::nullopt);  // the stamp takes the OS's name, as usual on POSIX
  const auto [few, many] = few_and_many(state);
  if (few == nullptr) return;
  compare_commits(state, *few, *many,
                  "`commit_agent_payload` (no sync), home with 1000 agents / home with 10, ratio of medians", "≤ 1.05");
}
BENCHMARK(BM_CommitAgentCount)->Iterations(61)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with sync on, the remote not moved meanwhile: the fetch and the
// push of one agent's branch in a store and on a remote that hold every
// agent's.  First with the refs loose, as git writes them one by one; then
// (`packed`) with every ref of the stores and the remotes packed.
void commit_with_sync_agent_count(benchmark::State& state, bool packed) {
  const ScopedEnv no_machine_variable("COMPUTERNAME", std::nullopt);
  const auto [few, many] = few_and_many(state, true);
  if (few == nullptr) return;
  if (packed) {
    for (const auto* home : {few, many}) {
      for (const std::string& repo : {home->store(), platform::path_text(home->remote())}) {
        if (auto done = plain_run({"git", "-C", repo, "pack-refs", "--all"}); !done.success) {
          state.SkipWithError(("pack-refs: " + done.err).c_str());
          return;
        }
      }
    }
  }
  compare_commits(
      state, *few, *many,
      fmt::format("`commit_agent_payload` with sync, home with 1000 agents / home with 10, refs {}, ratio of medians",
                  packed ? "packed" : "loose"),
      "≤ 1.3");
}

void BM_CommitWithSyncAgentCountLooseRefs(benchmark::State& state) { commit_with_sync_agent_count(state, false); }
void BM_CommitWithSyncAgentCountPackedRefs(benchmark::State& state) { commit_with_sync_agent_count(state, true); }
BENCHMARK(BM_CommitWithSyncAgentCountLooseRefs)->Iterations(31)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitWithSyncAgentCountPackedRefs)->Iterations(31)->UseManualTime()->Unit(benchmark::kMillisecond);

// git's own `worktree add` with no library around it, in the store with 1000
// worktrees and in the one with 10: what the import's add costs as agents
// accumulate, whatever the library does.
void BM_BareWorktreeAdd(benchmark::State& state) {
  const auto [few, many] = few_and_many(state);
  if (few == nullptr) return;
  int serial = 0;
  std::string error;
  const auto add_in = [&](const ManyAgentsHome& home) -> std::optional<double> {
    const std::string store = platform::path_text(home.home() / "psyches" / "tracked" / "seed");
    const std::string id = fmt::format("extra{:04}", ++serial);
    const auto start = Clock::now();
    const auto added = plain_run({"git", "-C", store, "worktree", "add", "-q", "../agents/" + id, "-b", "a-" + id, "main"});
    const double elapsed = seconds_since(start);
    if (!added.success) {
      error = "worktree add: " + added.err;
      return std::nullopt;
    }
    return elapsed;
  };
  (void)compare_homes(state, *few, *many, add_in, error,
                      "bare `git worktree add`, store with 1000 worktrees / with 10, ratio of medians", "");
}

#ifdef QEL_BENCH_COMMAND
// `qel status` as a user runs it, the process included.
void BM_StatusCommand(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& home = home_with(count);
  if (!home.error().empty()) {
    state.SkipWithError(home.error().c_str());
    return;
  }
  const std::vector<std::string> argv{QEL_BENCH_COMMAND, "--home", home.home().string(), "status"};
  std::size_t git_runs = 0;
  {
    GitRecorder recorder;
    if (!plain_run(argv).success) {
      state.SkipWithError("qel status failed");
      return;
    }
    git_runs = recorder.runs().size();
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    const PlainResult shown = plain_run(argv);
    const double elapsed = seconds_since(start);
    if (!shown.success) {
      state.SkipWithError(("qel status failed: " + shown.err).c_str());
      return;
    }
    times.push_back(elapsed);
    state.SetIterationTime(elapsed);
  }
  set_figure(fmt::format("`qel status`, {} agents, median", count),
             Figure{false, format_ms(median(times)), count <= 50 ? "< 0.5 s" : "< 3 s",
                    fmt::format("median of {}; {} git runs ({:.2f} per agent)", times.size(), git_runs,
                                static_cast<double>(git_runs) / static_cast<double>(count))});
}
BENCHMARK(BM_StatusCommand)->Arg(50)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusCommand)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

// `qel sync now --all` (the library's sync_all_agents_now) with every agent
// one commit ahead of the remote, beside its lower bound: one fetch of every
// agent's branch and one push of them all, plain git in the store.  Before
// each run the remote's branches and the store's copies of them go back to
// main, so that each run has one commit per agent to push.
void BM_SyncAllAgents(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& home = home_with(count, true);
  if (!home.error().empty()) {
    state.SkipWithError(home.error().c_str());
    return;
  }
  const std::string remote = platform::path_text(home.remote());
  const auto main = run_git({"-C", home.store(), "rev-parse", "main"}, std::nullopt, kSetupLimit);
  if (!main) {
    state.SkipWithError("rev-parse main failed");
    return;
  }
  std::string back_on_remote;
  std::string back_in_store;
  std::vector<std::string> push{"git", "-C", home.store(), "push", "-q", "origin", "--"};
  for (std::size_t i = 0; i < count; ++i) {
    back_on_remote += fmt::format("update refs/heads/a-{} {}\n", agent_id(i), *main);
    back_in_store += fmt::format("update refs/remotes/origin/a-{} {}\n", agent_id(i), *main);
    push.push_back("a-" + agent_id(i));
  }
  const auto reset = [&]() -> bool {
    return run_git({"-C", remote, "update-ref", "--stdin"}, back_on_remote, kSetupLimit) &&
           run_git({"-C", home.store(), "update-ref", "--stdin"}, back_in_store, kSetupLimit);
  };
  const ScopedEnv env("QEL_HOME", home.home().native());
  std::vector<double> library_times;
  std::vector<double> bound_times;
  std::size_t git_runs = 0;
  std::string error;
  Interleaving turns;
  for (auto _ : state) {
    std::optional<double> library;
    std::optional<double> bound;
    turns.run(
        [&] {
          if (!reset()) return;
          const std::optional<GitRecorder> recorder =
              git_runs == 0 ? std::optional<GitRecorder>(std::in_place) : std::nullopt;
          const auto start = Clock::now();
          const auto outcomes = sync_all_agents_now(/*ignore_backoff=*/true);
          const double elapsed = seconds_since(start);
          if (recorder) git_runs = recorder->runs().size();
          const bool all_pushed = std::ranges::all_of(outcomes, [](const AgentSyncOutcome& one) {
            return one.report && one.report->succeeded() && one.report->pushed.size() == 1;
          });
          if (outcomes.size() != count || !all_pushed) {
            error = "sync_all_agents_now did not push one commit for every agent";
            return;
          }
          library = elapsed;
        },
        [&] {
          if (!reset()) return;
          const auto start = Clock::now();
          const auto fetched = plain_run({"git", "-C", home.store(), "fetch", "-q", "origin", "--no-tags",
                                          "+refs/heads/a-*:refs/remotes/origin/a-*"});
          const auto pushed = plain_run(push);
          if (!fetched.success || !pushed.success) {
            error = "the bare fetch and push failed: " + fetched.err + pushed.err;
            return;
          }
          bound = seconds_since(start);
        });
    if (!library || !bound) {
      state.SkipWithError(error.empty() ? "cannot reset the remote" : error.c_str());
      return;
    }
    library_times.push_back(*library);
    bound_times.push_back(*bound);
    state.SetIterationTime(*library);
  }
  const double ratio = median(library_times) / median(bound_times);
  state.counters["ratio"] = ratio;
  set_ratio(fmt::format("`qel sync now --all`, {} agents one commit ahead / one fetch + one push of every branch, "
                        "ratio of medians",
                        count),
            format_ratio(ratio), "≤ 10",
            fmt::format("{} interleaved pairs; medians {} and {}; {} git runs (the first run)", library_times.size(),
                        format_ms(median(library_times)), format_ms(median(bound_times)), git_runs));
}
BENCHMARK(BM_SyncAllAgents)->Arg(100)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncAllAgents)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Last: its adds leave their worktrees in the shared homes.
BENCHMARK(BM_BareWorktreeAdd)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
