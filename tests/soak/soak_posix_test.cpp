// A soak of the sync: two processes commit for one agent in one home while a
// second home commits for the same agent, all against one remote branch, for
// a few hundred commits with conflicts of every kind -X theirs cannot settle
// (modify/delete, delete/modify, rename/delete, file/directory) besides the
// ones it can.  At the end every payload commit is on the remote exactly
// once, every commit holds only its own files, and both homes agree with the
// remote.  A timer in the second home syncs every agent meanwhile, as `qel
// sync now --all` would, and both homes end with that sync.  Not run by
// default: `make soak` (label "soak").
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/children.hpp"
#include "common/owlery/layout.hpp"
#include "common/owlery/settings.hpp"
#include "common/platform/env.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/sync_now.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/sync_remote.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgent = "quill";

int rounds() {
  const auto text = platform::env_text("QEL_SOAK_ROUNDS");
  return text ? std::stoi(*text) : 100;
}

// One worker: a process of its own, committing for kAgent in `home`.
struct Worker {
  std::string name;  // also the prefix of its own files
  fs::path home;
};

void step_over_backoff() {
  (void)update_sync_settings([](SyncSettings& settings) {
    if (settings.next_retry_after_ts) settings.next_retry_after_ts = "1970-01-01T00:00:00Z";
  });
}

// The files of one round: always one of the worker's own; now and then a
// change to a path the other home changes too, in the ways that conflict.
// Gives the paths the commit is to hold (as staged).
std::vector<std::string> write_round(const fs::path& worktree, const Worker& worker, int round) {
  const std::string own = fmt::format("{}-{}.md", worker.name, round);
  std::ofstream(worktree / own) << worker.name << " round " << round << "\n";
  std::vector<std::string> files{own};
  const auto change = [&](const std::string& path, bool remove) {
    std::error_code ignored;
    if (remove) {
      if (!fs::exists(worktree / path)) return;
      fs::remove_all(worktree / path, ignored);
    } else {
      fs::remove_all(worktree / path, ignored);  // a directory in the way goes
      std::ofstream(worktree / path) << worker.name << " round " << round << "\n";
    }
    files.push_back(path);
  };
  const bool first_home = worker.name != "b";
  switch (round % 6) {
    case 1: change("shared.md", false); break;                        // both edit: -X theirs settles it
    case 2: change(fmt::format("md-{}.md", round / 6), !first_home); break;  // one edits, the other deletes
    case 3: change(fmt::format("md-{}.md", round / 6), first_home); break;   // and the other way round
    case 4:
      if (first_home) {
        change("renamed.md", true);  // deletes what the other renames to
      } else if (fs::exists(worktree / "shared.md")) {
        fs::rename(worktree / "shared.md", worktree / "renamed.md");
        files.push_back("shared.md");
        files.push_back("renamed.md");
      }
      break;
    case 5: {
      // The same name as a file here and a directory there.
      const std::string path = fmt::format("fd-{}", round / 6);
      std::error_code ignored;
      fs::remove_all(worktree / path, ignored);
      if (first_home) {
        std::ofstream(worktree / path) << worker.name << " file\n";
        files.push_back(path);
      } else {
        fs::create_directories(worktree / path);
        std::ofstream(worktree / path / "inside") << worker.name << " dir\n";
        files.push_back(path + "/inside");
      }
      break;
    }
    default: break;
  }
  return files;
}

// The line of a failure that tells its kind: the remote's error or git's
// refusal line when there is one ("! [rejected] ... (fetch first)"), else
// the first line.
std::string reason_line(std::string_view reason) {
  std::string_view line = reason.substr(0, reason.find('\n'));
  for (std::size_t at = 0; at < reason.size();) {
    const std::size_t end = std::min(reason.find('\n', at), reason.size());
    const std::string_view candidate = reason.substr(at, end - at);
    if (candidate.contains("remote: error") || candidate.contains("rejected]")) {
      line = candidate;
      break;
    }
    at = end + 1;
  }
  return std::string(line.substr(0, 160));
}

