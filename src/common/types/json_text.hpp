#pragma once
// Reading a whole file's text as one JSON value.

#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::detail {

// parse_json_document parses `text` as one JSON value, or gives a discarded
// value when it is not JSON.  A raw NUL byte can never appear in JSON text,
// but the parser would stop at it and accept whatever came before, so text
// holding one is refused here; so is text nested deeper than
// json::kMaxDepth, which would overflow the stack of the value's recursive
// destruction and writing.
[[nodiscard]] nlohmann::ordered_json parse_json_document(std::string_view text);

}  // namespace qel::detail
