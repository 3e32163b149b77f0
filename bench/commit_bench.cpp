// commit_agent_payload with sync to a local bare remote, against the same
// git commands started one after another with plain posix_spawn, and
// against the fewest plain git runs that do the same job (add, commit,
// fetch, rebase, push).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/commit.hpp"
#include "common/git/identity.hpp"
#include "common/git/runner.hpp"
#include "common/tracked/worktree.hpp"
#include "support.hpp"

namespace qel::bench {

using detail::kBootstrapEmail;
using detail::kBootstrapName;
using detail::kGitLeadingArgs;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kAgent = "bench";
constexpr std::string_view kPayload = "payload.md";

// The commands a payload commit runs once the store, the worktree and its
// origin exist and no worktree directory is missing, in order: the store is
// re-opened and the worktree ensured (no prune: nothing is stale; origin
// read from the config file), the index file read (no git run: its entries
// are listed only to put them back after a failure), the file staged, the stamp collected (the machine's name, then
// four probes of the current directory), the head noted (to tell a commit that landed
// as its limit ran out), the commit made (the upkeep lists the store's objects
// and refs directories: no git run far from its thresholds), and the sync run on a remote that did not move (stash, fetch,
// rebase, the commits to push listed, the bytes to push counted for its
// limit, push).  The commit message is passed separately so that the
// sequence can be checked without it.
std::vector<std::vector<std::string>> payload_commands(const std::string& message) {
  const std::string worktree = platform::path_text(agent_worktree_dir(kAgent));
  const std::string here = platform::path_text(std::filesystem::current_path());
  const std::string branch = agent_branch(kAgent);
  const std::string user_name = "user.name=" + std::string(kBootstrapName);
  const std::string user_email = "user.email=" + std::string(kBootstrapEmail);
  const std::string no_maintenance = "maintenance.auto=false";
  std::vector<std::vector<std::string>> commands{
      {"git", "-C", worktree, "--literal-pathspecs", "add", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"},
      {"git", "-C", here, "rev-parse", "--show-toplevel"},
      {"git", "-C", here, "rev-parse", "HEAD"},
      {"git", "-C", here, "rev-parse", "--abbrev-ref", "HEAD"},
      {"git", "-C", here, "log", "-1", "--pretty=%s"},
      {"git", "-C", worktree, "rev-parse", "-q", "--verify", "HEAD"},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "-c", no_maintenance, "commit",
       "--allow-empty-message", "-q", "-m", message},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "stash", "--include-untracked"},
      {"git", "-C", worktree, "-c", no_maintenance, "fetch", "origin", "--no-tags", "--", branch},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "-c", no_maintenance, "rebase", "-X", "theirs",
       "origin/" + branch},
      {"git", "-C", worktree, "rev-list", "--reverse", "HEAD", "--not", "refs/remotes/origin/" + branch},
      {"git", "-C", worktree, "rev-list", "--objects", "--disk-usage", "HEAD", "--not", "refs/remotes/origin/" + branch},
      {"git", "-C", worktree, "push", "origin", "--", branch},
  };
  // Every run of the library starts with git's leading arguments.
  for (auto& argv : commands) argv.insert(argv.begin() + 1, std::begin(kGitLeadingArgs), std::end(kGitLeadingArgs));
  return commands;
}

// The same job done by hand with the fewest git runs: stage, commit, fetch,
// rebase onto what came, push.  git as it comes (its automatic maintenance
// included), quiet where it has a -q.
std::vector<std::vector<std::string>> bare_job_commands(const std::string& message) {
  const std::string worktree = platform::path_text(agent_worktree_dir(kAgent));
  const std::string branch = agent_branch(kAgent);
  const std::string user_name = "user.name=" + std::string(kBootstrapName);
  const std::string user_email = "user.email=" + std::string(kBootstrapEmail);
  return {
      {"git", "-C", worktree, "add", "--", std::string(kPayload)},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "commit", "-q", "-m", message},
      {"git", "-C", worktree, "fetch", "-q", "origin", branch},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "rebase", "-q", "origin/" + branch},
      {"git", "-C", worktree, "push", "-q", "origin", branch},
  };
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string machine_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "unknown";
  return name.data();
}

