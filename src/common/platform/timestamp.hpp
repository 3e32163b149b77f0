#pragma once
// Timestamp text: RFC 3339, UTC, whole seconds, suffix Z (2026-05-27T09:30:00Z).
// All such texts have one width, so their byte order is their time order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

// now_rfc3339 gives the current system time as timestamp text.
[[nodiscard]] std::string now_rfc3339();

// rfc3339_plus_seconds parses an RFC 3339 date-time with any offset (Z or
// +hh:mm, optional fraction), adds `seconds` and writes the result as
// timestamp text; text that does not parse comes back unchanged.
//   rfc3339_plus_seconds("2026-05-27T11:30:00+02:00", 60) == "2026-05-27T09:31:00Z"
[[nodiscard]] std::string rfc3339_plus_seconds(std::string_view timestamp, std::int64_t seconds);

// format_rfc3339 writes a time point as timestamp text, the fraction of a
// second dropped toward the past.  Every time point in nanoseconds lies in
// the years 1677-2262, so the text always has its four-digit year.
[[nodiscard]] std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time);

// parse_rfc3339 reads an RFC 3339 date-time ("T" or "t", "Z", "z" or
// +hh:mm/-hh:mm, an optional fraction of any length) as the UTC second it
// falls in: the fraction is dropped, never rounded.  nullopt when the text is
// not one.  Years 0000-9999 are kept whole, which nanoseconds could not hold.
//   parse_rfc3339("2026-05-27T11:30:00.9+02:00") == sys_days{2026y/5/27} + 9h + 30min
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

}  // namespace qel::platform
