/*
 * Recognises, from git's error text, a ref that cannot be created because another lies under its
 * name, and removes local tracking refs that cause this. ref_clash does the parsing: the push
 * checks cut refs/heads/ off its result to name the blocking branch, while the fetch check
 * compares it with refs/remotes/origin/ before any ref is deleted. No state is kept between calls.
 */
#include "common/sync/branch_clash.hpp"

#include <vector>

#include "common/git/limits.hpp"
#include "common/platform/text.hpp"
#include "qel/sync_report.hpp"

namespace qel::detail {
namespace {

constexpr std::string_view kHeads = "refs/heads/";

std::string tracking_ref(std::string_view branch) { return "refs/remotes/origin/" + std::string(branch); }

}  // namespace

std::optional<RefClash> ref_clash(std::string_view git_text) {
  constexpr std::string_view kMiddle = "' exists; cannot create '";
  for (std::size_t at = git_text.find(kMiddle); at != std::string_view::npos; at = git_text.find(kMiddle, at + 1)) {
    // With `at` 0 this search finds the phrase's own opening quote, which `open >= at` then
    // rejects.
    const std::size_t open = git_text.rfind('\'', at == 0 ? 0 : at - 1);
    const std::size_t wanted_at = at + kMiddle.size();
    const std::size_t close = git_text.find('\'', wanted_at);
    if (open == std::string_view::npos || open >= at || close == std::string_view::npos) continue;
    RefClash clash{std::string(git_text.substr(open + 1, at - open - 1)),
                   std::string(git_text.substr(wanted_at, close - wanted_at))};
    // The added slash demands a real folder: "refs/heads/a-vic2" does not count as under
    // "refs/heads/a-vic".
    if (!clash.wanted.empty() && clash.existing.starts_with(clash.wanted + "/")) return clash;
  }
  return std::nullopt;
}

std::optional<std::string> remote_branch_in_the_way(const GitRunError& error) {
  if (error.kind() != GitRunError::Kind::NonZero) return std::nullopt;
  const auto clash = ref_clash(error.stderr_text());
  if (!clash || !clash->wanted.starts_with(kHeads)) return std::nullopt;
  // In range, since `existing` starts with `wanted`, which starts with kHeads:
  // "refs/heads/a-vic/x" gives "a-vic/x".
  return clash->existing.substr(kHeads.size());
}

bool fetch_left_tracking_ref(std::string_view git_text, std::string_view branch) {
  if (const auto clash = ref_clash(git_text); clash && clash->wanted == tracking_ref(branch)) return true;
  // The closing blank keeps branch "a-vic" from matching a line for "origin/a-vic2" or
  // "origin/a-vic/x".
  const std::string target = "-> origin/" + std::string(branch) + " ";
  for (const std::string& line : text::split_fields(git_text, '\n')) {
    if (line.contains(target) && text::trim(line).ends_with("(unable to update local ref)")) return true;
  }
  return false;
}

bool drop_stale_tracking_refs(const WorktreeGit& git, std::string_view branch, const GitRunError& fetch_error) {
  if (fetch_error.kind() != GitRunError::Kind::NonZero) return false;
  if (!fetch_left_tracking_ref(fetch_error.stderr_text(), branch)) return false;
  // Only copies under the branch's name are dropped: with none, nothing
  // here stopped the fetch and it is not run again.
  const auto listed =
      git.run({"for-each-ref", "--format=%(refname)", tracking_ref(branch) + "/"}, limits::kRemoteSetup);
  if (!listed) return false;
  bool dropped = false;
  for (const std::string& ref : text::split_fields(*listed, '\n')) {
    if (ref.empty()) continue;
    // A failed deletion does not end the loop; one success is enough for true.
    if (git.run({"update-ref", "-d", ref}, limits::kRemoteSetup)) dropped = true;
  }
  return dropped;
}

}  // namespace qel::detail

namespace qel {

std::optional<std::string> push_blocked_by(const SyncReport& report) {
  if (report.ran != SyncRan::Ran || !report.push || report.push->ok) return std::nullopt;
  const auto clash = detail::ref_clash(report.push->git_text);
  // Only a clash over this agent's own branch counts: agent "vic" needs `wanted` to be exactly
  // "refs/heads/a-vic".
  if (!clash || clash->wanted != std::string(detail::kHeads) + "a-" + report.agent) return std::nullopt;
  return clash->existing.substr(detail::kHeads.size());
}

}  // namespace qel
