// qel help, the suggestion for a mistyped command, -q, the manual page and
// the completion scripts: each checked against what --help says.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "command_home.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::run_qel;

class Help : public qel::testing::CommandHome {};

// Splits at line feeds and drops them. A blank line inside the text stays as an empty string, but
// a final line feed adds no extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// The names listed under "Subcommands:" in a help text.
std::vector<std::string> subcommands_in(const std::string& help) {
  std::vector<std::string> names;
  bool listing = false;
  for (const auto& line : lines_of(help)) {
    if (line.starts_with("Subcommands:")) {
      listing = true;
    } else if (listing && line.starts_with("  ")) {
      // For "  now   Sync one" the name starts at 2 and the next space is at 5, so three
      // characters are taken. When no description follows, find gives npos and substr runs to the
      // end of the line.
      const std::size_t start = line.find_first_not_of(' ');
      names.push_back(line.substr(start, line.find(' ', start) - start));
    } else if (!line.empty()) {
      // An empty line leaves the listing open; a line with text that is not indented by two spaces
      // closes it.
      listing = false;
    }
  }
  return names;
}

// Every command path from `qel --help` down: {}, {"status"}, {"sync"},
// {"sync", "now"}, ...
std::vector<std::vector<std::string>> command_paths() {
  // The empty path stands for `qel` itself and starts the walk.
  std::vector<std::vector<std::string>> paths{{}};
  // The vector is also the work queue: paths appended below are visited in later rounds, so size()
  // must be read anew each time and an index used, as push_back may move the elements. The walk
  // ends once no help text lists a subcommand that has not been queued.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<std::string> args = paths[i];
    args.emplace_back("--help");
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
    for (const auto& name : subcommands_in(run.out)) {
      auto longer = paths[i];
      longer.push_back(name);
      paths.push_back(std::move(longer));
    }
  }
  return paths;
}

// The page as a reader sees its text: requests dropped, escapes undone.
std::set<std::string> page_text_lines(std::string_view page) {
  std::set<std::string> lines;
  for (auto line : lines_of(page)) {
    // Requests are dropped before the escapes are undone, so a text line written as "\&.bashrc" is
    // kept and becomes ".bashrc".
    if (line.starts_with('.')) continue;
    if (line.starts_with("\\&")) line.erase(0, 2);
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Undoes "\-" and "\e", so "\-\-help" reads "--help". The extra step of the index passes the
      // escaped character, which would otherwise be added a second time.
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
        plain += '-';
        ++i;
      } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'e') {
        plain += '\\';
        ++i;
      } else {
        plain += line[i];
      }
    }
    lines.insert(plain);
  }
  return lines;
}

