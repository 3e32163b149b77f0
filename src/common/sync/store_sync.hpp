#pragma once
// The git steps of a sync of every agent at once, run in the store, whose
// refs and origin every worktree shares: one fetch of all agents' branches,
// the commits each branch has that others lack, and one push of several
// branches with each branch's outcome read from git's per-ref status.

#include <expected>
#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/git/run_error.hpp"

namespace qel::detail {

// fetch_store_agents is fetch_agent_branches_into_store (store_fetch.hpp)
// from origin, run once more when a commit's own fetch held the lock of one
// of the same copies; a branch the remote lacks is no failure.
[[nodiscard]] std::expected<std::string, GitRunError> fetch_store_agents(const std::filesystem::path& store);

// commits_reached gives, for each ref of `from` (ref name -> its commit),
// the commits it reaches that none of `except` (ref names) reaches, oldest
// first; a ref with none is left out.  One git run; nullopt when git cannot
// tell.
[[nodiscard]] std::optional<std::map<std::string, std::vector<std::string>>> commits_reached(
    const std::filesystem::path& store, const std::map<std::string, std::string>& from,
    const std::vector<std::string>& except);

// One branch's outcome of push_store_branches.
struct BranchPush {
  bool ok = false;
  std::string text;  // git's summary for the ref, and its lines of standard error that name the branch
  // error: the refusal as a failed run of this branch alone, for the
  // classifiers of the sync (lost_push_race, agents_own_refusal).
  [[nodiscard]] GitRunError error() const { return GitRunError::non_zero(text); }
};

struct StorePush {
  // The first failed run, when one failed without saying anything per ref
  // (the remote did not answer, or refused the whole conversation).
  std::optional<GitRunError> failed;
  std::chrono::milliseconds limit{};  // the largest limit a run had
  std::map<std::string, BranchPush> branches;  // by branch name ("a-quill")
};

// push_store_branches pushes `branches` ("a-<id>") from `store` to the
// branches of the same names on origin, with `--porcelain`, in as few runs
// as the command line allows (one for a thousand agents).
[[nodiscard]] StorePush push_store_branches(const std::filesystem::path& store, const std::vector<std::string>& branches);

}  // namespace qel::detail
