#pragma once
// Everything the command writes: result lines and JSON documents on standard
// output, error lines on standard error, and the texts for times and tables.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::cli {

using Json = nlohmann::ordered_json;

// The help of every --json flag: where the keys are listed for a user who
// has only the installed command (cmake --install puts the README there).
inline constexpr const char* kJsonFlagHelp =
    "Print one JSON document (keys: \"JSON output\" in the README, installed as share/doc/qel/README.md)";

// Everything below prints text as shown_text gives it: a URL's password
// as "***", control characters (from commit subjects or file names made
// elsewhere) escaped, so that nothing printed can leak a secret or steer
// the terminal.
//   shown_text("https://u:pw@host/r.git \x1b[2J") == "https://u:***@host/r.git \\u{1b}[2J"
[[nodiscard]] std::string shown_text(std::string_view text);

// print_line writes one line to standard output.
void print_line(std::string_view line);

// print_json writes `document` to standard output, indented, as one JSON
// document followed by a line feed.  Text that is not UTF-8 is replaced;
// URL passwords are hidden (the dump escapes control characters).
void print_json(const Json& document);

// print_error writes "qel: <message>" as one line to standard error.
void print_error(std::string_view message);

// json_text gives optional text as a JSON string or null.
[[nodiscard]] Json json_text(const std::optional<std::string>& text);

// span_text says how long `seconds` is in a rounded, short form:
// "45 s", "4 min", "2 h 5 min", "3 d 1 h".
[[nodiscard]] std::string span_text(std::chrono::seconds seconds);

// relative_time places an RFC 3339 timestamp against `now`: "in 4 min",
// "3 min ago", "now"; nullopt when either text is not a timestamp.
[[nodiscard]] std::optional<std::string> relative_time(std::string_view timestamp, std::string_view now);

// with_relative_time gives "<timestamp> (in 4 min)", or the timestamp alone
// when it cannot be placed.
[[nodiscard]] std::string with_relative_time(std::string_view timestamp, std::string_view now);

// Table lines up rows of cells in columns two blanks apart; the last column
// is never padded.
class Table {
 public:
  void add_row(std::vector<std::string> cells);
  void print() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace qel::cli
