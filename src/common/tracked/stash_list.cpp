/*
 * Turns the reflog of refs/stash, one list shared by all agents, into entries sorted out by owner.
 * The owner is stored nowhere else: it is recovered from the branch name in each reflog message,
 * and records without a valid agent branch are left out. One git log call supplies the commit,
 * parents, time and message, and further git calls per entry fetch the file names when asked for.
 * Both the listing and the single-entry lookup go through the same reader, so an index shown by
 * one means the same entry to the other, as long as the list has not changed between them.
 */
#include "common/tracked/stash_list.hpp"

#include <map>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/tracked/agent_worktree.hpp"
#include "common/tracked/git_query.hpp"
#include "common/tracked/worktree.hpp"

namespace qel {

using detail::check_agent_id;
using detail::git_in;
using detail::read_stash_entries;
using detail::store_as_found;

namespace {

namespace fs = std::filesystem;

// A failing git command gives an empty list, so callers cannot tell it from a commit without
// files.
std::vector<std::string> listed_paths(const fs::path& store, std::vector<std::string> args) {
  const auto listed = git_in(store, std::move(args));
  if (!listed) return {};
  std::vector<std::string> paths;
  for (auto& path : text::split_fields(*listed, '\0')) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

// A stash commit's first parent is the base; the difference to it holds the
// tracked files, staged or not.  A third parent holds the untracked files.
std::vector<StashFile> entry_files(const fs::path& store, const std::string& commit,
                                   const std::vector<std::string>& parents) {
  std::vector<StashFile> files;
  if (parents.empty()) return files;
  // With --no-renames a renamed file yields both its old and its new path, so both count as files
  // of the entry.
  for (auto& path : listed_paths(store, {"diff", "--name-only", "--no-renames", "-z", parents[0], commit})) {
    files.push_back({std::move(path), false});
  }
  // The second parent, parents[1], is the saved index and is skipped: its changes are not listed
  // separately.
  if (parents.size() >= 3) {
    for (auto& path : listed_paths(store, {"ls-tree", "-r", "-z", "--name-only", parents[2]})) {
      files.push_back({std::move(path), true});
    }
  }
  return files;
}

}  // namespace

// For "WIP on B: 1a2b3c subject" the text between the prefix and the first ": " is B; the id is
// what follows the agent prefix in B. A later ": " in the subject does no harm.
std::optional<std::string> stash_message_agent(std::string_view message) {
  for (std::string_view prefix : {"WIP on ", "On "}) {
    if (!message.starts_with(prefix)) continue;
    const std::string_view rest = message.substr(prefix.size());
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view branch = rest.substr(0, colon);
    // An agent's branch is agent_branch(id): the library's prefix, then the
    // id, which never holds ':'.
    const std::string branch_prefix = agent_branch("");
    if (!branch.starts_with(branch_prefix)) return std::nullopt;
    std::string id(branch.substr(branch_prefix.size()));
    // Building the branch again from the id must give the same name, or the branch is not taken
    // for an agent's.
    if (!is_valid_id(id) || agent_branch(id) != branch) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

std::expected<std::vector<StashEntry>, TrackedError> detail::read_stash_entries(const fs::path& store,
                                                                        std::optional<std::string_view> agent,
                                                                        bool with_files) {
  // No stash ref: nothing was ever put aside (or all was dropped).
  if (!git_in(store, {"rev-parse", "--quiet", "--verify", "refs/stash"})) return std::vector<StashEntry>{};
  // The reflog of refs/stash is the stash list, newest first; the store,
  // bare as it is, reads it like any worktree.
  const auto log = git_in(store, {"log", "--walk-reflogs", "--format=%H%x1f%P%x1f%cI%x1f%gs%x1e", "refs/stash"});
  // Past the probe above, a failing log is an error and not an empty list.
  if (!log) {
    return std::unexpected(TrackedError::stopped(
        fmt::format("cannot read the stash list of {}: {}", git_path_text(store), log.error().message())));
  }
  std::vector<StashEntry> entries;
  std::map<std::string, std::size_t> counted;  // entries seen per agent
  std::size_t position = 0;
  for (const std::string& record : text::split_fields(*log, '\x1e')) {
    // git log ends each record with a newline after the \x1e, so the next record begins with it.
    const std::string_view trimmed = std::string_view(record).substr(record.starts_with('\n') ? 1 : 0);
    if (trimmed.empty()) continue;
    const auto fields = text::split_fields(trimmed, '\x1f');
    // Counted before the skips below, so that it stays the k of stash@{k}. With owners a, b, a the
    // positions are 0, 1, 2 and the indexes 0, 0, 1.
    const std::size_t here = position++;
    // A message holding \x1f itself splits into more than four fields, and its record is passed
    // over.
    if (fields.size() != 4) continue;
    auto owner = stash_message_agent(fields[3]);
    if (!owner || (agent && *owner != *agent)) continue;
    const auto parents = text::split_fields(fields[1], ' ');
    StashEntry entry{.agent = *owner,
                     .index = counted[*owner]++,
                     .position = here,
                     .commit = fields[0],
                     .base = parents.empty() ? std::string() : parents[0],
                     .time = platform::rfc3339_plus_seconds(fields[2], 0),
                     .message = fields[3],
                     .files = with_files ? entry_files(store, fields[0], parents) : std::vector<StashFile>{}};
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<StashEntry, TrackedError> detail::read_agent_stash_entry(const fs::path& store, std::string_view agent,
                                                              std::size_t index, std::string_view what) {
  auto entries = read_stash_entries(store, agent, /*with_files=*/true);
  if (!entries) return std::unexpected(entries.error());
  // The list holds this agent's entries alone, so the offset in it equals the entry's index field.
  if (index >= entries->size()) {
    return std::unexpected(TrackedError::stopped(fmt::format("{}: the agent has {} stash entr{}", what,
                                                             entries->size(), entries->size() == 1 ? "y" : "ies")));
  }
  return std::move((*entries)[index]);
}

std::expected<std::vector<StashEntry>, TrackedError> list_stash_entries(std::optional<std::string_view> agent) {
  if (agent) {
    if (auto checked = check_agent_id(*agent); !checked) return std::unexpected(checked.error());
  }
  return read_stash_entries(store_as_found(), agent, /*with_files=*/true);
}

}  // namespace qel