// The same work without the library: the commands above, each with plain
// posix_spawn; the stamp is built from what the probes printed.  Gives an
// error text when a command that must succeed did not.
std::string plain_payload_commit(const std::string& message) {
  auto commands = payload_commands("");
  const std::string here = platform::path_text(std::filesystem::current_path());
  const std::string machine = machine_name();
  std::vector<std::string> probes;
  for (auto& argv : commands) {
    if (argv.size() > 2 && argv.back().empty() && argv[argv.size() - 2] == "-m") {
      std::string full = message + "\n\nMachine: " + machine + "\nProject: " + probes.at(0);
      full += "\nBranch: " + probes.at(2) + "\nHead-SHA: " + probes.at(1) + "\nHead-Subject: " + probes.at(3);
      argv.back() = full;
    }
    // The library hands the names to git on its standard input; plain
    // posix_spawn has none to give, so the one name goes on the line.
    if (const auto from_file = std::ranges::find(argv, "--pathspec-from-file=-"); from_file != argv.end()) {
      argv.erase(from_file, argv.end());
      argv.insert(argv.end(), {"--", std::string(kPayload)});
    }
    const PlainResult result = plain_run(argv);
    if (std::ranges::find(argv, here) != argv.end()) {
      probes.push_back(trimmed(result.out));
    } else if (!result.success && std::ranges::find(argv, "stash") == argv.end()) {
      return fmt::format("plain `{}` failed: {}", fmt::join(argv, " "), result.err);
    }
  }
  return {};
}

// The job by hand (bare_job_commands); an error text when a run failed.
std::string bare_job(const std::string& message) {
  for (const auto& argv : bare_job_commands(message)) {
    if (const PlainResult result = plain_run(argv); !result.success) {
      return fmt::format("bare `{}` failed: {}", fmt::join(argv, " "), result.err);
    }
  }
  return {};
}

// Every git process `job` starts, its own and those git starts (the
// remote's upload-pack and receive-pack, connectivity checks, automatic
// maintenance), as GIT_TRACE names them; 0 when the trace cannot be read.
std::size_t git_processes_of(const std::function<void()>& job) {
  TempDir scratch("qel-bench-trace");
  const auto trace = scratch.path() / "trace";
  {
    ScopedEnv traced("GIT_TRACE", trace.native());
    job();
  }
  const auto text = platform::read_file(trace);
  if (!text) return 0;
  std::size_t count = 0;
  for (std::size_t at = text->find("trace: built-in: git "); at != std::string::npos;
       at = text->find("trace: built-in: git ", at + 1)) {
    ++count;
  }
  return count;
}

// Runs one library payload commit under a `git` that logs its arguments, and
// tells how the logged commands differ from payload_commands (empty: none).
std::string check_sequence() {
  GitRecorder recorder;
  if (!write_text(agent_worktree_dir(kAgent) / kPayload, "sequence check\n")) return "cannot write the payload";
  if (auto done = commit_agent_payload(kAgent, {std::string(kPayload)}, "check"); !done) {
    return "commit_agent_payload failed: " + done.error().message();
  }
  // Cut each run at the commit message: it holds the stamp, which differs.
  const auto without_message = [](std::vector<std::string> argv) {
    if (const auto m = std::ranges::find(argv, "-m"); m != argv.end()) argv.erase(m + 1, argv.end());
    return argv;
  };
  std::vector<std::vector<std::string>> seen;
  for (auto& run : recorder.runs()) seen.push_back(without_message(std::move(run)));
  std::vector<std::vector<std::string>> expected;
  for (auto argv : payload_commands("")) {
    if (argv[0] != "git") continue;
    argv.erase(argv.begin());
    expected.push_back(without_message(std::move(argv)));
  }
  if (seen == expected) return {};
  std::string report = "library ran:";
  for (const auto& run : seen) report += fmt::format("\n  {}", fmt::join(run, " "));
  return report;
}

std::string head_of(const std::filesystem::path& repo, const std::string& ref) {
  return trimmed(plain_run({"git", "-C", repo.string(), "rev-parse", ref}).out);
}

