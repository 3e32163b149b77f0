#include "common/platform/text.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace qel::text {
namespace {

using Decoded = DecodedScalar;

// Decodes one scalar at the front of `bytes` (non-empty), following the
// Unicode "maximal subpart" rule for the length of an invalid sequence.
Decoded decode_one(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t scalar = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const std::uint8_t next = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return {0, i, false};
    scalar = (scalar << 6) | (next & 0x3F);
  }
  return {scalar, need + 1, true};
}


bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The scalar that ends at `end` (exclusive), if the bytes before it form one.
std::optional<Decoded> decode_last(std::string_view value, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto lead = static_cast<std::uint8_t>(value[start]);
    if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const Decoded d = decode_one(value.substr(start, len));
    if (d.valid && d.length == len) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

DecodedScalar decode_front(std::string_view bytes) { return decode_one(bytes); }

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_end(std::string_view value) {
  std::size_t end = value.size();
  while (end > 0) {
    const auto last = decode_last(value, end);
    if (!last || !is_white_space(last->scalar)) break;
    end -= last->length;
  }
  return value.substr(0, end);
}

std::string_view trim(std::string_view value) {
  std::size_t start = 0;
  while (start < value.size()) {
    const Decoded d = decode_one(value.substr(start));
    if (!d.valid || !is_white_space(d.scalar)) break;
    start += d.length;
  }
  return trim_end(value.substr(start));
}

std::string_view first_line(std::string_view value) {
  const std::size_t newline = value.find('\n');
  if (newline == std::string_view::npos) return value;
  std::string_view line = value.substr(0, newline);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string> split_fields(std::string_view text, char separator) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  while (true) {
    const std::size_t end = text.find(separator);
    fields.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

std::string names_for_a_line(const std::vector<std::string>& names, std::size_t shown) {
  std::string line;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) line += (line.empty() ? "" : ", ") + names[i];
  if (names.size() > shown) line += fmt::format(" and {} more", names.size() - shown);
  return line;
}

std::string debug_quote(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    const Decoded d = decode_one(value);
    if (!d.valid) {
      for (std::size_t i = 0; i < d.length; ++i) {
        out += fmt::format("\\x{{{:02x}}}", static_cast<std::uint8_t>(value[i]));
      }
    } else {
      switch (d.scalar) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar < 0xA0)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.scalar));
          } else {
            append_utf8(out, d.scalar);
          }
      }
    }
    value.remove_prefix(d.length);
  }
  out += '"';
  return out;
}

std::size_t count_scalars(std::string_view value) {
  std::size_t count = 0;
  while (!value.empty()) {
    value.remove_prefix(decode_one(value).length);
    ++count;
  }
  return count;
}

std::string_view prefix_scalars(std::string_view value, std::size_t count) {
  std::size_t offset = 0;
  while (count > 0 && offset < value.size()) {
    offset += decode_one(value.substr(offset)).length;
    --count;
  }
  return value.substr(0, offset);
}

std::string single_line(std::string_view value) {
  std::string out;
  bool in_break = false;
  for (char c : trim(value)) {
    if (c == '\n' || c == '\r') {
      if (!in_break) out.push_back(' ');
      in_break = true;
    } else {
      out.push_back(c);
      in_break = false;
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qel::text
