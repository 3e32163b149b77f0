#include "qel_cli/app.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/platform/env.hpp"
#include "common/platform/files.hpp"
#include "qel_cli/commit_commands.hpp"
#include "qel_cli/did_you_mean.hpp"
#include "qel_cli/help_command.hpp"
#include "qel_cli/literal_args.hpp"
#include "qel_cli/history_commands.hpp"
#include "qel_cli/migrate_command.hpp"
#include "qel_cli/output.hpp"
#include "qel_cli/outcome.hpp"
#include "qel_cli/quiet.hpp"
#include "qel_cli/remove_command.hpp"
#include "qel_cli/stash_commands.hpp"
#include "qel_cli/status_command.hpp"
#include "qel_cli/sync_commands.hpp"

#ifndef QEL_VERSION
#define QEL_VERSION "unknown"
#endif

namespace qel::cli {
namespace {

// --home sets QEL_HOME for this run, made absolute so that a relative
// directory means the same to every git the library starts.
Outcome use_home(const std::string& home) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(platform::path_from_text(home), error);
  if (error) return fail(fmt::format("cannot use --home {}: {}", home, error.message()));
  if (auto set = platform::env_set("QEL_HOME", absolute.native()); !set) {
    return fail(fmt::format("cannot set QEL_HOME to {}: {}", home, set.error().message()));
  }
  return {};
}

// The subcommand the error is in ("sync now"; empty at the top), so that
// the line points at the help that explains it.
std::string subcommand_words(CLI::App& app) {
  std::string words;
  for (CLI::App* level = &app; level != nullptr;) {
    const auto chosen = level->get_subcommands();
    level = chosen.empty() ? nullptr : chosen.front();
    if (level != nullptr) words += (words.empty() ? "" : " ") + level->get_name();
  }
  return words;
}

std::string usage_error_text(CLI::App& app, const CLI::ParseError& error) {
  const std::string words = subcommand_words(app);
  const std::string where = words.empty() ? "" : words + ": ";
  const std::string help = words.empty() ? "qel --help" : "qel " + words + " --help";
  // Words no subcommand took: CLI11 would only say a subcommand is missing.
  if (const auto left = app.remaining(); !left.empty() && dynamic_cast<const CLI::RequiredError*>(&error)) {
    const std::string word = unguarded(left.front());
    return fmt::format("{}unknown subcommand or argument \"{}\"{} (see {})", where, word, suggestion_for(app, word),
                       help);
  }
  return fmt::format("{}{} (see {})", where, unguarded_message(error.what()), help);
}

int exit_status_of(const Outcome& outcome) {
  if (outcome) return kExitSuccess;
  print_error(outcome.error().message);
  return kExitFailed;
}

}  // namespace

int run_qel(const std::vector<std::string>& args) {
  CLI::App app("Keep agents' files in git: status, sync control, commits, stash entries, legacy import", "qel");
  app.set_version_flag("--version", QEL_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // --home is taken after a subcommand's name as well
  // CLI11 takes "/x" for an option on Windows; qel has only dash options, and
  // a remote URL or path such as //server/share/agents.git is an argument.
  app.allow_windows_style_options(false);
  std::optional<std::string> home;
  app.add_option("--home", home, "Home directory for this run (sets QEL_HOME)");
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "Leave out the lines that only confirm what was done (not errors, not --json)");

  Action action;
  add_status_command(app, action);
  add_sync_commands(app, action);
  add_commit_commands(app, action);
  add_stash_commands(app, action);
  add_migrate_command(app, action);
  add_history_commands(app, action);
  add_remove_command(app, action);
  add_help_command(app, action);
  take_guards_off(app);
  // Hidden: the build writes qel(1) with it, from this very model.
  if (args.size() == 2 && args[1] == "--manpage") {
    std::cout << manual_page(app, QEL_VERSION);
    return kExitSuccess;
  }

  try {
    const std::vector<std::string> typed = guarded(args);
    std::vector<std::string> reversed(typed.rbegin(), typed.rend());  // CLI11 takes them last first
    if (!reversed.empty()) reversed.pop_back();                      // the program name
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp& shown) {
    return app.exit(shown, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& shown) {
    return app.exit(shown, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& shown) {
    return app.exit(shown, std::cout, std::cerr);
  } catch (const CLI::ParseError& wrong) {
    print_error(usage_error_text(app, wrong));
    return kExitUsage;
  }

  set_quiet(quiet);
  try {
    if (home) {
      if (auto used = use_home(*home); !used) return exit_status_of(used);
    }
    return exit_status_of(action());
  } catch (const std::exception& stop) {
    // The library's set-up stops (FatalError): a home that cannot be made.
    print_error(stop.what());
    return kExitFailed;
  }
}

}  // namespace qel::cli
