// Reading back the stamp that commit_with_stamp writes under a message.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/text.hpp"
#include "qel/history.hpp"

namespace qel {
namespace {

// The last paragraph of a message (after its last blank line), trailing
// line feeds left out.
std::string_view last_paragraph(std::string_view message) {
  message = text::trim_end(message);
  const std::size_t blank = message.rfind("\n\n");
  return blank == std::string_view::npos ? message : message.substr(blank + 2);
}

}  // namespace

CommitStamp parse_commit_stamp(std::string_view message) {
  CommitStamp stamp;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 5> keys{{
      {"Machine: ", &stamp.machine},
      {"Project: ", &stamp.project},
      {"Branch: ", &stamp.branch},
      {"Head-SHA: ", &stamp.head},
      {"Head-Subject: ", &stamp.head_subject},
  }};
  std::string_view rest = last_paragraph(message);
  // A stamp starts with its Machine line: a paragraph of the author's own
  // that happens to hold "Branch: x" is not one.
  if (!rest.starts_with(keys[0].first)) return stamp;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    for (const auto& [key, field] : keys) {
      if (line.starts_with(key)) *field = std::string(text::trim_end(line.substr(key.size())));
    }
  }
  return stamp;
}

}  // namespace qel
