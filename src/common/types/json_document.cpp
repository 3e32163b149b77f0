/*
 * Turns JSON text into a Value tree and back, keeping every number as text so that nothing is
 * rounded. parse hands the text to a Reader, a recursive descent over one shared cursor, where a
 * failed step returns nullopt and ends the whole read. dump_pretty walks the tree and appends to
 * one output string, giving up as soon as a string cannot be written. Reader and writer agree on a
 * three-byte form for a lone surrogate, so a change to one side must be matched on the other.
 * nested_too_deep stands apart: it scans brackets and builds nothing.
 */
#include "common/types/json_document.hpp"

#include <algorithm>

#include "common/platform/text.hpp"

namespace qel::json {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// A surrogate code unit in the three bytes UTF-8's pattern gives it.
void append_lone_surrogate(std::string& out, unsigned unit) {
  // For example 0xDCE9 becomes ED B3 A9: D goes into the lead byte, then two groups of six bits
  // follow.
  out += static_cast<char>(0xE0 | (unit >> 12));
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

// The surrogate held at the front of `bytes` as append_lone_surrogate
// writes it, if one is.
std::optional<unsigned> lone_surrogate_at(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  const auto b2 = static_cast<unsigned char>(bytes[2]);
  // ED also leads the ordinary characters U+D000 to U+D7FF, whose second byte is 80 to 9F; only A0
  // to BF there marks a surrogate.
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
  // The inverse of append_lone_surrogate: ED B3 A9 gives 0xD000 | 0xCC0 | 0x29, which is 0xDCE9.
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive reader; the depth check keeps the recursion bounded.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Value> document() {
    skip_blanks();
    auto value = read_value(0);
    skip_blanks();
    // The cursor must have reached the end, so "1 2" is refused although its first value reads
    // well.
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    // substr clips at the end of the text, so a cut-off word such as "nul" simply compares
    // unequal. The cursor moves only on a match.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Expects blanks to be skipped already. `depth` counts the containers open around this value, so
  // scalars pass at any depth and only a further bracket is checked.
  std::optional<Value> read_value(std::size_t depth) {
    if (at_ >= text_.size()) return std::nullopt;
    Value value;
    switch (text_[at_]) {
      case '{': return read_object(depth + 1);
      case '[': return read_array(depth + 1);
      case '"': {
        auto text = read_string();
        if (!text) return std::nullopt;
        return Value::string(std::move(*text));
      }
      // Nothing here looks at what follows the word: in "nullx" the x is left over, and the caller
      // refuses it when it wants a comma, a closing bracket or the end.
      case 'n': value.kind = Value::Kind::Null; return take_word("null") ? std::optional(value) : std::nullopt;
      case 't': value.kind = Value::Kind::True; return take_word("true") ? std::optional(value) : std::nullopt;
      case 'f': value.kind = Value::Kind::False; return take_word("false") ? std::optional(value) : std::nullopt;
      default: return read_number();
    }
  }

  std::optional<Value> read_object(std::size_t depth) {
    // The outermost container arrives with depth 1, so 512 nested levels are read and the 513th is
    // refused before recursing further.
    if (depth > kMaxDepth) return std::nullopt;
    ++at_;  // '{'
    Value object = Value::object();
    skip_blanks();
    if (take('}')) return object;
    for (;;) {
      skip_blanks();
      // read_string skips its first byte unchecked, so the quote has to be confirmed here. This
      // also refuses a trailing comma, as in {"a":1,}.
      if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
      auto key = read_string();
      if (!key) return std::nullopt;
      skip_blanks();
      if (!take(':')) return std::nullopt;
      skip_blanks();
      auto value = read_value(depth);
      if (!value) return std::nullopt;
      // set, not an append, settles repeated keys: {"a":1,"b":2,"a":3} is held as a 3, b 2.
      object.set(*key, std::move(*value));
      skip_blanks();
      if (take('}')) return object;
      if (!take(',')) return std::nullopt;
    }
  }

  std::optional<Value> read_array(std::size_t depth) {
    if (depth > kMaxDepth) return std::nullopt;
    ++at_;  // '['
    Value array;
    array.kind = Value::Kind::Array;
    skip_blanks();
    if (take(']')) return array;
    for (;;) {
      skip_blanks();
      // After a comma a value is required: in "[1,]" the bracket falls through to read_number,
      // which refuses it.
      auto value = read_value(depth);
      if (!value) return std::nullopt;
      array.items.push_back(std::move(*value));
      skip_blanks();
      if (take(']')) return array;
      if (!take(',')) return std::nullopt;
    }
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::optional<Value> read_number() {
    const std::size_t start = at_;
    take('-');
    // A leading zero is the whole integer part. From "01" this takes 0 and leaves the 1, which the
    // caller then refuses.
    if (take('0')) {
    } else if (at_ < text_.size() && is_digit(text_[at_])) {
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    } else {
      return std::nullopt;
    }
    const auto digits = [&] {
      const std::size_t first = at_;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
      return at_ > first;
    };
    // Once the point is taken at least one digit must follow, so "1." fails here.
    if (take('.') && !digits()) return std::nullopt;
    if (take('e') || take('E')) {
      // At most one sign is taken; in "1e+-5" the minus is left and digits() finds nothing.
      if (!take('+')) take('-');
      if (!digits()) return std::nullopt;
    }
    // The slice of the source is the value: 1.50 keeps its zero, and no size of number can
    // overflow.
    return Value::number(std::string(text_.substr(start, at_ - start)));
  }

  std::optional<unsigned> read_hex4() {
    // This one check covers the four unguarded reads below. The cursor may stay advanced after a
    // bad digit, which take_low_surrogate_escape has to undo.
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[at_++]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  }

  // The low half of a surrogate pair as an escape right here, taken only
  // when it is one.
  std::optional<unsigned> take_low_surrogate_escape() {
    if (text_.substr(at_, 2) != "\\u") return std::nullopt;
    const std::size_t start = at_;
    at_ += 2;
    const auto unit = read_hex4();
    if (unit && *unit >= 0xDC00 && *unit <= 0xDFFF) return unit;
    at_ = start;
    return std::nullopt;
  }

  std::optional<std::string> read_string() {
    ++at_;  // '"'
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return out;
      }
      // The cast keeps bytes from 0x80 up from counting as negative. Raw control characters, line
      // feeds and tabs included, must be escaped in JSON.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        // Raw text must be UTF-8, one scalar at a time.
        const auto decoded = text::decode_front(text_.substr(at_));
        if (!decoded.valid) return std::nullopt;
        out.append(text_.substr(at_, decoded.length));
        at_ += decoded.length;
        continue;
      }
      ++at_;
      if (at_ >= text_.size()) return std::nullopt;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const auto unit = read_hex4();
          if (!unit) return std::nullopt;
          if (is_high_surrogate(*unit)) {
            if (const auto low = take_low_surrogate_escape()) {
              text::append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
              break;
            }
          }
          // Reached by a low half on its own and by a high half whose partner did not follow.
          // Surrogates have no valid UTF-8, hence the separate encoder.
          if (is_surrogate(*unit)) {
            append_lone_surrogate(out, *unit);
          } else {
            text::append_utf8(out, *unit);
          }
          break;
        }
        default: return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Appends `text` quoted and escaped. On false `out` already holds part of the string, so the
// caller has to discard the buffer.
bool write_string(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Tested before decoding, because these three bytes are not valid UTF-8 and would otherwise
      // be judged as such.
      if (const auto unit = lone_surrogate_at(text.substr(at))) {
        // Two halves of one pair would read back as the character they make.
        const auto next = lone_surrogate_at(text.substr(at + 3));
        if (is_high_surrogate(*unit) && next && !is_high_surrogate(*next)) return false;
        out += "\\u";
        for (const int shift : {12, 8, 4, 0}) out += kHex[(*unit >> shift) & 0xF];
        at += 3;
        continue;
      }
      const auto decoded = text::decode_front(text.substr(at));
      if (!decoded.valid) return false;
      out.append(text.substr(at, decoded.length));
      at += decoded.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
    ++at;
  }
  out += '"';
  return true;
}

// The caller has already indented the line the value starts on; `level` only places its children,
// at (level + 1) * 2 spaces, and its closing bracket, at level * 2. The recursion goes as deep as
// the tree does.
bool write_pretty(std::string& out, const Value& value, std::size_t level) {
  const std::string inner((level + 1) * 2, ' ');
  switch (value.kind) {
    case Value::Kind::Null: out += "null"; return true;
    case Value::Kind::False: out += "false"; return true;
    case Value::Kind::True: out += "true"; return true;
    case Value::Kind::Number: out += value.text; return true;
    case Value::Kind::String: return write_string(out, value.text);
    case Value::Kind::Array:
      if (value.items.empty()) {
        out += "[]";
        return true;
      }
      out += "[\n";
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        out += inner;
        if (!write_pretty(out, value.items[i], level + 1)) return false;
        out += i + 1 < value.items.size() ? ",\n" : "\n";
      }
      out.append(level * 2, ' ');
      out += ']';
      return true;
    case Value::Kind::Object:
      if (value.members().empty()) {
        out += "{}";
        return true;
      }
      out += "{\n";
      for (std::size_t i = 0; i < value.members().size(); ++i) {
        out += inner;
        if (!write_string(out, value.members()[i].first)) return false;
        out += ": ";
        if (!write_pretty(out, value.members()[i].second, level + 1)) return false;
        out += i + 1 < value.members().size() ? ",\n" : "\n";
      }
      out.append(level * 2, ' ');
      out += '}';
      return true;
  }
  // Every enumerator returns above; only a kind outside the enum gets here.
  return false;
}

}  // namespace

