// Timestamp text: reading RFC 3339 date-times and writing UTC seconds.
#include "common/platform/timestamp.hpp"

#include <limits>

#include <fmt/format.h>

namespace qel::platform {
namespace {

using namespace std::chrono;

// The instants a four-digit year can show: 0000-01-01T00:00:00Z up to
// 9999-12-31T23:59:59Z.
constexpr sys_seconds kFirstWritable = sys_days{year{0} / January / 1};
constexpr sys_seconds kLastWritable = sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};

// Reader walks the text left to right; every step either consumes what it
// expects or fails without caring where it stopped.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  // digits reads exactly `count` ASCII digits as a number.
  bool digits(int count, int& out) {
    if (rest_.size() < static_cast<std::size_t>(count)) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = rest_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(static_cast<std::size_t>(count));
    out = value;
    return true;
  }

  // one_of consumes the next character when it is in `set` and gives it.
  char one_of(std::string_view set) {
    if (rest_.empty() || set.find(rest_.front()) == std::string_view::npos) return '\0';
    const char c = rest_.front();
    rest_.remove_prefix(1);
    return c;
  }

  // skip_fraction consumes "." and one or more digits when they come next;
  // false when a "." has no digit after it.
  bool skip_fraction() {
    if (one_of(".") == '\0') return true;
    std::size_t count = 0;
    while (count < rest_.size() && rest_[count] >= '0' && rest_[count] <= '9') ++count;
    rest_.remove_prefix(count);
    return count > 0;
  }

  [[nodiscard]] bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// write gives the timestamp text of a whole second, or nullopt when its year
// does not fit in four digits.
std::optional<std::string> write(sys_seconds time) {
  if (time < kFirstWritable || time > kLastWritable) return std::nullopt;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::optional<sys_seconds> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Only the grammar's own separators: "T" or "t".  The space that some
  // applications put there is not taken, so such text comes back unchanged.
  if (!reader.digits(4, y) || !reader.one_of("-") || !reader.digits(2, mo) || !reader.one_of("-") ||
      !reader.digits(2, d) || !reader.one_of("Tt") || !reader.digits(2, h) || !reader.one_of(":") ||
      !reader.digits(2, mi) || !reader.one_of(":") || !reader.digits(2, s) || !reader.skip_fraction()) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (:60) is accepted and, as the clock has no leap seconds,
  // counts as the first second of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

  minutes offset{0};
  const char zone = reader.one_of("Zz+-");
  if (zone == '+' || zone == '-') {
    int offset_hours = 0, offset_minutes = 0;
    if (!reader.digits(2, offset_hours) || !reader.one_of(":") || !reader.digits(2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = hours{offset_hours} + minutes{offset_minutes};
    if (zone == '-') offset = -offset;
  } else if (zone == '\0') {
    return std::nullopt;
  }
  if (!reader.done()) return std::nullopt;

  // Local time minus its offset is UTC.
  return sys_days{date} + hours{h} + minutes{mi} + seconds{s} - offset;
}

std::string format_rfc3339(sys_time<nanoseconds> time) {
  // floor, not a cast: a cast would move times before 1970 toward the epoch.
  return write(floor<seconds>(time)).value_or(std::string{});
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::string rfc3339_plus_seconds(std::string_view timestamp, std::int64_t seconds_to_add) {
  const auto start = parse_rfc3339(timestamp);
  if (!start) return std::string(timestamp);
  // The parsed time lies within a day of years 0000-9999, far from either
  // end of int64; only a huge addition can overflow, and its result could not
  // be written anyway.
  const std::int64_t base = start->time_since_epoch().count();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if ((seconds_to_add > 0 && base > max - seconds_to_add) || (seconds_to_add < 0 && base < min - seconds_to_add)) {
    return std::string(timestamp);
  }
  return write(sys_seconds{seconds{base + seconds_to_add}}).value_or(std::string(timestamp));
}

}  // namespace qel::platform
