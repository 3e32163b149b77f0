/*
 * Checks the timestamp functions from text to UTC second and back. Tables of cases drive
 * rfc3339_plus_seconds, which has to parse, shift and format in one call, so most rules of the
 * accepted text and of the written form are tested through it. Text it can't read and results it
 * can't write both come back as the input, and parse_rfc3339 is asked directly where the two need
 * telling apart. The last tests take parsing, formatting and the clock one at a time.
 */
#include "common/platform/timestamp.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "common/platform/text.hpp"

namespace qel {

using platform::format_rfc3339;
using platform::now_rfc3339;
using platform::parse_rfc3339;
using platform::rfc3339_plus_seconds;

namespace {

using namespace std::chrono;

TEST(Timestamp, PlusSecondsWritesUtcWholeSeconds) {
  struct Case {
    std::string_view input;
    // May be zero, which leaves only the conversion to UTC, or negative.
    std::int64_t seconds;
    std::string_view expected;
  };
  // An offset is subtracted to reach UTC: 15:15 at +05:45 is 09:30Z. The fraction goes before the
  // seconds are added, so 30.5 plus 29 gives 59. The last row adds 3000 years of 365 days,
  // 94608000000 seconds, which needs the LL because it doesn't fit in 32 bits; the leap days
  // passed on the way make it end in 5024 and not 5026.
  constexpr Case cases[] = {
      {"2026-05-27T09:30:00Z", 60, "2026-05-27T09:31:00Z"},
      {"2026-05-27T11:30:00+02:00", 60, "2026-05-27T09:31:00Z"},
      {"2026-05-27T07:30:00-02:00", 0, "2026-05-27T09:30:00Z"},
      {"2026-05-27T09:30:00-00:00", 0, "2026-05-27T09:30:00Z"},
      {"2026-05-27T15:15:00+05:45", 0, "2026-05-27T09:30:00Z"},
      {"2026-01-01T01:00:00+02:00", 0, "2025-12-31T23:00:00Z"},   // the offset crosses the year
      {"2025-12-31T22:00:00-03:30", 0, "2026-01-01T01:30:00Z"},
      {"2026-05-27t09:30:00z", 0, "2026-05-27T09:30:00Z"},
      {"2026-05-27T09:30:30.9Z", 0, "2026-05-27T09:30:30Z"},      // dropped, not rounded
      {"2026-05-27T09:30:30.999999999999Z", 0, "2026-05-27T09:30:30Z"},
      {"2026-05-27T11:30:30.5+02:00", 29, "2026-05-27T09:30:59Z"},
      {"1969-12-31T23:59:59.5Z", 0, "1969-12-31T23:59:59Z"},      // toward the past, not toward 1970
      {"2026-05-27T09:30:00Z", -90, "2026-05-27T09:28:30Z"},
      {"2024-02-28T23:59:30Z", 60, "2024-02-29T00:00:30Z"},
      {"2023-02-28T23:59:30Z", 60, "2023-03-01T00:00:30Z"},
      {"2000-02-28T12:00:00Z", 86400, "2000-02-29T12:00:00Z"},
      {"1900-02-28T12:00:00Z", 86400, "1900-03-01T12:00:00Z"},
      {"2024-02-29T00:00:00Z", 0, "2024-02-29T00:00:00Z"},
      {"2026-12-31T23:59:59Z", 1, "2027-01-01T00:00:00Z"},
      {"2027-01-01T00:00:00Z", -1, "2026-12-31T23:59:59Z"},
      {"2016-12-31T23:59:60Z", 0, "2017-01-01T00:00:00Z"},        // a leap second counts as the next one
      {"0000-01-01T00:00:00Z", 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 0, "9999-12-31T23:59:59Z"},
      {"1500-06-01T00:00:00Z", 86400, "1500-06-02T00:00:00Z"},    // outside what nanoseconds can hold
      {"2026-05-27T09:30:00Z", 86400LL * 365 * 3000, "5024-05-30T09:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " + " + std::to_string(c.seconds));
    EXPECT_EQ(rfc3339_plus_seconds(c.input, c.seconds), c.expected);
  }
}

// Each row breaks one rule of the form or the calendar: 1900 was no leap year, a second of 60 is
// taken but 61 is not, and a decimal point needs a digit after it.
TEST(Timestamp, TextThatIsNoTimestampComesBackUnchanged) {
  constexpr std::string_view cases[] = {
      "",
      "not a time",
      "2026-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-05-00T00:00:00Z",
      "2026-05-27 09:30:00Z",  // the space some applications allow is not taken
      "2026-05-27X09:30:00Z",
      "2026-05-27T09:30:00",   // no offset
      "2026-05-27T09:30Z",
      "2026-5-27T09:30:00Z",
      "+2026-05-27T09:30:00Z",
      "2026-05-27T24:00:00Z",
      "2026-05-27T09:60:00Z",
      "2026-05-27T09:30:61Z",
      "2026-05-27T09:30:00.Z",
      "2026-05-27T09:30:00,5Z",
      "2026-05-27T09:30:00+0200",
      "2026-05-27T09:30:00+2:00",
      "2026-05-27T09:30:00+24:00",
      "2026-05-27T09:30:00+02:60",
      "2026-05-27T09:30:00Z ",
      " 2026-05-27T09:30:00Z",
      "2026-05-27T09:30:00ZZ",
      "2026-05-27T09:30:00UTC",
      "2026-05-27T09:3a:00Z",
  };
  for (const auto input : cases) {
    SCOPED_TRACE(text::debug_quote(input));
    EXPECT_EQ(parse_rfc3339(input), std::nullopt);
    // The 60 seconds make sure that the unchanged text comes from the refusal and not from adding
    // nothing.
    EXPECT_EQ(rfc3339_plus_seconds(input, 60), input);
  }
}

TEST(Timestamp, ResultOutsideFourDigitYearsComesBackUnchanged) {
  struct Case {
    std::string_view input;
    std::int64_t seconds;
  };
  // With zero seconds the offset alone can leave the range: 00:30 at +01:00 on the first day of
  // year 0000 is 23:30 of the day before. Adding the largest 64-bit count to a time after 1970
  // would overflow, so it must be caught before the sum is made.
  constexpr Case cases[] = {
      {"9999-12-31T23:59:59Z", 1},
      {"0000-01-01T00:00:00Z", -1},
      {"0000-01-01T00:30:00+01:00", 0},
      {"9999-12-31T23:30:00-01:00", 0},
      {"2026-05-27T09:30:00Z", std::numeric_limits<std::int64_t>::max()},
      {"2026-05-27T09:30:00Z", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " + " + std::to_string(c.seconds));
    EXPECT_EQ(rfc3339_plus_seconds(c.input, c.seconds), c.input);
  }
}

TEST(Timestamp, ParseGivesTheUtcSecond) {
  // Both inputs name this second: 11:30 less two hours is 09:30, and the .75 is dropped.
  const sys_seconds expected = sys_days{2026y / May / 27} + 9h + 30min;
  EXPECT_EQ(parse_rfc3339("2026-05-27T11:30:00.75+02:00"), expected);
  EXPECT_EQ(parse_rfc3339("2026-05-27T09:30:00Z"), expected);
}

TEST(Timestamp, FormatFloorsTowardThePast) {
  struct Case {
    sys_time<nanoseconds> time;
    std::string_view expected;
  };
  // Cutting toward zero would turn -1ns into 1970-01-01T00:00:00Z; flooring gives the second
  // before. The smallest nanosecond time lies about 9223372036.85 seconds before 1970, so it too
  // must go down a whole second, to 00:12:43 and not 00:12:44.
  const Case cases[] = {
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00Z"},
      {sys_time<nanoseconds>{-1ns}, "1969-12-31T23:59:59Z"},
      {sys_time<nanoseconds>{999'999'999ns}, "1970-01-01T00:00:00Z"},
      {sys_days{2026y / May / 27} + 9h + 30min + 59s + 999ms, "2026-05-27T09:30:59Z"},
      {sys_time<nanoseconds>::min(), "1677-09-21T00:12:43Z"},
      {sys_time<nanoseconds>::max(), "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_rfc3339(c.time), c.expected);
  }
}

TEST(Timestamp, NowIsTheClockInTimestampForm) {
  // Floored because the text has no fraction: a clock at 10.7 seconds is written as 10, which
  // would compare as earlier than an unfloored 10.7.
  const auto before = floor<seconds>(system_clock::now());
  const std::string now = now_rfc3339();
  const auto after = floor<seconds>(system_clock::now());
  // Twenty characters are the form without a fraction and with Z as its offset. It is asserted
  // first because the lines below index into the text.
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
  const auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed) << now;
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);
}

}  // namespace
}  // namespace qel