TEST_F(Help, MistypedCommandGetsASuggestion) {
  struct Case {
    std::vector<std::string> args;
    std::string_view says;
  };
  // The suggestion comes from the level where the typing went wrong: "nwo" is matched under sync
  // and the message points to that command's own help. "xyzzy" and "q" must get no suggestion at
  // all.
  const Case cases[] = {
      {{"stauts"}, "qel: unknown subcommand or argument \"stauts\" (did you mean \"status\"?) (see qel --help)\n"},
      {{"lgo", "quill"}, "qel: unknown subcommand or argument \"lgo\" (did you mean \"log\"?) (see qel --help)\n"},
      {{"sync", "nwo", "quill"},
       "qel: sync: unknown subcommand or argument \"nwo\" (did you mean \"now\"?) (see qel sync --help)\n"},
      {{"stash", "lst"},
       "qel: stash: unknown subcommand or argument \"lst\" (did you mean \"list\"?) (see qel stash --help)\n"},
      {{"xyzzy"}, "qel: unknown subcommand or argument \"xyzzy\" (see qel --help)\n"},
      {{"q"}, "qel: unknown subcommand or argument \"q\" (see qel --help)\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_qel(c.args);
    SCOPED_TRACE(describe(c.args, run));
    // A command line that cannot be understood exits with 2; a well-formed request that is refused
    // exits with 1.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, c.says);
  }
}

TEST_F(Help, HelpCommandPrintsWhatHelpFlagPrints) {
  // The path {"sync", "now"} compares `qel help sync now` with `qel sync now --help`; the empty
  // path compares plain `qel help` with `qel --help`.
  for (const auto& path : command_paths()) {
    std::vector<std::string> flag = path;
    flag.emplace_back("--help");
    std::vector<std::string> command{"help"};
    command.insert(command.end(), path.begin(), path.end());
    const auto by_flag = run_qel(flag);
    const auto by_command = run_qel(command);
    SCOPED_TRACE(describe(command, by_command));
    EXPECT_EQ(by_command.exit_code, 0);
    EXPECT_EQ(by_command.out, by_flag.out);
  }
  const auto unknown = run_qel({"help", "nosuch"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "qel: no command \"nosuch\" (the commands are listed by: qel help)\n");
}

// The installed page is the one the build wrote; every line of every
// command's --help is in it.  A command or option added without reaching
// the page fails here.
TEST_F(Help, ManualPageAgreesWithHelp) {
  const auto generated = run_qel({"--manpage"});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
#ifdef QEL_MANPAGE_PATH
  const auto built = platform::read_file(QEL_MANPAGE_PATH);
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(built) << QEL_MANPAGE_PATH;
  EXPECT_EQ(*built, generated.out) << "the built page is older than the command";
#endif
  // (A cross build writes no page: there the command's own page is checked.)
  EXPECT_TRUE(generated.out.starts_with(".TH QEL 1 ")) << generated.out;
  const auto page = page_text_lines(generated.out);
  const auto paths = command_paths();
  // A floor under the walk: if the "Subcommands:" listing were no longer recognised,
  // command_paths() would give just the empty path and the loop below would pass after checking
  // one help text.
  EXPECT_GE(paths.size(), 15u);
  for (const auto& path : paths) {
    std::vector<std::string> args = path;
    args.emplace_back("--help");
    const auto help = run_qel(args);
    SCOPED_TRACE(describe(args, help));
    // Whole lines are looked up, indentation included, so a description that is worded or wrapped
    // differently in the page fails too.
    for (const auto& line : lines_of(help.out)) EXPECT_TRUE(page.contains(line)) << "not in the page: " << line;
  }
}

// Every command and every option --help lists is offered by each script.
TEST_F(Help, CompletionScriptsKnowEveryCommandAndOption) {
  const fs::path folder = fs::path(QEL_SOURCE_DIR) / "completions";
  for (const char* script : {"qel.bash", "_qel", "qel.ps1"}) {
    SCOPED_TRACE(script);
    const auto text = platform::read_file(folder / script);
    ASSERT_TRUE(text) << (folder / script);
    for (const auto& path : command_paths()) {
      std::vector<std::string> args = path;
      args.emplace_back("--help");
      const auto help = run_qel(args);
      // The scripts are searched as plain text, so this asks that each word of the path occurs
      // somewhere in the script, not that it is offered in the right place.
      for (const auto& name : path) EXPECT_TRUE(text->contains(name)) << name;
      for (const auto& line : lines_of(help.out)) {
        const std::size_t start = line.find_first_not_of(' ');
        // Only lines whose first visible character is a dash describe options; usage, headings and
        // subcommand rows are passed over.
        if (start == std::string::npos || line[start] != '-') continue;
        // "  -n,--max-count N  ..." names -n and --max-count.
        std::string_view names(line.data() + start, line.find("  ", start) - start);
        // Cuts at commas and spaces: "-n,--max-count N" gives "-n", "--max-count" and "N", and the
        // last is ignored for want of a dash. --manpage is exempt, so the scripts need not offer
        // it.
        while (!names.empty()) {
          const std::size_t end = names.find_first_of(", ");
          const std::string_view option = names.substr(0, end);
          if (option.starts_with('-') && option != "--manpage") {
            EXPECT_TRUE(text->contains(option)) << option << " of qel " << (path.empty() ? "" : path.front());
          }
          names = end == std::string_view::npos ? std::string_view{} : names.substr(end + 1);
        }
      }
    }
  }
}

TEST_F(Help, QuietLeavesOutConfirmationsOnly) {
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "notes\n"));
  const auto quiet = run_qel({"-q", "commit", "quill", "notes.md", "-m", "notes"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");

  // The content has to differ from the first commit, or this one would be refused as nothing to
  // commit.
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "more\n"));
  const auto loud = run_qel({"commit", "quill", "notes.md", "-m", "more"});
  EXPECT_TRUE(loud.out.starts_with("committed ")) << loud.out;

  const auto json = run_qel({"--quiet", "log", "quill", "--json"});
  // The JSON is the answer asked for, not a confirmation, so --quiet keeps it. The two commits are
  // the quiet one and the loud one above.
  EXPECT_EQ(testing::json_of(json)["commits"].size(), 2u);
  // notes.md is unchanged since the last commit, so this fails, and -q must not hide the error.
  const auto failed = run_qel({"-q", "commit", "quill", "notes.md", "-m", "again"});
  EXPECT_EQ(failed.exit_code, 1);
  // Run from no checkout: the stamp's warning and the note come first.
  EXPECT_TRUE(failed.err.ends_with("\nqel: nothing to commit (notes.md unchanged)\n")) << failed.err;
}

}  // namespace
}  // namespace qel
