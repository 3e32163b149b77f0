/*
 * Reads what stash and rebase printed, then asks git for the paths, blob ids and commits that a
 * sync report names. Nearly every query shares two steps: git lists records with a separator that
 * cannot occur inside them, and split cuts them apart. A failed query gives an empty result or
 * leaves the report as it was, so callers cannot tell failure from nothing to report. The replaced
 * paths are worked out from ORIG_HEAD and HEAD, so that step has to follow the rebase before
 * another command moves either one.
 */
#include "common/sync/report_facts.hpp"

#include <algorithm>
#include <map>
#include <ranges>
#include <set>

#include "common/git/limits.hpp"
#include "common/platform/text.hpp"

namespace qel::detail {
namespace {

// Read-only questions about local objects.
constexpr auto kQueryLimit = limits::kRemoteSetup;

// Empty pieces are dropped, so the separator after git's last record adds no entry. NUL-separated
// pieces are not trimmed, because a path may begin or end with a blank: "a\0 b\0" gives "a" and "
// b".
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (auto part : std::views::split(text, separator)) {
    std::string_view item(part.begin(), part.end());
    if (separator != '\0') item = text::trim(item);
    if (!item.empty()) parts.emplace_back(item);
  }
  return parts;
}

// Path -> object id for the paths `ls-tree -r -z <tree> -- <paths>` lists:
// "<mode> <type> <id>\t<path>" records ended by NUL; the id is the word
// before the tab.
std::map<std::string, std::string> blobs_in(const WorktreeGit& git, std::string_view tree,
                                            const std::vector<std::string>& paths) {
  // Without --literal-pathspecs a path holding '*' or '[' could be read as a pattern; being an
  // option of git itself, it stands before the subcommand.
  std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-r", "-z", std::string(tree), "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::map<std::string, std::string> blobs;
  const auto listing = git.run(args, kQueryLimit);
  if (!listing) return blobs;
  for (const std::string& record : split(*listing, '\0')) {
    // The first tab ends the header even when the path holds tabs too. In "100644 blob
    // 1a2b\tnotes" the tab is at 16 and the blank before the id at 11, so the id is the 4
    // characters from 12.
    const std::size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    const std::size_t id_start = record.rfind(' ', tab);
    if (id_start == std::string::npos) continue;
    blobs[record.substr(tab + 1)] = record.substr(id_start + 1, tab - id_start - 1);
  }
  return blobs;
}

// With --no-renames a rename counts as its old path deleted and its new path added, so either name
// can match a change on the other side.
std::set<std::string> changed_between(const WorktreeGit& git, std::string_view from, std::string_view to) {
  const auto listed = git.run({"diff", "--no-renames", "--name-only", "-z", std::string(from), std::string(to)},
                              kQueryLimit);
  if (!listed) return {};
  const auto paths = split(*listed, '\0');
  return {paths.begin(), paths.end()};
}

}  // namespace

bool stash_saved(std::string_view stash_stdout) { return stash_stdout.contains("Saved working directory"); }

std::string saved_stash_message(std::string_view stash_stdout) {
  constexpr std::string_view kSaved = "Saved working directory and index state ";
  const std::size_t at = stash_stdout.find(kSaved);
  if (at == std::string_view::npos) return {};
  std::string_view message = stash_stdout.substr(at + kSaved.size());
  return std::string(text::trim(message.substr(0, message.find('\n'))));
}

void read_stash_entry(const WorktreeGit& git, std::string_view message, SyncReport& report) {
  if (message.empty()) return;
  // The list every worktree shares: another agent's sync may have put an
  // entry on top of this one since.  The message names this agent's branch,
  // and only this agent's sync, under its lock, makes entries of it: the
  // newest entry with this very message is the one just made.
  const auto log = git.run({"log", "--walk-reflogs", "--format=%H%x1f%P%x1f%gs%x1e", "refs/stash"}, kQueryLimit);
  if (!log) return;
  std::vector<std::string> commits;  // the entry, then its parents
  // The newline git log writes after each record is trimmed off here; left on, it would become
  // part of the next record's commit id.
  for (const std::string& record : split(*log, '\x1e')) {
    const auto fields = split(record, '\x1f');
    if (fields.size() != 3 || fields[2] != message) continue;
    commits = split(fields[0] + ' ' + fields[1], ' ');
    break;
  }
  // Fewer than two ids means no entry matched, or one without a parent to compare against.
  if (commits.size() < 2) return;
  report.stash_commit = commits[0];
  std::vector<StashedPath> stashed;
  for (const std::string& path : changed_between(git, commits[1], commits[0])) stashed.push_back({path, false});
  // A stash has two parents, the commit it was made on and the index, and a third only when
  // untracked files were saved: four ids in all.
  if (commits.size() > 3) {
    if (const auto untracked = git.run({"ls-tree", "-r", "--name-only", "-z", commits[3]}, kQueryLimit)) {
      for (std::string& path : split(*untracked, '\0')) stashed.push_back({std::move(path), true});
    }
  }
  std::ranges::sort(stashed, {}, &StashedPath::path);
  report.stashed = std::move(stashed);
}

// The test is for a phrase being absent, so empty output counts as moved.
bool rebase_moved(std::string_view rebase_stdout) { return !rebase_stdout.contains("is up to date"); }

void add_replaced_paths(const WorktreeGit& git, std::string_view upstream, SyncReport& report) {
  const auto tip = git.run({"rev-parse", "--verify", "-q", std::string(upstream) + "^{commit}"}, kQueryLimit);
  const auto base = git.run({"merge-base", "ORIG_HEAD", std::string(upstream)}, kQueryLimit);
  if (!tip || !base) return;
  // The resolved id goes into the report, so an entry still names the same commit after the
  // upstream ref moves on.
  const std::string remote_commit(text::trim(*tip));
  const std::string base_id(text::trim(*base));
  const auto local = changed_between(git, base_id, "ORIG_HEAD");
  const auto remote = changed_between(git, base_id, remote_commit);
  std::vector<std::string> both;
  // set_intersection needs both ranges sorted, which std::set guarantees.
  std::ranges::set_intersection(local, remote, std::back_inserter(both));
  if (both.empty()) return;
  const auto theirs = blobs_in(git, remote_commit, both);
  const auto now = blobs_in(git, "HEAD", both);
  for (const std::string& path : both) {
    const auto remote_blob = theirs.find(path);
    const auto kept = now.find(path);
    if (remote_blob == theirs.end() && kept == now.end()) continue;  // both removed it
    // Equal ids mean equal content: the upstream version survived, for instance when both sides
    // made the same edit.
    if (remote_blob != theirs.end() && kept != now.end() && kept->second == remote_blob->second) continue;
    // The first flag is true when HEAD no longer has the path, the second when upstream deleted
    // it.
    ReplacedPath replaced{path, remote_commit, kept == now.end(), remote_blob == theirs.end()};
    const auto listed = std::ranges::find(report.replaced, path, &ReplacedPath::path);
    if (listed != report.replaced.end()) {
      *listed = std::move(replaced);
    } else {
      report.replaced.push_back(std::move(replaced));
    }
  }
}

std::vector<std::string> commits_to_push(const WorktreeGit& git, std::string_view tracking) {
  std::vector<std::string> args{"rev-list", "--reverse", "HEAD"};
  // --not negates the refs after it, so it must come after HEAD.
  if (!tracking.empty()) args.insert(args.end(), {"--not", std::string(tracking)});
  const auto listed = git.run(std::move(args), kQueryLimit);
  if (!listed) return {};
  return split(*listed, '\n');
}

}  // namespace qel::detail
