#include "common/platform/command_line.hpp"

#include <cstddef>
#include <cstdint>

#include "common/platform/text.hpp"

namespace qel::process {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Appends one argument so that the parser gives it back unchanged: inside
// quotes, 2n backslashes followed by a quote are n backslashes and the end of
// the quoted part, 2n+1 backslashes followed by a quote are n backslashes and
// a literal quote, and backslashes followed by anything else are literal.
void append_argument(std::string& line, std::string_view arg) {
  if (!needs_quotes(arg)) {
    line.append(arg);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // The closing quote must not be escaped by what precedes it.
  line.append(backslashes * 2, '\\');
  line.push_back('"');
}

// The program name is taken up to the next quote (when it starts with one) or
// the next blank, with no escapes at all.
void append_program(std::string& line, std::string_view program) {
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.push_back('"');
    line.append(program);
    line.push_back('"');
  } else {
    line.append(program);
  }
}


bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Converts UTF-16 to UTF-8; on an unpaired surrogate gives false when
// `strict`, or writes U+FFFD and goes on.
bool convert_from_utf16(std::u16string_view utf16, bool strict, std::string& out) {
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    char32_t scalar = unit;
    if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      scalar = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (strict) return false;
      scalar = kReplacement;
    }
    text::append_utf8(out, scalar);
  }
  return true;
}

}  // namespace

std::expected<std::string, std::error_code> build_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (argv.front().find('"') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }

  std::string line;
  append_program(line, argv.front());
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line.push_back(' ');
    append_argument(line, argv[i]);
  }
  return line;
}

std::expected<std::u16string, std::error_code> to_utf16(std::string_view utf8) {
  // Checked first, so that the loop below sees only valid sequences.
  if (!text::is_valid_utf8(utf8)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const text::DecodedScalar decoded = text::decode_front(utf8);
    utf8.remove_prefix(decoded.length);
    char32_t scalar = decoded.scalar;
    if (scalar < 0x10000) {
      out.push_back(static_cast<char16_t>(scalar));
    } else {
      scalar -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    }
  }
  return out;
}

std::expected<std::string, std::error_code> from_utf16(std::u16string_view utf16) {
  std::string out;
  if (!convert_from_utf16(utf16, true, out)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return out;
}

std::string from_utf16_lossy(std::u16string_view utf16) {
  std::string out;
  convert_from_utf16(utf16, false, out);
  return out;
}

}  // namespace qel::process