// Runs one worker: every round takes the agent's lock around writing and
// committing (the other process's sync would stash fresh files), steps over
// the back-off and commits.  Writes "<subject>\t<path>\t..." per commit made.
bool run_worker(const Worker& worker, const fs::path& log) {
  qel::testing::EnvGuard home(worker.home);
  std::ofstream out(log);
  int failed_syncs = 0;
  std::map<std::string, int> reasons;
  for (int round = 0; round < rounds(); ++round) {
    const auto lock = lock_agent(kAgent, kAgentLockWait);
    const auto worktree = lock ? ensure_worktree(kAgent) : std::unexpected(lock.error());
    if (!worktree) {
      std::fprintf(stderr, "%s round %d: %s\n", worker.name.c_str(), round, worktree.error().debug().c_str());
      return false;
    }
    const auto files = write_round(*worktree, worker, round);
    step_over_backoff();
    const std::string subject = fmt::format("{} round {}", worker.name, round);
    if (const auto committed = commit_agent_payload(kAgent, files, subject); !committed) {
      std::fprintf(stderr, "%s: %s\n", subject.c_str(), committed.error().debug().c_str());
      continue;  // not counted; the soak says how many
    }
    out << subject;
    for (const auto& file : files) out << '\t' << file;
    out << '\n' << std::flush;
    if (const auto after = load_sync_settings(); after.consecutive_failures > 0) {
      ++failed_syncs;
      ++reasons[reason_line(after.last_failure_reason.value_or("?"))];
    }
  }
  std::printf("soak: worker %s: %d of %d syncs failed (push races, refused rebases), retried the next round\n",
              worker.name.c_str(), failed_syncs, rounds());
  for (const auto& [reason, count] : reasons) std::printf("soak: worker %s: %d x %s\n", worker.name.c_str(), count, reason.c_str());
  std::fflush(stdout);  // the child leaves through _exit
  return true;
}

