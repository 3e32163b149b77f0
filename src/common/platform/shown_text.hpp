#pragma once
// Text made safe to show: on a terminal, in a log, in a message someone may
// paste elsewhere.  The text kept on file stays as it was.

#include <string>
#include <string_view>

namespace qel::text {

// redact_url_passwords replaces the password of every URL in `text` with
// "***", the user name and the rest kept; text without one comes back as it
// was.  It finds URLs inside longer text as well (git's error lines quote
// them).
//   redact_url_passwords("https://u:secret@host/r.git") == "https://u:***@host/r.git"
[[nodiscard]] std::string redact_url_passwords(std::string_view text);

// escape_controls writes control characters (C0, DEL, C1 and the
// bidirectional overrides, which would move or recolour what a terminal
// shows) as escapes, in the form debug_quote uses: \n, \r, \t, \0 and
// \u{1b}; bytes that are not UTF-8 show as \x{ff}.  Everything else,
// backslashes included, is kept.
//   escape_controls("a\x1b[2Jb") == "a\\u{1b}[2Jb"
[[nodiscard]] std::string escape_controls(std::string_view text);

// The shell a suggested command is pasted into: a POSIX shell, or cmd and
// PowerShell on Windows.
enum class Shell { Posix, Windows };
#ifdef _WIN32
inline constexpr Shell kUsersShell = Shell::Windows;
#else
inline constexpr Shell kUsersShell = Shell::Posix;
#endif

// shell_word gives `word` as one word of a command the user may copy and
// run: as it is when no shell treats any of its characters specially, else
// quoted (single quotes for a POSIX shell, a quote inside as '\''; double
// quotes on Windows, which both cmd and PowerShell take, a double quote
// inside doubled).
//   shell_word("/home/me/My Agents") == "'/home/me/My Agents'"
[[nodiscard]] std::string shell_word(std::string_view word, Shell shell = kUsersShell);

}  // namespace qel::text
