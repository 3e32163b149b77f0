#pragma once
// `qel help [COMMAND]`, and the manual page qel(1), both written from the
// same CLI11 model that `--help` prints, so that none of them can tell a
// different story.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_cli/outcome.hpp"

namespace qel::cli {

void add_help_command(CLI::App& app, Action& action);

// help_text gives what `qel <words...> --help` prints; nullopt when the
// words name no command.
[[nodiscard]] std::optional<std::string> help_text(const CLI::App& app, const std::vector<std::string>& words);

// manual_page renders qel(1) in roff: the description, then every command's
// help as `--help` gives it.
[[nodiscard]] std::string manual_page(const CLI::App& app, std::string_view version);

}  // namespace qel::cli