// A timer in `home`: the sync of every agent, as `qel sync now --all` runs
// it, every 100 ms while the workers commit, `syncs` times.
bool run_timer(const fs::path& home, int syncs) {
  qel::testing::EnvGuard guard(home);
  int missed = 0;
  std::map<std::string, int> reasons;
  for (int k = 0; k < syncs; ++k) {
    for (const AgentSyncOutcome& one : sync_all_agents_now(/*ignore_backoff=*/true)) {
      if (one.report && one.report->succeeded()) continue;
      ++missed;
      std::string why = one.report ? std::string("no push ran") : one.report.error().debug();
      if (one.report) {
        if (const auto failed = failed_sync_steps(*one.report); !failed.empty()) {
          why = fmt::format("{}: {}", failed.front().name, failed.front().step->git_text);
        }
      }
      ++reasons[reason_line(why)];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("soak: timer: %d of %d syncs of every agent left one unsynced (races with the commits)\n", missed, syncs);
  for (const auto& [reason, count] : reasons) std::printf("soak: timer: %d x %s\n", count, reason.c_str());
  std::fflush(stdout);
  return true;
}

TEST(Soak, TwoProcessesAndTwoHomesOnOneAgentLoseAndMixNothing) {
  QEL_REQUIRE_GIT();
  qel::testing::TempDir temp("qel-soak");
  const fs::path remote = temp.path() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::init_bare_remote(remote));
  const std::vector<Worker> workers{{"a1", temp.path() / "home-a"}, {"a2", temp.path() / "home-a"},
                                    {"b", temp.path() / "home-b"}};
  for (const fs::path& home : {temp.path() / "home-a", temp.path() / "home-b"}) {
    qel::testing::EnvGuard guard(home);
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = remote.string();
    ASSERT_TRUE(save_sync_settings(settings));
    ASSERT_TRUE(ensure_worktree(kAgent));
  }
  qel::testing::CurrentDirGuard cwd(temp.path());

  const auto start = Clock::now();
  // Beside the workers, a timer syncing every agent of the second home.
  EXPECT_EQ(qel::testing::in_children(static_cast<int>(workers.size()) + 1,
                                      [&](int index) {
                                        if (static_cast<std::size_t>(index) == workers.size()) {
                                          return run_timer(temp.path() / "home-b", std::max(1, rounds() / 4));
                                        }
                                        return run_worker(workers[static_cast<std::size_t>(index)],
                                                          temp.path() / (workers[static_cast<std::size_t>(index)].name + ".log"));
                                      }),
            0);
  const double worked = std::chrono::duration<double>(Clock::now() - start).count();

  // One last sync of every agent per home, twice round, as a timer's, and
  // the homes agree with the remote.
  const auto converge_start = Clock::now();
  for (int pass = 0; pass < 2; ++pass) {
    for (const fs::path& home : {temp.path() / "home-a", temp.path() / "home-b"}) {
      qel::testing::EnvGuard guard(home);
      const auto synced = sync_all_agents_now(/*ignore_backoff=*/true);
      ASSERT_EQ(synced.size(), 1u);
      ASSERT_TRUE(synced.front().report) << synced.front().report.error().debug();
    }
  }
  const double converged = std::chrono::duration<double>(Clock::now() - converge_start).count();
  const std::string branch = agent_branch(kAgent);
  const std::string remote_head = git_ok(remote, {"rev-parse", branch});
  for (const fs::path& home : {temp.path() / "home-a", temp.path() / "home-b"}) {
    EXPECT_EQ(git_ok(home / "psyches" / "tracked" / "agents" / std::string(kAgent), {"rev-parse", "HEAD"}), remote_head)
        << home;
  }

  // Every commit a worker made is on the remote exactly once, with only the
  // paths it staged (a file that met a directory keeps its bytes under the
  // name git gives it, "<path>~<commit> (...)"; a file that replaced a
  // directory takes the directory's files away with it).
  std::map<std::string, std::vector<std::string>> made;
  for (const auto& worker : workers) {
    std::ifstream in(temp.path() / (worker.name + ".log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string subject;
      std::getline(fields, subject, '\t');
      std::vector<std::string> paths;
      for (std::string path; std::getline(fields, path, '\t');) paths.push_back(path);
      made[subject] = paths;
    }
  }
  const std::string log = git_ok(remote, {"log", "--format=%H %s", branch});
  std::map<std::string, int> seen;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::string id = line.substr(0, line.find(' '));
    const std::string subject = line.substr(line.find(' ') + 1);
    ++seen[subject];
    const auto staged = made.find(subject);
    if (staged == made.end()) continue;  // the seed
    const std::string changed = git_ok(remote, {"show", "--name-only", "--format=", "--no-renames", id});
    std::istringstream names(changed);
    for (std::string name; std::getline(names, name);) {
      // An edit of shared.md that meets the other home's rename of it
      // lands in renamed.md: the change follows its file.
      const auto follows = [](const std::string& path) {
        return path == "shared.md" ? std::string("renamed.md") : path == "renamed.md" ? std::string("shared.md") : path;
      };
      const bool own = std::ranges::any_of(staged->second, [&](const std::string& path) {
        return name == path || name == follows(path) || name.starts_with(path + "~") ||
               name.starts_with(path + "/") || path.starts_with(name + "/");
      });
      EXPECT_TRUE(own) << subject << " holds " << name;
    }
  }
  for (const auto& [subject, paths] : made) EXPECT_EQ(seen[subject], 1) << subject;

  const SyncSettings a = [&] {
    qel::testing::EnvGuard guard(temp.path() / "home-a");
    return load_sync_settings();
  }();
  std::printf("soak: %zu payload commits of %d attempted in %.1f s; converged in %.2f s; remote log %zu commits; "
              "home a: %u aborted rebases recovered\n",
              made.size(), rounds() * static_cast<int>(workers.size()), worked, converged, seen.size(), a.recovered_aborts);
}

}  // namespace
}  // namespace qel
