// rfc3339_plus_seconds on any text and any number of seconds: text that does
// not parse comes back unchanged; text that does gives the parsed instant
// plus the seconds as fixed-form timestamp text when that instant has a
// four-digit year, and comes back unchanged otherwise.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/platform/timestamp.hpp"
#include "support.hpp"

using qel::fuzz::check;

namespace {

using namespace std::chrono;

// The instant as 2026-05-27T09:30:00Z, or nullopt outside years 0000-9999.
std::optional<std::string> utc_text(std::int64_t since_epoch) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (since_epoch < kFirst || since_epoch > kLast) return std::nullopt;
  const sys_seconds time{seconds{since_epoch}};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes are the seconds, the rest is the text.
  std::int64_t add = 0;
  const std::size_t head = size < sizeof add ? size : sizeof add;
  std::memcpy(&add, data, head);
  const std::string_view text = qel::fuzz::as_text(data + head, size - head);

  const std::string out = qel::platform::rfc3339_plus_seconds(text, add);
  const auto start = qel::platform::parse_rfc3339(text);
  if (!start) {
    check(out == text, "text that does not parse was changed");
    return 0;
  }
  std::int64_t sum = 0;
  const bool overflow = __builtin_add_overflow(start->time_since_epoch().count(), add, &sum);
  const auto expected = overflow ? std::nullopt : utc_text(sum);
  if (!expected) {
    check(out == text, "a sum without a four-digit year did not leave the text unchanged");
    return 0;
  }
  check(qel::fuzz::fixed_form_timestamp(out), "result is not fixed-form timestamp text");
  check(out == *expected, "result is not the parsed instant plus the seconds");
  return 0;
}
