#include "qel_cli/remove_command.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/history.hpp"
#include "qel/remove.hpp"
#include "qel_cli/id_validator.hpp"
#include "qel_cli/no_agent.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/quiet.hpp"

namespace qel::cli {
namespace {

struct RemoveCommandOptions {
  std::string id;
  RemoveOptions library;
};

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// "2 commits not on the remote, uncommitted changes, 1 stash entry"
std::string what_would_be_lost(const RemovalCheck& check) {
  std::vector<std::string> parts;
  if (check.unpushed_commits > 0) {
    parts.push_back(counted(check.unpushed_commits, "commit", "commits") + " not on the remote");
  }
  if (check.uncommitted) parts.emplace_back("uncommitted changes");
  if (check.stash_entries > 0) parts.push_back(counted(check.stash_entries, "stash entry", "stash entries"));
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

Outcome run_remove(const RemoveCommandOptions& options) {
  const std::string& id = options.id;
  const auto worktree = existing_agent_worktree(id);
  if (!worktree) return fail(no_agent_text(id));
  const auto removal = remove_agent(id, options.library);
  if (!removal) return fail(fmt::format("cannot remove {}: {}", id, removal.error().message()));
  if (removal->changed_while_removing) {
    const std::string lost = what_would_be_lost(removal->check);
    return fail(fmt::format(
        "cannot remove {}: it changed while it was being removed: it has {}; {} (see them with: qel log {}, "
        "qel diff {}; or remove anyway with: qel remove {} --force)",
        id, lost.empty() ? "new commits" : lost,
        removal->remote_branch_deleted
            ? "its branch on the remote was deleted, nothing else (its next sync pushes the branch again)"
            : "nothing was deleted",
        id, id, id));
  }
  if (!removal->removed) {
    return fail(
        fmt::format("cannot remove {}: it has {} (see them with: qel log {}, qel diff {}, qel stash list; "
                    "sync with: qel sync now {}; or remove anyway with: qel remove {} --force)",
                    id, what_would_be_lost(removal->check), id, id, id, id));
  }
  std::string line = fmt::format("removed {}: worktree {} and branch a-{}", id, worktree->string(), id);
  if (removal->remote_branch_deleted) line += ", and the branch on the remote";
  // The stash entries stay in the stash list the store keeps: a forced
  // removal drops what only the worktree and the branch held.
  RemovalCheck lost = removal->check;
  lost.stash_entries = 0;
  if (lost.blocks()) line += fmt::format(" (forced: {} dropped)", what_would_be_lost(lost));
  if (const std::size_t kept = removal->check.stash_entries; kept > 0) {
    line += fmt::format("; its {} kept (see: qel stash list {}; drop: qel stash drop {} N)",
                        counted(kept, "stash entry is", "stash entries are"), id, id);
  }
  print_info(line);
  return {};
}

}  // namespace

void add_remove_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<RemoveCommandOptions>();
  CLI::App* remove = app.add_subcommand(
      "remove",
      "Remove an agent's worktree and branch (refused while it has unpushed commits, changes or stash entries)");
  remove->add_option("AGENT", options->id, "Agent id")->required()->check(agent_id_validator());
  remove->add_flag("--force", options->library.force,
                   "Remove even with unpushed commits, uncommitted changes or stash entries");
  remove->add_flag("--remote", options->library.remote, "Also delete the agent's branch on the remote");
  remove->callback([&action, options] { action = [options] { return run_remove(*options); }; });
}

}  // namespace qel::cli
