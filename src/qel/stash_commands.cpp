#include "qel_cli/stash_commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/platform/files.hpp"
#include "common/platform/shown_text.hpp"
#include "common/platform/timestamp.hpp"
#include "qel/history.hpp"
#include "qel/stash.hpp"
#include "qel_cli/id_validator.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/store_lookup.hpp"

namespace qel::cli {
namespace {

struct ListOptions {
  std::string id;  // empty: every agent
  bool json = false;
};

Json entry_json(const StashEntry& entry) {
  Json files = Json::array();
  for (const auto& file : entry.files) files.push_back({{"path", file.path}, {"untracked", file.untracked}});
  return {{"agent", entry.agent},   {"index", entry.index},     {"stash", fmt::format("stash@{{{}}}", entry.position)},
          {"commit", entry.commit}, {"base", entry.base},       {"time", entry.time},
          {"message", entry.message}, {"files", std::move(files)}};
}

void print_entries(const std::vector<StashEntry>& entries, std::string_view now) {
  if (entries.empty()) {
    print_line("no stash entries");
    return;
  }
  for (const auto& entry : entries) {
    print_line(fmt::format("{} {}  {}  {}  {}", entry.agent, entry.index, entry.commit.substr(0, 7),
                           with_relative_time(entry.time, now), entry.message));
    for (const auto& file : entry.files) {
      print_line(fmt::format("    {}{}", file.path, file.untracked ? "  (untracked)" : ""));
    }
  }
}

Outcome run_list(const ListOptions& options) {
  const FoundStore found = find_store();
  std::vector<StashEntry> entries;
  if (found.present) {
    const std::optional<std::string_view> agent =
        options.id.empty() ? std::nullopt : std::optional<std::string_view>(options.id);
    auto read = list_stash_entries(agent);
    if (!read) return fail(read.error().message());
    entries = std::move(*read);
  }
  if (options.json) {
    Json listed = Json::array();
    for (const auto& entry : entries) listed.push_back(entry_json(entry));
    print_json(Json{{"entries", std::move(listed)}});
  } else {
    if (!found.home_present) {
      print_line("no stash entries: home " + home_text(found));
    } else {
      print_entries(entries, platform::now_rfc3339());
    }
  }
  return {};
}

struct EntryOptions {
  std::string id;
  std::size_t index = 0;
};

Outcome run_restore(const EntryOptions& options) {
  // Looked for first, so that a missing store is named rather than made.
  if (const FoundStore found = find_store(); !found.present) {
    return fail(fmt::format("cannot restore stash entry {} of {}: no store in {}", options.index, options.id,
                            found.home_present ? home_text(found) + " (nothing committed yet)" : home_text(found)));
  }
  const auto restored = restore_stash_entry(options.id, options.index);
  if (!restored) return fail(restored.error().message());
  print_line(fmt::format("restored stash entry {} of {} ({}) and dropped it:", options.index, options.id,
                         restored->commit.substr(0, 7)));
  for (const auto& file : restored->files) {
    print_line(fmt::format("    {}{}", file.path, file.untracked ? "  (untracked)" : ""));
  }
  return {};
}

// The git command that stores a dropped entry again: in the agent's
// worktree, or in the store (its own work tree for git) once that is gone.
std::string store_again_command(const StashEntry& entry, const FoundStore& found) {
  const auto worktree = existing_agent_worktree(entry.agent);
  const std::string where = worktree ? text::shell_word(platform::path_text(*worktree))
                                     : text::shell_word(platform::path_text(found.store)) + " --work-tree=.";
  return fmt::format("git -C {} stash store -m {} {}", where, text::shell_word(entry.message), entry.commit);
}

Outcome run_drop(const EntryOptions& options) {
  const FoundStore found = find_store();
  if (!found.present) {
    return fail(fmt::format("cannot drop stash entry {} of {}: no store in {}", options.index, options.id,
                            found.home_present ? home_text(found) + " (nothing committed yet)" : home_text(found)));
  }
  const auto dropped = drop_stash_entry(options.id, options.index);
  if (!dropped) return fail(dropped.error().message());
  print_line(fmt::format("dropped stash entry {} of {} ({}); to bring it back: {}", options.index, options.id,
                         dropped->commit, store_again_command(*dropped, found)));
  return {};
}

CLI::Validator entry_number() {
  return CLI::Validator(
      [](std::string& value) {
        const bool digits = !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
        return digits ? std::string() : "not an entry number (0 = newest): " + value;
      },
      "", "entry number");
}

// A subcommand on one entry: AGENT and N, then `run`.
void add_entry_command(CLI::App& stash, Action& action, const std::string& name, const std::string& help,
                       Outcome (*run)(const EntryOptions&)) {
  auto options = std::make_shared<EntryOptions>();
  CLI::App* command = stash.add_subcommand(name, help);
  command->add_option("AGENT", options->id, "Agent id")->required()->check(agent_id_validator());
  command->add_option("N", options->index, "Which of the agent's entries, 0 = newest (default 0)")
      ->check(entry_number());
  command->callback([&action, options, run] { action = [options, run] { return run(*options); }; });
}

}  // namespace

void add_stash_commands(CLI::App& app, Action& action) {
  CLI::App* stash = app.add_subcommand("stash", "The files the sync put aside, by agent");
  stash->require_subcommand(1);

  auto list_options = std::make_shared<ListOptions>();
  CLI::App* list = stash->add_subcommand("list", "List the entries the sync put aside, newest first per agent");
  list->add_option("AGENT", list_options->id, "Only this agent's entries")->check(agent_id_validator());
  list->add_flag("--json", list_options->json, kJsonFlagHelp);
  list->callback([&action, list_options] { action = [list_options] { return run_list(*list_options); }; });

  add_entry_command(*stash, action, "restore",
                    "Put one entry back into the agent's worktree and drop it (refuses to overwrite changes)",
                    run_restore);
  add_entry_command(*stash, action, "drop",
                    "Drop one entry of the agent's (never another agent's); prints how to bring it back", run_drop);
}

}  // namespace qel::cli
