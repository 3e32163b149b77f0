#pragma once
// A JSON document read and written without losing anything it says: numbers
// keep the text they were written with (1e400 and 12345678901234567890123
// stay as they are), members keep their order, and a string escape of half a
// surrogate pair ("caf\udce9.txt", as Python writes a name it could not
// decode) is kept and written back as that escape.  The settings file is
// read and rewritten through it, so that the members other features keep
// there survive every save with their meaning.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::json {

// Documents nested deeper than this are not taken as JSON: reading and
// writing them would need a stack that a thread may not have.
inline constexpr std::size_t kMaxDepth = 512;

struct Value {
  enum class Kind { Null, False, True, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::Null;
  // Number: its text as written.  String: its decoded text, UTF-8 except
  // that a lone surrogate escape is held as the three bytes UTF-8 would give
  // it if it allowed surrogates (ED A0 80 to ED BF BF, "WTF-8").
  std::string text;
  std::vector<Value> items;  // Array

  [[nodiscard]] static Value string(std::string text);
  [[nodiscard]] static Value number(std::string text);
  [[nodiscard]] static Value object();

  // An object's members, in order.
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }
  // find gives the member named `key`, or null when there is none.
  [[nodiscard]] const Value* find(std::string_view key) const;
  // set replaces the member `key` in its place, or appends it.
  void set(std::string_view key, Value value);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  [[nodiscard]] std::optional<std::size_t> position(std::string_view key) const;

  std::vector<Member> members_;
  // Where each key sits in members_, once the object has more than a few
  // members; without it every insert of a read searched all the members
  // before it, and reading an object took time growing with its square.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// parse reads one JSON text (RFC 8259; a leading UTF-8 byte order mark is
// skipped): nullopt when it is not one, when raw text in a string is not
// UTF-8, when it holds a NUL byte or is nested deeper than kMaxDepth.  Every
// \u escape is taken, a surrogate without its other half included.  A key
// given twice keeps its first place and its last value.
[[nodiscard]] std::optional<Value> parse(std::string_view text);

// nested_too_deep tells whether arrays and objects in `text` nest deeper than
// `limit`, counting brackets outside strings; it reads any bytes, JSON or
// not, without recursion.  For readers that would recurse on such text.
[[nodiscard]] bool nested_too_deep(std::string_view text, std::size_t limit = kMaxDepth);

// dump_pretty writes a value with two-space indentation, one member or item
// per line, "key": value, no final line feed; strings escaped as JSON needs
// (control characters as \b \f \n \r \t or \u00xx, a lone surrogate as
// \udxxx), text outside ASCII written as UTF-8.  nullopt when a string is
// neither UTF-8 nor UTF-8 with lone surrogates as parse gives them (two
// halves of one pair held apart would read back as one character).
[[nodiscard]] std::optional<std::string> dump_pretty(const Value& value);

}  // namespace qel::json
