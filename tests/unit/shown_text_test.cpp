#include "common/platform/shown_text.hpp"

#include <gtest/gtest.h>

#include "common/platform/text.hpp"

namespace qel::text {
namespace {

TEST(ShownText, UrlPasswordsAreRedactedWhereverTheyStand) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://user:secret@127.0.0.1:1/r.git", "https://user:***@127.0.0.1:1/r.git"},
      {"https://user:secret@127.0.0.1", "https://user:***@127.0.0.1"},
      {"ssh://git:pw@127.0.0.1:22/srv/r.git?x#y", "ssh://git:***@127.0.0.1:22/srv/r.git?x#y"},
      // The last '@' ends the user part, so an unencoded '@' in a password goes too.
      {"https://u:p@ss@127.0.0.1/r.git", "https://u:***@127.0.0.1/r.git"},
      {"fatal: unable to access 'https://u:s3cr3t@127.0.0.1:1/r.git/': refused, and http://a:b@127.0.0.1 too",
       "fatal: unable to access 'https://u:***@127.0.0.1:1/r.git/': refused, and http://a:***@127.0.0.1 too"},
      // Nothing to hide: no password, an empty one, no URL, a '@' only in the path.
      {"https://user@127.0.0.1/r.git", "https://user@127.0.0.1/r.git"},
      {"https://user:@127.0.0.1/r.git", "https://user:@127.0.0.1/r.git"},
      {"https://127.0.0.1:8080/r.git", "https://127.0.0.1:8080/r.git"},
      {"https://127.0.0.1/a:b@c", "https://127.0.0.1/a:b@c"},
      {"/srv/remote.git", "/srv/remote.git"},
      {"git@127.0.0.1:r.git", "git@127.0.0.1:r.git"},
      {"://", "://"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_url_passwords(c.input), c.expected);
  }
}

TEST(ShownText, ControlCharactersAreEscapedAndTheRestKept) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain \\ text, caf\u00e9 \u2603", "plain \\ text, caf\u00e9 \u2603"},
      {"red \x1b[31malert\x1b[0m", "red \\u{1b}[31malert\\u{1b}[0m"},
      {"bell\a, return\r, line\n, tab\t, nul", "bell\\u{7}, return\\r, line\\n, tab\\t, nul"},
      {std::string_view("a\0b", 3), "a\\0b"},
      {"del\x7f c1\u009b2J", "del\\u{7f} c1\\u{9b}2J"},
      {"abc\u202edcba", "abc\\u{202e}dcba"},
      {"bad\xff" "byte", "bad\\x{ff}byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.input));
    EXPECT_EQ(escape_controls(c.input), c.expected);
  }
}

TEST(ShownText, SuggestedCommandWordsPasteAsOneWord) {
  struct Case {
    std::string_view word;
    Shell shell;
    std::string_view expected;
  };
  const Case cases[] = {
      {"/home/me/psyches/tracked/agents/quill", Shell::Posix, "/home/me/psyches/tracked/agents/quill"},
      {"ab12cd34ef56:notes/run-1.md", Shell::Posix, "ab12cd34ef56:notes/run-1.md"},
      {"https://u:***@127.0.0.1:8080/r.git", Shell::Posix, "'https://u:***@127.0.0.1:8080/r.git'"},
      {"/home/me/My Agents", Shell::Posix, "'/home/me/My Agents'"},
      {"it's", Shell::Posix, "'it'\\''s'"},
      {"$HOME;rm -rf x", Shell::Posix, "'$HOME;rm -rf x'"},
      {"~/x", Shell::Posix, "'~/x'"},
      {"caf\u00e9.md", Shell::Posix, "caf\u00e9.md"},
      {"", Shell::Posix, "''"},
      {"C:\\Users\\me\\qel", Shell::Windows, "C:\\Users\\me\\qel"},
      {"C:\\Users\\My Name\\qel", Shell::Windows, "\"C:\\Users\\My Name\\qel\""},
      {"a,b", Shell::Windows, "\"a,b\""},
      {"say \"hi\"", Shell::Windows, "\"say \"\"hi\"\"\""},
      {"back\\slash", Shell::Posix, "'back\\slash'"},
      {"", Shell::Windows, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quote(c.word));
    EXPECT_EQ(shell_word(c.word, c.shell), c.expected);
  }
}

}  // namespace
}  // namespace qel::text
