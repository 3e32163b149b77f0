// commit_agent_payload with sync to a local bare remote, against the same
// git commands started one after another with plain posix_spawn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/commit.hpp"
#include "common/git/identity.hpp"
#include "common/tracked/worktree.hpp"
#include "support.hpp"

namespace qel::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kAgent = "bench";
constexpr std::string_view kPayload = "payload.md";

// The commands a payload commit runs once the store, the worktree and its
// origin exist and no worktree directory is missing, in order: the store is
// re-opened and the worktree ensured (no prune: nothing is stale; origin
// listed), the index entries under the payload's name noted (to put back
// after a failure), the file staged, the stamp collected (hostname and four
// probes of the current directory), the head noted (to tell a commit that
// landed as its limit ran out), the commit made, and the sync run on a
// remote that did not move (stash, fetch, rebase, the commits to push
// listed, push).  The commit message is passed separately so that the
// sequence can be checked without it.
std::vector<std::vector<std::string>> payload_commands(const std::string& message) {
  const std::string worktree = platform::path_text(agent_worktree_dir(kAgent));
  const std::string here = platform::path_text(std::filesystem::current_path());
  const std::string branch = agent_branch(kAgent);
  const std::string user_name = "user.name=" + std::string(kBootstrapName);
  const std::string user_email = "user.email=" + std::string(kBootstrapEmail);
  const std::string payload(kPayload);
  return {
      {"git", "-C", worktree, "remote"},
      {"git", "-C", worktree, "ls-files", "--stage", "-z"},
      {"git", "-C", worktree, "--literal-pathspecs", "add", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"},
      {"hostname"},
      {"git", "-C", here, "rev-parse", "--show-toplevel"},
      {"git", "-C", here, "rev-parse", "HEAD"},
      {"git", "-C", here, "rev-parse", "--abbrev-ref", "HEAD"},
      {"git", "-C", here, "log", "-1", "--pretty=%s"},
      {"git", "-C", worktree, "rev-parse", "-q", "--verify", "HEAD"},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "commit", "--allow-empty-message", "-m", message},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "stash", "--include-untracked"},
      {"git", "-C", worktree, "fetch", "origin", "--", branch},
      {"git", "-C", worktree, "-c", user_name, "-c", user_email, "rebase", "-X", "theirs", "origin/" + branch},
      {"git", "-C", worktree, "rev-list", "--reverse", "HEAD", "--not", "refs/remotes/origin/" + branch},
      {"git", "-C", worktree, "push", "origin", "--", branch},
  };
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The same work without the library: the commands above, each with plain
// posix_spawn; the stamp is built from what the probes printed.  Gives an
// error text when a command that must succeed did not.
std::string plain_payload_commit(const std::string& message) {
  auto commands = payload_commands("");
  const std::string here = platform::path_text(std::filesystem::current_path());
  std::string machine;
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
    if (argv[0] == "hostname") {
      machine = trimmed(result.out);
    } else if (argv.size() > 2 && argv[2] == here) {
      probes.push_back(trimmed(result.out));
    } else if (!result.success && std::ranges::find(argv, "stash") == argv.end()) {
      return fmt::format("plain `{}` failed: {}", fmt::join(argv, " "), result.err);
    }
  }
  return {};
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
  ScopedEnv no_machine_variable("COMPUTERNAME", std::nullopt);  // the stamp asks `hostname`, as usual on POSIX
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

  // The first sync creates the remote branch; then check the sequence.
  if (auto error = library_commit(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string difference = check_sequence();
  if (!difference.empty()) std::fprintf(stderr, "payload command sequence differs:\n%s\n", difference.c_str());
  for (int i = 0; i < 2; ++i) {
    (void)library_commit();
    (void)plain_commit();
  }

  std::vector<double> library_times;
  std::vector<double> plain_times;
  Interleaving turns;
  for (auto _ : state) {
    double library_time = 0;
    std::string error;
    const auto run_library = [&] {
      const auto start = Clock::now();
      error += library_commit();
      library_time = seconds_since(start);
    };
    const auto run_plain = [&] {
      const auto start = Clock::now();
      error += plain_commit();
      plain_times.push_back(seconds_since(start));
    };
    turns.run(run_library, run_plain);
    library_times.push_back(library_time);
    state.SetIterationTime(library_time);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }

  // Every library commit must have reached the remote, with clean accounting.
  const auto after = load_sync_settings();
  if (head_of(*worktree, "HEAD") != head_of(remote, agent_branch(kAgent)) || after.consecutive_failures != 0) {
    state.SkipWithError("the remote branch does not match the worktree after the last sync");
  }
  const double library_median = median(library_times);
  const double plain_median = median(plain_times);
  const double ratio = library_median / plain_median;
  state.counters["library_ms"] = library_median * 1e3;
  state.counters["plain_ms"] = plain_median * 1e3;
  state.counters["ratio"] = ratio;
  set_ratio("`commit_agent_payload` with sync to a local bare remote / same commands via plain posix_spawn, ratio of "
             "medians", format_ratio(ratio), "≤ 1.10", fmt::format("{} interleaved pairs, 14 git runs + hostname each{}", library_times.size(),
                                  difference.empty() ? "" : "; COMMAND SEQUENCE DIFFERS (see stderr)"));
  set_absolute("`commit_agent_payload` with sync, median", format_ms(library_median), fmt::format("plain sequence: {}", format_ms(plain_median)));
}
BENCHMARK(BM_CommitPayloadWithSync)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
