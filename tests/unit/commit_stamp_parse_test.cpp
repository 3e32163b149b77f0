// parse_commit_stamp reads back what format_stamp writes under a message,
// and nothing an author wrote.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/git/stamp.hpp"
#include "qel/history.hpp"

namespace qel {

using detail::StampInfo;
using detail::format_stamp;

namespace {

// Feeds literal messages to parse_commit_stamp and compares five fields per case, which pins the
// text format itself; the second test takes its stamp from format_stamp, so writer and parser
// cannot drift apart unnoticed.
TEST(CommitStampParse, ReadsTheLastParagraphOnlyWhenItIsAStamp) {
  struct Case {
    std::string_view name;
    std::string_view message;
    // Empty means the parser must leave the field unset: an empty string would not compare equal.
    std::optional<std::string> machine, project, branch, head, head_subject;
  };
  // A known key is not enough: "Branch: mine" with "Project: x" but no Machine line yields
  // nothing, not even the project. Blank lines at the end do not count as a last paragraph.
  const Case cases[] = {
      {"full stamp", "notes\n\nMachine: h\nProject: qel\nBranch: main\nHead-SHA: 3f2c\nHead-Subject: fix: a\n", "h", "qel",
       "main", "3f2c", "fix: a"},
      {"machine and project only", "notes\n\nMachine: h\nProject: p", "h", "p", {}, {}, {}},
      {"stamp alone (empty message)", "Machine: h\nProject: p\n", "h", "p", {}, {}, {}},
      {"author's paragraph is no stamp", "notes\n\nBranch: mine\nProject: x", {}, {}, {}, {}, {}},
      {"a stamp-like body before the author's last words", "n\n\nMachine: h\nProject: p\n\nthanks", {}, {}, {}, {}, {}},
      {"no body", "notes", {}, {}, {}, {}, {}},
      {"trailing blanks kept out", "n\n\nMachine: h  \nProject: p\t\n\n\n", "h", "p", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommitStamp stamp = parse_commit_stamp(c.message);
    EXPECT_EQ(stamp.machine, c.machine);
    EXPECT_EQ(stamp.project, c.project);
    EXPECT_EQ(stamp.branch, c.branch);
    EXPECT_EQ(stamp.head, c.head);
    EXPECT_EQ(stamp.head_subject, c.head_subject);
  }
}

TEST(CommitStampParse, RoundTripsFormatStamp) {
  // The subject holds ": " itself, so it comes back whole only if the key ends at the first colon.
  const StampInfo info{"host", "proj", "trunk", "0123abcd", "subject: with colon"};
  // The blank line makes the stamp a paragraph of its own.
  const CommitStamp stamp = parse_commit_stamp("message\n\n" + format_stamp(info));
  EXPECT_EQ(stamp.machine, info.machine);
  EXPECT_EQ(stamp.project, info.project);
  EXPECT_EQ(stamp.branch, info.branch);
  EXPECT_EQ(stamp.head, info.head_sha);
  EXPECT_EQ(stamp.head_subject, info.head_subject);
}

}  // namespace
}  // namespace qel
