// Two machines, one agent: two homes commit for the same agent id against
// one HTTP remote, from two processes at once, for a few dozen rounds each,
// some rounds changing or deleting a file both share.  After one last sync
// per home the remote branch holds every payload commit exactly once and
// both homes' branches equal it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/sync/sync_run.hpp"
#include "remote_fixture.hpp"

extern char** environ;

namespace qel {

using detail::linked_gitdir_rebase_in_progress;
using detail::sync_after_commit;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::EnvGuard;
using qel::testing::git_ok;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 30;
constexpr std::string_view kAgent = "quill";

struct Machine {
  std::string name;
  fs::path home;
  fs::path log;
  pid_t pid = -1;
};

// What a machine's rounds met, from its worker's log.
struct Tally {
  int commits_failed = 0;
  int synced = 0;
  int push_raced = 0;       // the other machine pushed between our fetch and our push (or during it)
  int rebase_stopped = 0;   // a conflict the rebase did not settle
  int other = 0;
  std::vector<std::string> other_reasons;
};

pid_t start_worker(const Machine& machine) {
  const std::vector<std::string> argv{QEL_REMOTE_WORKER, machine.home.string(), std::string(kAgent), machine.name,
                                      std::to_string(kRounds)};
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, machine.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The worker's exit status, or -1 when it had to be killed at the deadline.
int wait_worker(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Tally read_tally(const fs::path& log) {
  Tally tally;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string round, commit, sync, rebase;
    std::getline(fields, round, '\t');
    std::getline(fields, commit, '\t');
    std::getline(fields, sync, '\t');
    std::getline(fields, rebase, '\t');
    // Skip what is not a round's line (a warning the library wrote).
    if (round.empty() || !std::isdigit(static_cast<unsigned char>(round[0])) || fields.fail()) continue;
    if (commit != "ok") ++tally.commits_failed;
    if (rebase == "rebase-left" || sync.contains("CONFLICT") || sync.contains("could not apply")) {
      ++tally.rebase_stopped;
    } else if (sync == "ok") {
      ++tally.synced;
    } else if (sync.contains("[rejected]") || sync.contains("cannot lock ref")) {
      ++tally.push_raced;
    } else {
      ++tally.other;
      tally.other_reasons.push_back(line);
    }
  }
  return tally;
}

class TwoMachines : public qel::testing::RemoteTest {
 protected:
  // The machine's branch tip, or "" while a rebase is left unfinished there.
  std::string tip(const Machine& machine) {
    EnvGuard home(machine.home);
    const fs::path worktree = agent_worktree_dir(kAgent);
    if (linked_gitdir_rebase_in_progress(worktree)) return "";
    return git_ok(worktree, {"rev-parse", agent_branch(kAgent)});
  }
  void final_sync(const Machine& machine) {
    EnvGuard home(machine.home);
    ASSERT_NO_FATAL_FAILURE(step_over_backoff());
    sync_after_commit(agent_branch(kAgent), agent_worktree_dir(kAgent));
  }
};

TEST_F(TwoMachines, OneAgentFromTwoHomesConvergesWithEveryPayloadOnce) {
  ASSERT_NO_FATAL_FAILURE(start_server(qel::testing::Transport::Http));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(new_remote_repo(server(), "agents.git"));
  const fs::path remote = server().repos() / "agents.git";

  std::vector<Machine> machines{{"m1", scratch() / "home-m1", scratch() / "m1.log"},
                                {"m2", scratch() / "home-m2", scratch() / "m2.log"}};
  for (const auto& machine : machines) {
    EnvGuard home(machine.home);
    ASSERT_NO_FATAL_FAILURE(enable_sync(server().url("agents.git")));
  }

  const auto start = Clock::now();
  for (auto& machine : machines) {
    machine.pid = start_worker(machine);
    ASSERT_GT(machine.pid, 0) << "cannot start " << QEL_REMOTE_WORKER;
  }
  for (const auto& machine : machines) {
    EXPECT_EQ(wait_worker(machine.pid, start + 300s), 0) << machine.name << "'s log:\n"
                                                         << platform::read_file(machine.log).value_or("");
  }
  const auto rounds_done = Clock::now();

  // One last sync per home, the first home once more to take in what the
  // second pushed last.
  const Machine* order[] = {&machines[0], &machines[1], &machines[0]};
  int final_syncs = 0;
  bool converged = false;
  for (const Machine* machine : order) {
    ASSERT_NO_FATAL_FAILURE(final_sync(*machine));
    ++final_syncs;
    const std::string remote_tip = git_ok(remote, {"rev-parse", agent_branch(kAgent)});
    converged = tip(machines[0]) == remote_tip && tip(machines[1]) == remote_tip;
    if (converged) break;
  }
  const auto settled = Clock::now();

  for (const auto& machine : machines) {
    const Tally tally = read_tally(machine.log);
    std::cout << "[two-machines] " << machine.name << ": " << kRounds << " rounds, synced " << tally.synced
              << ", push raced " << tally.push_raced << ", rebase stopped " << tally.rebase_stopped << ", other "
              << tally.other << ", commits failed " << tally.commits_failed << "\n";
    for (const auto& line : tally.other_reasons) std::cout << "[two-machines]   " << line << "\n";
    EXPECT_EQ(tally.commits_failed, 0) << machine.name;
  }
  std::cout << "[two-machines] rounds took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(rounds_done - start).count()
            << " ms; final syncs: " << final_syncs << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(settled - rounds_done).count() << " ms, "
            << (converged ? "converged" : "not converged") << "\n";

  const std::string remote_tip = git_ok(remote, {"rev-parse", agent_branch(kAgent)});
  EXPECT_EQ(tip(machines[0]), remote_tip) << "m1's branch differs from the remote's (or a rebase is left there)";
  EXPECT_EQ(tip(machines[1]), remote_tip) << "m2's branch differs from the remote's (or a rebase is left there)";

  // Every payload commit exactly once, and every round's own file in the tree.
  std::map<std::string, int> payloads;
  std::istringstream subjects(git_ok(remote, {"log", "--format=%s", agent_branch(kAgent)}));
  for (std::string subject; std::getline(subjects, subject);) {
    if (subject.contains(" round ")) ++payloads[subject];
  }
  int payload_commits = 0;
  for (const auto& [subject, count] : payloads) payload_commits += count;
  EXPECT_EQ(payload_commits, 2 * kRounds);
  const std::string files = git_ok(remote, {"ls-tree", "--name-only", agent_branch(kAgent)});
  for (const auto& machine : machines) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string subject = machine.name + " round " + std::to_string(round);
      EXPECT_EQ(payloads.contains(subject) ? payloads.at(subject) : 0, 1) << subject;
      EXPECT_TRUE(files.contains(machine.name + "-" + std::to_string(round) + ".md")) << subject << "'s file";
    }
  }
}

}  // namespace
}  // namespace qel
