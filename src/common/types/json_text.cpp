/*
 * Screens text before nlohmann's parser sees it; a refusal and a syntax error both give a
 * discarded value, which callers test with is_discarded().
 */
#include "common/types/json_text.hpp"

#include "common/types/json_document.hpp"

namespace qel::detail {

nlohmann::ordered_json parse_json_document(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || json::nested_too_deep(text)) {
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  return nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace qel::detail
