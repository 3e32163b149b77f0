#include "common/platform/shown_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "common/platform/text.hpp"

namespace qel::text {
namespace {

// Where a URL's authority ("user:password@host:port") ends: at the path,
// query or fragment, or at the blank or quote that ends the URL in a
// longer text.
bool ends_authority(char c) {
  switch (c) {
    case '/': case '?': case '#': case '"': case '\'': case '`': case '<': case '>':
    case ' ': case '\t': case '\n': case '\r':
      return true;
    default:
      return false;
  }
}

bool is_control(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  // Bidirectional marks and overrides: they reorder what follows them.
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string redact_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;  // text before this offset is in `out`
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark)) {
    const std::size_t start = mark + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    mark = end;
    const std::string_view authority = text.substr(start, end - start);
    // The last '@' ends the user part: a host never holds one.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;  // no password, or an empty one
    out.append(text.substr(done, start + colon + 1 - done));
    out.append("***");
    done = start + at;
  }
  out.append(text.substr(done));
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedScalar d = decode_front(text);
    if (!d.valid) {
      for (std::size_t i = 0; i < d.length; ++i) {
        out += fmt::format("\\x{{{:02x}}}", static_cast<std::uint8_t>(text[i]));
      }
    } else if (!is_control(d.scalar)) {
      out.append(text.substr(0, d.length));
    } else {
      switch (d.scalar) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.scalar));
      }
    }
    text.remove_prefix(d.length);
  }
  return out;
}

namespace {

bool plain_in_shell(unsigned char c, Shell shell) {
  if (c >= 0x80) return true;  // UTF-8 beyond ASCII: no shell gives it a meaning
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // PowerShell reads '@' and ',' as its own; cmd expands '%' even inside
  // quotes, so on Windows quoting is the best that can be done for it.
  const std::string_view punctuation = shell == Shell::Posix ? "_-./:@%+=," : "_-./:\\";
  return punctuation.contains(static_cast<char>(c));
}

}  // namespace

std::string shell_word(std::string_view word, Shell shell) {
  const bool plain = !word.empty() && std::ranges::all_of(word, [shell](char c) {
    return plain_in_shell(static_cast<unsigned char>(c), shell);
  });
  if (plain) return std::string(word);
  const char quote = shell == Shell::Posix ? '\'' : '"';
  const std::string_view inner_quote = shell == Shell::Posix ? "'\\''" : "\"\"";
  std::string out(1, quote);
  for (const char c : word) {
    if (c == quote) {
      out += inner_quote;
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace qel::text
