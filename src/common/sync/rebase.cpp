#include "common/sync/rebase.hpp"

#include <chrono>
#include <map>
#include <vector>

#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "common/sync/sync_run.hpp"
#include "common/sync/worktree_git.hpp"
#include "common/git/limits.hpp"

namespace qel::detail {
namespace {

using namespace std::chrono_literals;
constexpr auto kStepLimit = limits::kRemoteStep;
constexpr auto kAbortLimit = limits::kRemoteSetup;
// Stops settled in one call at the most: one per replayed commit that
// conflicts, far more than an agent's unsynced commits normally are.
constexpr int kMaxStops = 256;

// The index stages of one unmerged path: mode and object id per stage
// (1 base, 2 the branch being rebased onto, 3 the commit being replayed).
struct Stages {
  std::map<int, std::pair<std::string, std::string>> by_stage;
};

// Parses `ls-files -u -z`: "<mode> <id> <stage>\t<path>" records ended by NUL.
std::map<std::string, Stages> parse_unmerged(std::string_view listing) {
  std::map<std::string, Stages> paths;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    const std::string_view record = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    const std::size_t tab = record.find('\t');
    const std::size_t first_blank = record.find(' ');
    const std::size_t second_blank = record.find(' ', first_blank + 1);
    if (tab == std::string_view::npos || second_blank == std::string_view::npos || second_blank > tab) continue;
    const std::string_view stage = record.substr(second_blank + 1, tab - second_blank - 1);
    if (stage.size() != 1 || stage[0] < '1' || stage[0] > '3') continue;
    paths[std::string(record.substr(tab + 1))].by_stage[stage[0] - '0'] = {
        std::string(record.substr(0, first_blank)),
        std::string(record.substr(first_blank + 1, second_blank - first_blank - 1))};
  }
  return paths;
}

// Settles every unmerged path for the replayed commit and commits the result
// with that commit's message and author; an empty result makes no commit.
std::expected<void, GitRunError> settle_stop(const detail::WorktreeGit& git, const std::filesystem::path& worktree,
                                             const std::map<std::string, Stages>& unmerged) {
  // One index update: drop each path's stages, then put the replayed
  // version (stage 3) in place as the resolved one where it exists.
  const std::string no_object(40, '0');
  std::string index_info;
  std::string to_check_out;
  std::vector<std::filesystem::path> to_remove;
  for (const auto& [path, stages] : unmerged) {
    for (const auto& [stage, entry] : stages.by_stage) {
      index_info += "0 " + no_object + " " + std::to_string(stage) + "\t" + path + '\0';
    }
    if (const auto theirs = stages.by_stage.find(3); theirs != stages.by_stage.end()) {
      index_info += theirs->second.first + " " + theirs->second.second + " 0\t" + path + '\0';
      to_check_out += path + '\0';
    } else {
      to_remove.push_back(platform::path_from_text(path));
    }
  }
  if (auto done = git.run({"update-index", "-z", "--index-info"}, kStepLimit, index_info); !done) {
    return std::unexpected(done.error());
  }
  // The working files follow the index, so that the next replayed commit
  // finds no stray file in its way.
  if (!to_check_out.empty()) {
    if (auto done = git.run({"checkout-index", "-f", "-z", "--stdin"}, kStepLimit, to_check_out); !done) {
      return std::unexpected(done.error());
    }
  }
  for (const auto& relative : to_remove) {
    std::error_code ignored;
    std::filesystem::remove(platform::long_path(worktree / relative), ignored);
  }
  // `diff --cached --quiet` exits 1 when something is staged.
  if (git.run({"diff", "--cached", "--quiet"}, kStepLimit)) return {};
  if (auto done = git.run_committing({"commit", "--no-verify", "--allow-empty-message", "-q", "-C", "REBASE_HEAD"}, kStepLimit);
      !done) {
    return std::unexpected(done.error());
  }
  return {};
}

std::expected<std::string, GitRunError> settle_and_continue(const detail::WorktreeGit& git,
                                                            const std::filesystem::path& worktree) {
  for (int stop = 0; stop < kMaxStops; ++stop) {
    const auto listing = git.run({"ls-files", "-u", "-z"}, kStepLimit);
    if (!listing) return std::unexpected(listing.error());
    const auto unmerged = parse_unmerged(*listing);
    // Stopped for something other than a conflict: nothing to settle.
    if (unmerged.empty()) return std::unexpected(GitRunError::non_zero("rebase stopped without a conflict to settle\n"));
    if (auto settled = settle_stop(git, worktree, unmerged); !settled) return std::unexpected(settled.error());
    // The commit is made; continue replays the rest.  core.editor=true: git
    // must never wait for an editor here; no maintenance, as above.
    auto continued = git.run_committing(
        {"-c", "core.editor=true", "-c", "maintenance.auto=false", "rebase", "--continue"}, kStepLimit);
    if (continued) return continued;
    if (!rebase_in_progress(worktree)) return continued;
  }
  return std::unexpected(GitRunError::non_zero("rebase stopped more often than the sync settles in one run\n"));
}

}  // namespace

std::expected<std::string, GitRunError> rebase_preferring_local(const std::filesystem::path& worktree,
                                                                std::string_view upstream) {
  const detail::WorktreeGit git(worktree);
  // A rebase state that the abort before could not clear is not this run's
  // to settle: git refuses to start, and that refusal is the outcome.
  const bool stuck_before = rebase_in_progress(worktree);
  // "-X theirs" in a rebase keeps the local commits being replayed.
  // maintenance.auto=false: git would start `maintenance run --auto` after
  // every rebase, up to date or not; the store upkeep keeps the store packed.
  auto rebased =
      git.run_committing({"-c", "maintenance.auto=false", "rebase", "-X", "theirs", std::string(upstream)}, kStepLimit);
  if (rebased || stuck_before || !rebase_in_progress(worktree)) return rebased;

  if (auto settled = settle_and_continue(git, worktree); settled) return settled;
  // Never leave a stopped rebase behind: the branch keeps its own commits.
  // Should the abort fail, the next sync or commit aborts it first.
  (void)git.run({"rebase", "--abort"}, kAbortLimit);
  return rebased;
}

}  // namespace qel::detail