// The bytes are not checked here; a malformed string shows up only when dump_pretty gives nullopt.
Value Value::string(std::string text) {
  Value value;
  value.kind = Kind::String;
  value.text = std::move(text);
  return value;
}

// The text is written out verbatim, so the caller must pass a well-formed JSON number.
Value Value::number(std::string text) {
  Value value;
  value.kind = Kind::Number;
  value.text = std::move(text);
  return value;
}

Value Value::object() {
  Value value;
  value.kind = Kind::Object;
  return value;
}

// The index is either empty or complete, so a miss in it is final and needs no linear search.
std::optional<std::size_t> Value::position(std::string_view key) const {
  if (!index_.empty()) {
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }
  for (std::size_t at = 0; at < members_.size(); ++at) {
    if (members_[at].first == key) return at;
  }
  return std::nullopt;
}

// The pointer leads into members_, so a set that appends a member can leave it dangling.
const Value* Value::find(std::string_view key) const {
  const auto at = position(key);
  return at ? &members_[*at].second : nullptr;
}

void Value::set(std::string_view key, Value value) {
  if (const auto at = position(key)) {
    // Replacing in place leaves every position as it was, so the index needs no update.
    members_[*at].second = std::move(value);
    return;
  }
  members_.emplace_back(std::string(key), std::move(value));
  // A few members are searched faster than hashed.
  constexpr std::size_t kIndexFrom = 16;
  // The size grows by one per append, so 16 cannot be jumped over: the 16th member indexes all so
  // far, and each later one adds only itself.
  if (members_.size() == kIndexFrom) {
    for (std::size_t at = 0; at < members_.size(); ++at) index_.emplace(members_[at].first, at);
  } else if (members_.size() > kIndexFrom) {
    index_.emplace(members_.back().first, members_.size() - 1);
  }
}

std::optional<Value> parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Removed before reading because skip_blanks does not count the mark as blank; a second one
  // makes the parse fail.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Reader(text).document();
}

// Bracket kinds are not matched, so "[}" counts as closed. With limit 1, "[[1]]" is too deep at
// its second bracket.
bool nested_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The `depth > 0` test in the branch below keeps a stray closing bracket from wrapping the
      // unsigned count.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string> dump_pretty(const Value& value) {
  std::string out;
  // The buffer is local, so a half-written document never reaches the caller.
  if (!write_pretty(out, value, 0)) return std::nullopt;
  return out;
}

}  // namespace qel::json
