// One machine of the TwoMachines test: commits payloads for one agent in its
// own home, round after round, stepping over the sync's back-off before each
// so that every round syncs.  Prints one line per round:
//   <round> TAB <commit: ok or the error> TAB <sync: ok or the recorded reason>
//           TAB <"rebase-left" when a rebase was left unfinished, else "-">
// Usage: qel_remote_worker <home> <agent> <machine> <rounds>
// Exit status: 0 when every commit succeeded, 1 otherwise, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/owlery/settings.hpp"
#include "common/sync/sync_run.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"

namespace {

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

void step_over_backoff() {
  qel::SyncSettings settings = qel::load_sync_settings();
  if (!settings.next_retry_after_ts) return;
  settings.next_retry_after_ts = "1970-01-01T00:00:00Z";
  (void)qel::save_sync_settings(settings);
}

// Every round adds a file of its own; some rounds also change or delete the
// file both machines share, so that the two histories conflict now and then.
std::vector<std::string> write_payload(const std::filesystem::path& worktree, const std::string& machine,
                                       int round) {
  const std::string own = machine + "-" + std::to_string(round) + ".md";
  std::ofstream(worktree / own) << machine << " round " << round << "\n";
  std::vector<std::string> files{own};
  const auto shared = worktree / "shared.md";
  if (round % 3 == 1) {
    std::ofstream(shared) << machine << " round " << round << "\n";
    files.push_back("shared.md");
  } else if (round % 5 == 4 && std::filesystem::exists(shared)) {
    std::filesystem::remove(shared);
    files.push_back("shared.md");
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <home> <agent> <machine> <rounds>\n", argv[0]);
    return 2;
  }
  ::setenv("QEL_HOME", argv[1], 1);
  const std::string agent = argv[2];
  const std::string machine = argv[3];
  const int rounds = std::atoi(argv[4]);

  bool all_committed = true;
  for (int round = 0; round < rounds; ++round) {
    step_over_backoff();
    const auto worktree = qel::ensure_worktree(agent);
    if (!worktree) {
      std::printf("%d\tworktree: %s\t-\t-\n", round, one_line(worktree.error().debug()).c_str());
      all_committed = false;
      continue;
    }
    const auto files = write_payload(*worktree, machine, round);
    const auto committed = qel::commit_agent_payload(agent, files, machine + " round " + std::to_string(round));
    const qel::SyncSettings settings = qel::load_sync_settings();
    std::printf("%d\t%s\t%s\t%s\n", round, committed ? "ok" : one_line(committed.error().debug()).c_str(),
                one_line(settings.last_failure_reason.value_or("ok")).c_str(),
                qel::detail::linked_gitdir_rebase_in_progress(*worktree) ? "rebase-left" : "-");
    std::fflush(stdout);
    all_committed = all_committed && committed.has_value();
  }
  return all_committed ? 0 : 1;
}
