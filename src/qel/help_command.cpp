/*
 * Renders help from the CLI11 command model, for the terminal and as a roff page. Both outputs use
 * each command's own formatter with a path rebuilt from the names walked, so the same command
 * reads alike in either. The help subcommand looks its words up only when its action runs, so
 * commands registered after it are found too.
 */
#include "qel_cli/help_command.hpp"

#include <fmt/format.h>

#include <iostream>
#include <memory>

namespace qel::cli {
namespace {

std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
  // The filter that accepts everything is needed: without one CLI11 returns only the subcommands
  // chosen in the parse.
  return app.get_subcommands([](const CLI::App*) { return true; });
}

const CLI::App* named_subcommand(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : subcommands_of(app)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// roff takes a line that starts with '.' or '\'' as a request, and a
// backslash as an escape; '-' is a hyphen unless escaped.
std::string roff_line(std::string_view line) {
  // "\&" prints nothing but moves the dot or quote off the line start: ".x-y" becomes "\&.x\-y"
  // and shows as typed.
  std::string out = line.starts_with('.') || line.starts_with('\'') ? "\\&" : "";
  for (const char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

void add_preformatted(std::string& page, std::string_view text) {
  // No-fill mode keeps the line breaks and columns of the help; the closing .fi turns filling on
  // again for what follows.
  page += ".nf\n";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    page += roff_line(text.substr(0, end)) + "\n";
    // Text without a last line feed must end the loop here: npos + 1 wraps to 0 and would start
    // the same text again.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  page += ".fi\n";
}

void add_commands(std::string& page, const CLI::App& app, const std::string& prefix) {
  for (const CLI::App* sub : subcommands_of(app)) {
    const std::string path = prefix + " " + sub->get_name();
    page += ".SS " + roff_line(path) + "\n";
    add_preformatted(page, sub->get_formatter()->make_help(sub, path, CLI::AppFormatMode::Normal));
    // Depth first, so a command's section stands directly before those of its own subcommands.
    add_commands(page, *sub, path);
  }
}

}  // namespace

std::optional<std::string> help_text(const CLI::App& app, const std::vector<std::string>& words) {
  const CLI::App* level = &app;
  std::string path = app.get_name();
  for (const auto& word : words) {
    level = named_subcommand(*level, word);
    if (level == nullptr) return std::nullopt;
    path += " " + word;
  }
  return level->get_formatter()->make_help(level, path, CLI::AppFormatMode::Normal);
}

std::string manual_page(const CLI::App& app, std::string_view version) {
  std::string page = fmt::format(".TH QEL 1 \"\" \"qel {}\" \"User Commands\"\n", version);
  page += ".SH NAME\nqel \\- " + roff_line(app.get_description()) + "\n";
  page += ".SH SYNOPSIS\n.B qel\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n";
  page += ".SH DESCRIPTION\n";
  // With no words there is no lookup to fail, so the optional holds a value.
  add_preformatted(page, *help_text(app, {}));
  page += ".SH COMMANDS\n";
  add_commands(page, app, app.get_name());
  page +=
      ".SH FILES\n.TP\n.I $QEL_HOME/settings.json\nthe sync settings\n.TP\n.I $QEL_HOME/psyches/tracked/agents/ID\n"
      "the worktree of agent ID, on branch a\\-ID\n";
  page += ".SH EXIT STATUS\n0 on success, 1 when an operation failed, 2 on a wrong command line.\n";
  return page;
}

void add_help_command(CLI::App& app, Action& action) {
  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App* help = app.add_subcommand("help", "Show the help of qel or of one of its commands");
  help->add_option("COMMAND", *words, "Command words, e.g. sync now");
  help->callback([&app, &action, words] {
    // `app` is captured by reference and read when the action runs, so it must still be alive
    // then.
    action = [&app, words]() -> Outcome {
      const auto text = help_text(app, *words);
      if (!text) {
        std::string named;
        for (const auto& word : *words) named += (named.empty() ? "" : " ") + word;
        return fail(fmt::format("no command \"{}\" (the commands are listed by: qel help)", named));
      }
      // The command's own text, as --help prints it: nothing to make safe.
      std::cout << *text << std::flush;
      return {};
    };
  });
}

}  // namespace qel::cli
