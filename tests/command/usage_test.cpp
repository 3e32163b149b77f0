// Command lines the command refuses (exit 2), help and version (exit 0):
// nothing runs, one line on standard error.
#include <gtest/gtest.h>

#include "common/tracked_home.hpp"
#include "qel_run.hpp"

namespace qel {
namespace {

using testing::describe;
using testing::run_qel;

// The fixture only points QEL_HOME at a path under the temporary directory and does not create it.
// That is what lets a test tell from the directory's existence whether the command did any work.
class Usage : public qel::testing::TrackedHomeTest {};

TEST_F(Usage, BadCommandLinesExitWithTwoAndOneLineThatSaysWhy) {
  struct Case {
    // The arguments are owned strings because one row builds its text at run time, and a view of
    // that temporary would dangle. The expected texts are literals, so a view is enough for them.
    std::vector<std::string> args;
    std::string_view says;
  };
  // Each row pairs the arguments with a fragment of the expected message. The worktree row passes
  // 201 letters, one past the limit of 200, and wants both numbers named. The rows with "-1" want
  // a complaint about the entry number, so the value must not be reported as an unknown option.
  const Case cases[] = {
      {{}, "A subcommand is required (see qel --help)"},
      {{"bogus"}, "unknown subcommand or argument \"bogus\""},
      {{"sync"}, "sync: A subcommand is required (see qel sync --help)"},
      {{"sync", "enable"}, "sync enable: URL is required"},
      {{"sync", "enable", ""}, "empty URL"},
      {{"sync", "now"}, "sync now: AGENT is required"},
      {{"sync", "now", "quill", "--forse"}, "--forse"},
      {{"commit", "quill", "notes.md"}, "--message is required"},
      {{"commit", "../quill", "notes.md", "-m", "x"}, "not an agent id"},
      {{"commit", "-m", "x", "quill"}, "FILE is required"},
      {{"stash", "list", "a b"}, "not an agent id"},
      {{"worktree", std::string(201, 'q')}, "not an agent id (at most 200 characters; this one has 201)"},
      {{"stash", "restore", "quill", "-1"}, "not an entry number"},
      {{"stash", "restore", "quill", "first"}, "not an entry number"},
      {{"stash", "drop", "quill", "-1"}, "not an entry number"},
      {{"stash", "drop"}, "stash drop: AGENT is required"},
      {{"status", "extra"}, "extra"},
      {{"--home"}, "--home"},
  };
  for (const Case& c : cases) {
    // The trace is set before the run, with an empty result, so that a failure reported inside
    // run_qel also names its command line.
    SCOPED_TRACE(describe(c.args, {}));
    const auto run = run_qel(c.args);
    EXPECT_EQ(run.exit_code, 2) << describe(c.args, run);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("qel: ")) << run.err;
    EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
    // Only a fragment is compared. Rows such as "--forse" and "extra" therefore require the
    // offending word to be named but leave the rest of the wording free.
    EXPECT_TRUE(run.err.contains(c.says)) << run.err;
  }
  // Refused before anything ran: the home was never made.
  EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(Usage, EverySubcommandHasHelp) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string_view> mentions;
  };
  const Case cases[] = {
      {{"--help"}, {"status", "sync", "commit", "worktree", "stash", "migrate", "--home"}},
      {{"status", "--help"}, {"--json"}},
      {{"sync", "--help"}, {"enable", "disable", "retry", "now"}},
      {{"sync", "enable", "--help"}, {"URL"}},
      {{"sync", "disable", "--help"}, {"declined"}},
      {{"sync", "retry", "--help"}, {"back-off"}},
      {{"sync", "now", "--help"}, {"AGENT", "--force", "--json"}},
      {{"commit", "--help"}, {"AGENT", "FILE", "--message"}},
      {{"worktree", "--help"}, {"AGENT"}},
      {{"stash", "--help"}, {"list", "restore", "drop"}},
      {{"stash", "list", "--help"}, {"--json"}},
      {{"stash", "restore", "--help"}, {"AGENT", "N"}},
      {{"stash", "drop", "--help"}, {"AGENT", "N", "bring it back"}},
      {{"migrate", "--help"}, {"flat layout"}},
  };
  for (const Case& c : cases) {
    // The run comes before the trace here, so that the trace can show the output in which a
    // mention was not found.
    const auto run = run_qel(c.args);
    SCOPED_TRACE(describe(c.args, run));
    EXPECT_EQ(run.exit_code, 0);
    // Help that was asked for belongs on standard output alone; refusals, in the test above, use
    // standard error alone.
    EXPECT_EQ(run.err, "");
    for (auto mention : c.mentions) EXPECT_TRUE(run.out.contains(mention)) << mention;
  }
}

TEST_F(Usage, VersionIsTheProjectVersion) {
  const auto run = run_qel({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  // The whole output is compared, so a program name before the version or a second line after it
  // would fail.
  EXPECT_EQ(run.out, std::string(QEL_PROJECT_VERSION) + "\n");
}

}  // namespace
}  // namespace qel