void BM_CommitPayloadWithSync(benchmark::State& state) {
  TempDir scratch("qel-bench-commit");
  const auto remote = scratch.path() / "remote.git";
  ScopedEnv home("QEL_HOME", (scratch.path() / "home").native());
  ScopedEnv no_machine_variable("COMPUTERNAME", std::nullopt);  // the stamp takes the OS's name, as usual on POSIX
  if (!plain_run({"git", "init", "--bare", "-q", "-b", "main", remote.string()}).success) {
    state.SkipWithError("cannot create the bare remote");
    return;
  }
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = remote.string();
  if (!save_sync_settings(settings)) {
    state.SkipWithError("cannot save the settings");
    return;
  }
  const auto worktree = ensure_worktree(kAgent);
  if (!worktree) {
    state.SkipWithError(("ensure_worktree failed: " + worktree.error().message()).c_str());
    return;
  }
  const auto payload = *worktree / kPayload;
  int serial = 0;
  const auto library_commit = [&]() -> std::string {
    if (!write_text(payload, fmt::format("payload {}\n", ++serial))) return "cannot write the payload";
    if (auto done = commit_agent_payload(kAgent, {std::string(kPayload)}, fmt::format("payload {}", serial)); !done) {
      return "commit_agent_payload failed: " + done.error().message();
    }
    return {};
  };
  const auto plain_commit = [&]() -> std::string {
    if (!write_text(payload, fmt::format("payload {}\n", ++serial))) return "cannot write the payload";
    return plain_payload_commit(fmt::format("payload {}", serial));
  };
  const auto bare_commit = [&]() -> std::string {
    if (!write_text(payload, fmt::format("payload {}\n", ++serial))) return "cannot write the payload";
    return bare_job(fmt::format("payload {}", serial));
  };

  // The first sync creates the remote branch; then check the sequence.
  if (auto error = library_commit(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string difference = check_sequence();
  if (!difference.empty()) std::fprintf(stderr, "payload command sequence differs:\n%s\n", difference.c_str());
  std::size_t library_runs = 0;
  {
    GitRecorder recorder;
    (void)library_commit();
    library_runs = recorder.runs().size();
  }
  const std::size_t library_processes = git_processes_of([&] { (void)library_commit(); });
  const std::size_t bare_processes = git_processes_of([&] { (void)bare_commit(); });
  for (int i = 0; i < 2; ++i) {
    (void)library_commit();
    (void)plain_commit();
    (void)bare_commit();
  }

  std::vector<double> library_times;
  std::vector<double> plain_times;
  std::vector<double> bare_times;
  std::size_t turn = 0;
  for (auto _ : state) {
    double library_time = 0;
    std::string error;
    const auto timed = [&](const std::function<std::string()>& job) {
      const auto start = Clock::now();
      error += job();
      return seconds_since(start);
    };
    // The three go first in turn, so that whatever else the machine does
    // weighs on all alike.
    const std::array<std::function<void()>, 3> sides{
        [&] { library_time = timed(library_commit); },
        [&] { plain_times.push_back(timed(plain_commit)); },
        [&] { bare_times.push_back(timed(bare_commit)); },
    };
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(turn + i) % sides.size()]();
    ++turn;
    library_times.push_back(library_time);
    state.SetIterationTime(library_time);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }

  // Every commit must have reached the remote, with clean accounting.
  const auto after = load_sync_settings();
  if (head_of(*worktree, "HEAD") != head_of(remote, agent_branch(kAgent)) || after.consecutive_failures != 0) {
    state.SkipWithError("the remote branch does not match the worktree after the last sync");
  }
  const double library_median = median(library_times);
  const double plain_median = median(plain_times);
  const double bare_median = median(bare_times);
  const double ratio = library_median / plain_median;
  const double job_ratio = library_median / bare_median;
  state.counters["library_ms"] = library_median * 1e3;
  state.counters["plain_ms"] = plain_median * 1e3;
  state.counters["bare_ms"] = bare_median * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["job_ratio"] = job_ratio;
  set_ratio("`commit_agent_payload` with sync to a local bare remote / same commands via plain posix_spawn, ratio of "
            "medians (the runner's overhead)",
            format_ratio(ratio), "≤ 1.10",
            fmt::format("{} interleaved runs; {} git runs each, as measured{}", library_times.size(), library_runs,
                        difference.empty() ? "" : "; COMMAND SEQUENCE DIFFERS (see stderr)"));
  set_ratio("`commit_agent_payload` with sync, remote did not move / bare `add`+`commit -q`+`fetch`+`rebase`+`push`, "
            "ratio of medians",
            format_ratio(job_ratio), "≤ 1.25",
            fmt::format("{} interleaved runs; git runs measured: library {} ({} git processes in all), bare {} ({} in all)",
                        library_times.size(), library_runs, library_processes, bare_job_commands("").size(),
                        bare_processes));
  set_absolute("`commit_agent_payload` with sync, median", format_ms(library_median),
               fmt::format("same commands: {}; bare job: {}", format_ms(plain_median), format_ms(bare_median)));
}
BENCHMARK(BM_CommitPayloadWithSync)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
