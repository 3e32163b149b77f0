#pragma once
// A JSON document read and written without losing anything it says: numbers
// keep the text they were written with (1e400 and 12345678901234567890123
// stay as they are), members keep their order.  The settings file is read
// and rewritten through it, so that the members other features keep there
// survive every save with their meaning.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::json {

// Documents nested deeper than this are not taken as JSON: reading and
// writing them would need a stack that a thread may not have.
inline constexpr std::size_t kMaxDepth = 512;

struct Value {
  enum class Kind { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // Number: its text as written; String: its decoded UTF-8 text.
  std::string text;
  std::vector<Value> items;                             // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order

  [[nodiscard]] static Value string(std::string text);
  [[nodiscard]] static Value number(std::string text);
  [[nodiscard]] static Value object();

  // find gives the member named `key`, or null when there is none.
  [[nodiscard]] const Value* find(std::string_view key) const;
  // set replaces the member `key` in its place, or appends it.
  void set(std::string_view key, Value value);
};

// parse reads one JSON text (RFC 8259; a leading UTF-8 byte order mark is
// skipped): nullopt when it is not one, when a string is not UTF-8, when it
// holds a NUL byte or is nested deeper than kMaxDepth.  A key given twice
// keeps its first place and its last value.
[[nodiscard]] std::optional<Value> parse(std::string_view text);

// nested_too_deep tells whether arrays and objects in `text` nest deeper than
// `limit`, counting brackets outside strings; it reads any bytes, JSON or
// not, without recursion.  For readers that would recurse on such text.
[[nodiscard]] bool nested_too_deep(std::string_view text, std::size_t limit = kMaxDepth);

// dump_pretty writes a value with two-space indentation, one member or item
// per line, "key": value, no final line feed; strings escaped as JSON needs
// (control characters as \b \f \n \r \t or \u00xx), text outside ASCII
// written as UTF-8.  nullopt when a string is not UTF-8.
[[nodiscard]] std::optional<std::string> dump_pretty(const Value& value);

}  // namespace qel::json
