/*
 * Checks the UTF-8 text helpers on short literals, mostly at the edges: malformed bytes, Unicode
 * blanks, mixed line ends and empty strings. Where a test uses a table, it loops over input and
 * expected text with a trace naming the row. debug_quote has its own table and also labels the
 * rows of the lossy decoding test, whose raw bytes would be unreadable in a failure message.
 */
#include "common/platform/text.hpp"

#include <gtest/gtest.h>

namespace qel::text {
namespace {

TEST(Text, Utf8LossyReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The literal is split after \xff because a hex escape would otherwise take the b as one more
  // digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD"},              // truncated three-byte sequence: one replacement
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: every byte replaced
      {"\xc0\xaf", "\uFFFD\uFFFD"},        // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.input));
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    // Text is valid exactly when lossy decoding leaves it alone, so the table needs no separate
    // flag.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t value \r\n"), "value");
  EXPECT_EQ(trim("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim("\xff "), "\xff");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \n "), "");
}

TEST(Text, FirstLineDropsCarriageReturnBeforeLineFeed) {
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line("one\ntwo"), "one");
  EXPECT_EQ(first_line("no break"), "no break");
  EXPECT_EQ(first_line("a\rb"), "a\rb");
  EXPECT_EQ(first_line(""), "");
}

TEST(Text, DebugQuoteEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The NUL row passes an explicit length, since a string_view built from the bare literal would
  // stop at the NUL and be empty.
  const Case cases[] = {
      {"", R"("")"},
      {"quill", R"("quill")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("\0", 1), R"("\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\xff", R"("\x{ff}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_quote(c.input), c.expected);
  }
}

TEST(Text, SingleLineJoinsLinesWithOneBlank) {
  EXPECT_EQ(single_line("fatal: x\n"), "fatal: x");
  EXPECT_EQ(single_line("Preparing\r\nfatal: y\n\nhint: z\n"), "Preparing fatal: y hint: z");
  EXPECT_EQ(single_line("  plain  "), "plain");
  EXPECT_EQ(single_line(""), "");
}

TEST(Text, ScalarsCountCharactersNotBytes) {
  // The characters take 1, 2, 3 and 4 bytes, so a byte count would give 10.
  EXPECT_EQ(count_scalars("h\u00e9\u2026\U0001F600"), 4u);
  EXPECT_EQ(prefix_scalars("h\u00e9\u2026\U0001F600", 2), "h\u00e9");
  EXPECT_EQ(prefix_scalars("ab", 5), "ab");
}

}  // namespace
}  // namespace qel::text
