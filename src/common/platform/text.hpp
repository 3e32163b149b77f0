#pragma once
// Text helpers shared by the runner, the errors and the record writers.
// All text in the library is UTF-8 held in std::string.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::text {

// is_valid_utf8 tells whether `bytes` is well-formed UTF-8 (no overlongs,
// no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// utf8_lossy decodes `bytes` as UTF-8, replacing each maximal invalid
// subsequence with U+FFFD.  utf8_lossy("a\xffb") == "a\uFFFDb".
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// trim removes Unicode white space (White_Space property) from both ends;
// trim_end from the end only.  Invalid bytes are never treated as space.
[[nodiscard]] std::string_view trim(std::string_view value);
[[nodiscard]] std::string_view trim_end(std::string_view value);

// first_line gives the text before the first line feed, without a carriage
// return right before that line feed.
[[nodiscard]] std::string_view first_line(std::string_view value);

// split_fields cuts `text` at every `separator`; an empty text gives no fields.
//   split_fields("a\tb", '\t') == {"a", "b"}
[[nodiscard]] std::vector<std::string> split_fields(std::string_view text, char separator);

// names_for_a_line joins names with ", ", the first `shown` of them, then
// says how many more there are.
//   names_for_a_line({"a", "b", "c"}, 2) == "a, b and 1 more"
[[nodiscard]] std::string names_for_a_line(const std::vector<std::string>& names, std::size_t shown = 10);

// debug_quote renders text in double quotes with backslash escapes for
// quotes, backslashes and control characters: debug_quote("a\"b\n") ==
// R"("a\"b\n")".  Bytes that are not UTF-8 show as \x{ff}.
[[nodiscard]] std::string debug_quote(std::string_view value);

// count_scalars counts the Unicode scalar values of valid UTF-8 text;
// prefix_scalars gives the first `count` of them.
[[nodiscard]] std::size_t count_scalars(std::string_view value);
[[nodiscard]] std::string_view prefix_scalars(std::string_view value, std::size_t count);

// single_line puts text on one line for a message: surrounding white space
// removed, each run of line breaks inside replaced by one blank.
//   single_line("fatal: x\nhint: y\n") == "fatal: x hint: y"
[[nodiscard]] std::string single_line(std::string_view value);

// DecodedScalar is one step of decoding UTF-8: the scalar at the front and
// how many bytes it takes; for an invalid sequence `valid` is false and
// `length` covers its maximal invalid part.
struct DecodedScalar {
  char32_t scalar;
  std::size_t length;
  bool valid;
};
[[nodiscard]] DecodedScalar decode_front(std::string_view bytes);  // bytes must not be empty

// append_utf8 appends one scalar value encoded as UTF-8.
void append_utf8(std::string& out, char32_t scalar);

[[nodiscard]] std::string to_lower_ascii(std::string_view value);

}  // namespace qel::text
