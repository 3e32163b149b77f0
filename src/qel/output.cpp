#include "qel_cli/output.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/platform/console.hpp"
#include "common/platform/shown_text.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"

namespace qel::cli {

std::string shown_text(std::string_view text) { return text::escape_controls(text::redact_url_passwords(text)); }

void print_line(std::string_view line) {
  fmt::print(stdout, "{}\n", shown_text(line));
  std::fflush(stdout);
}

namespace {

// Every text of a document, keys included, with URL passwords hidden; the
// dump escapes control characters itself.
Json redacted(const Json& value) {
  if (value.is_string()) return text::redact_url_passwords(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json items = Json::array();
    for (const auto& item : value) items.push_back(redacted(item));
    return items;
  }
  if (value.is_object()) {
    Json members = Json::object();
    for (const auto& [key, member] : value.items()) members[text::redact_url_passwords(key)] = redacted(member);
    return members;
  }
  return value;
}

}  // namespace

void print_json(const Json& document) {
  fmt::print(stdout, "{}\n", redacted(document).dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
  std::fflush(stdout);
}

void print_error(std::string_view message) {
  // One write, so that the line never mixes with the library's own lines.
  platform::write_stderr_line(fmt::format("qel: {}", shown_text(text::single_line(message))));
}

Json json_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string span_text(std::chrono::seconds seconds) {
  const auto total = std::max<std::int64_t>(0, seconds.count());
  if (total < 60) return fmt::format("{} s", total);
  if (total < 3600) return fmt::format("{} min", (total + 30) / 60);
  const auto minutes = (total + 30) / 60;
  if (total < 86400) {
    return minutes % 60 == 0 ? fmt::format("{} h", minutes / 60) : fmt::format("{} h {} min", minutes / 60, minutes % 60);
  }
  const auto hours = (total + 1800) / 3600;
  return hours % 24 == 0 ? fmt::format("{} d", hours / 24) : fmt::format("{} d {} h", hours / 24, hours % 24);
}

std::optional<std::string> relative_time(std::string_view timestamp, std::string_view now) {
  const auto when = platform::parse_rfc3339(timestamp);
  const auto reference = platform::parse_rfc3339(now);
  if (!when || !reference) return std::nullopt;
  if (*when == *reference) return "now";
  if (*when > *reference) return "in " + span_text(*when - *reference);
  return span_text(*reference - *when) + " ago";
}

std::string with_relative_time(std::string_view timestamp, std::string_view now) {
  const auto relative = relative_time(timestamp, now);
  return relative ? fmt::format("{} ({})", timestamp, *relative) : std::string(timestamp);
}

void Table::add_row(std::vector<std::string> cells) {
  // Shown as printed, so that the widths are those of what the terminal gets.
  for (auto& cell : cells) cell = shown_text(cell);
  rows_.push_back(std::move(cells));
}

void Table::print() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], text::count_scalars(row[column]));
    }
  }
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      const std::string& cell = row[column];
      line += cell;
      if (column + 1 < row.size()) line.append(widths[column] - text::count_scalars(cell) + 2, ' ');
    }
    print_line(text::trim_end(line));
  }
}

}  // namespace qel::cli
