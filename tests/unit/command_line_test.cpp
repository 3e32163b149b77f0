// Windows command lines and the UTF-8/UTF-16 conversions: pure functions,
// checked on every platform against a parser written like the C runtime's.
#include "common/platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/text.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace qel::process {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a command line the way the C runtime's startup code does: the
// program name up to the next quote or blank without escapes, then arguments
// separated by blanks, where quotes group and 2n (2n+1) backslashes before a
// quote give n backslashes and a grouping (literal) quote, and "" inside a
// quoted part is a literal quote.
std::vector<std::string> parse_command_line(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !is_blank(line[i])) program.push_back(line[i++]);
  }
  argv.push_back(program);

  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || !is_blank(line[i]))) arg.push_back(line[i++]);
      }
    }
    argv.push_back(arg);
  }
  return argv;
}

std::string show(const std::vector<std::string>& argv) {
  std::string shown;
  for (const auto& arg : argv) shown += text::debug_quote(arg) + " ";
  return shown;
}

TEST(CommandLine, QuotesOnlyWhatTheParserWouldSplitOrStrip) {
  struct Case {
    std::vector<std::string> argv;
    std::string_view line;
  };
  const Case cases[] = {
      {{"git"}, "git"},
      {{"git", "-C", "plain", "--x=y"}, "git -C plain --x=y"},
      {{"git", ""}, R"(git "")"},
      {{"git", "a b"}, R"(git "a b")"},
      {{"git", "a\tb"}, "git \"a\tb\""},
      {{"git", "l1\nl2"}, "git \"l1\nl2\""},
      {{"git", "a\"b"}, R"(git "a\"b")"},
      {{"git", "\""}, R"(git "\"")"},
      {{"git", "a\\b"}, R"(git a\b)"},
      {{"git", "a\\"}, R"(git a\)"},                // a bare trailing backslash escapes nothing
      {{"git", "a b\\"}, R"(git "a b\\")"},         // before the closing quote: doubled
      {{"git", "a b\\\\"}, R"(git "a b\\\\")"},
      {{"git", "a\\\"b"}, R"(git "a\\\"b")"},       // a\"b: 2n+1 backslashes, then the quote
      {{"git", "\\\\srv\\share dir"}, R"(git "\\srv\share dir")"},
      {{"git", "caf\u00e9 \U0001F600"}, "git \"caf\u00e9 \U0001F600\""},
      {{"C:\\Program Files\\Git\\cmd\\git.exe", "x"}, R"("C:\Program Files\Git\cmd\git.exe" x)"},
      {{"C:\\my dir\\", "x"}, R"("C:\my dir\" x)"},  // no escapes in the program name
      {{"", "x"}, R"("" x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.argv));
    const auto line = build_command_line(c.argv);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(parse_command_line(*line), c.argv);
  }
}

TEST(CommandLine, EveryShortArgumentOverTheTrickyCharactersRoundTrips) {
  // All strings of length 0..5 over the characters that matter: 3906 of them,
  // each placed between two others so that a quote left open would show.
  constexpr std::string_view kAlphabet = "a \t\"\\";
  std::vector<std::string> level{""};
  std::vector<std::string> all{""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      for (const char c : kAlphabet) next.push_back(prefix + c);
    }
    all.insert(all.end(), next.begin(), next.end());
    level = std::move(next);
  }
  ASSERT_EQ(all.size(), 3906u);
  int failures = 0;
  for (const auto& arg : all) {
    const std::vector<std::string> argv{"prog", arg, "next\\"};
    const auto line = build_command_line(argv);
    ASSERT_TRUE(line) << text::debug_quote(arg);
    if (parse_command_line(*line) != argv && ++failures <= 5) {
      ADD_FAILURE() << text::debug_quote(arg) << " became " << text::debug_quote(*line);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(CommandLine, RefusesWhatNoCommandLineCanCarry) {
  struct Case {
    std::string_view name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"no program", {}},
      {"NUL in an argument", {"git", std::string("a\0b", 3)}},
      {"NUL in the program", {std::string("git\0", 4), "x"}},
      {"quote in the program", {"gi\"t", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = build_command_line(c.argv);
    ASSERT_FALSE(line) << *line;
    EXPECT_EQ(line.error(), std::make_error_code(std::errc::invalid_argument));
  }
}

TEST(CommandLine, Utf16ConversionsRoundTripValidText) {
  struct Case {
    std::string_view utf8;
    std::u16string_view utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"C:\\qel", u"C:\\qel"},
      {"caf\u00e9", u"caf\u00e9"},
      {"\u20ac\u07ff\u0800\uffff", u"\u20ac\u07ff\u0800\uffff"},
      {"\U0001F600", u"\xD83D\xDE00"},
      {"\U0010FFFF", u"\xDBFF\xDFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.utf8));
    const auto wide = to_utf16(c.utf8);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, c.utf16);
    const auto narrow = from_utf16(c.utf16);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(*narrow, c.utf8);
    EXPECT_EQ(from_utf16_lossy(c.utf16), c.utf8);
  }
}

TEST(CommandLine, MalformedUtf8IsRefused) {
  for (const std::string_view bad : {"\xff", "a\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(text::debug_quote(bad));
    const auto wide = to_utf16(bad);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), std::make_error_code(std::errc::illegal_byte_sequence));
  }
}

TEST(CommandLine, UnpairedSurrogatesAreRefusedOrReplaced) {
  struct Case {
    std::u16string_view utf16;
    std::string_view lossy;
  };
  const Case cases[] = {
      {u"a\xD800" u"b", "a\uFFFD" "b"},
      {u"\xDC00", "\uFFFD"},
      {u"x\xD83D", "x\uFFFD"},                       // high surrogate at the end
      {u"\xDE00\xD83D", "\uFFFD\uFFFD"},             // a pair in the wrong order
      {u"\xD83D\xD83D\xDE00", "\uFFFD\U0001F600"},   // a lone high, then a pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_EQ(from_utf16_lossy(c.utf16), c.lossy);
    const auto strict = from_utf16(c.utf16);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), std::make_error_code(std::errc::illegal_byte_sequence));
  }
}

#ifdef _WIN32
// The system's own splitter agrees with the parser above on what we build.
TEST(CommandLine, CommandLineToArgvWGivesTheArgumentsBack) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\prog.exe", "", "a b", "a\"b", "a b\\", "a\\\\\"b", "\\\\srv\\x y\\", "caf\u00e9"},
      {"prog", "tab\there", "\"", "\\", "\\\"", "end"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(show(argv));
    const auto line = build_command_line(argv);
    ASSERT_TRUE(line);
    const auto wide = to_utf16(*line);
    ASSERT_TRUE(wide);
    const std::wstring wline(wide->begin(), wide->end());
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(wline.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) {
      const std::wstring_view arg(split[i]);
      back.push_back(from_utf16_lossy(std::u16string(arg.begin(), arg.end())));
    }
    ::LocalFree(split);
    EXPECT_EQ(back, argv);
  }
}
#endif

}  // namespace
}  // namespace qel::process
