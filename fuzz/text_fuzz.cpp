// git_path_text, stamp_line_value and shorten_subject on any bytes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/git/stamp.hpp"
#include "common/owlery/layout.hpp"
#include "support.hpp"

using qel::fuzz::check;

namespace {

// One code point but three bytes in UTF-8, so it adds 1 to code_points and 3 to size().
constexpr std::string_view kEllipsis = "\u2026";

// Empty text has no last character to read and counts as not blank-ended, so an empty result
// passes.
bool is_blank_end(std::string_view text) {
  if (text.empty()) return false;
  const char last = text.back();
  return last == ' ' || last == '\t' || last == '\r' || last == '\n' || last == '\v' || last == '\f';
}

void path_text(std::string_view bytes) {
  const std::string out = qel::git_path_text(std::filesystem::path(std::string(bytes)));
  check(qel::fuzz::valid_utf8(out), "git_path_text gave text that is not UTF-8");
  check(out.find('\\') == std::string::npos, "git_path_text left a backslash");
  // For other bytes no exact result can be expected: the output must be valid UTF-8, so it has to
  // differ from the input.
  if (qel::fuzz::valid_utf8(bytes)) {
    std::string expected(bytes);
    std::ranges::replace(expected, '\\', '/');
    // Separators are already replaced here, so `\\?\C:\a` has become `//?/C:/a` and is expected as
    // `C:/a`.
    if (expected.starts_with("//?/")) expected.erase(0, 4);
    check(out == expected, "git_path_text changed more than separators and the verbatim prefix");
  }
}

void line_value(std::string_view bytes) {
  const std::string out = qel::detail::stamp_line_value(bytes);
  check(out.find('\n') == std::string::npos, "stamp_line_value kept a line feed");
  // Only the end may be cut: leading white space has to stay, and an empty result passes.
  check(bytes.starts_with(out), "stamp_line_value is not a start of its input");
  check(!is_blank_end(out), "stamp_line_value ends in white space");
  if (qel::fuzz::valid_utf8(bytes)) check(qel::fuzz::valid_utf8(out), "stamp_line_value broke UTF-8");
}

void subject(std::string_view bytes) {
  const std::string out = qel::detail::shorten_subject(bytes);
  check(out.find('\n') == std::string::npos, "shorten_subject kept a line feed");
  if (!qel::fuzz::valid_utf8(bytes)) return;
  check(qel::fuzz::valid_utf8(out), "shorten_subject broke UTF-8");
  const std::size_t length = qel::fuzz::code_points(out);
  check(length <= 73, "shorten_subject gave more than 73 code points");
  // A result found whole in the input, the empty one included, counts as uncut and needs no
  // ellipsis.
  if (bytes.find(out) == std::string_view::npos) {
    // Cut: 72 code points of the line, then the ellipsis.
    check(length == 73 && out.ends_with(kEllipsis), "a changed subject is not 72 code points and an ellipsis");
    // The check above has ended the run unless the ellipsis is there, so this subtraction cannot
    // wrap.
    check(bytes.find(std::string_view(out).substr(0, out.size() - kEllipsis.size())) != std::string_view::npos,
          "a cut subject is not a part of its input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qel::fuzz::as_text(data, size);
  path_text(bytes);
  line_value(bytes);
  subject(bytes);
  return 0;
}
