/*
 * Checks parse_utc_timestamp_ns and format_utc_timestamp_ms, first against fixed tables and then
 * against a calendar counted day by day. Parsing gives nanoseconds, or -1 for text it refuses or a
 * time it cannot hold; formatting takes milliseconds and fills exactly 24 characters. Nanoseconds
 * in an int64_t end in April 2262 while formatting reaches the year 9999, so the two are held to
 * different ranges.
 */
#include "quovix/core/utc_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

namespace quovix {
namespace {

constexpr int64_t kNs = 1'000'000'000;

// The array has no room for a terminating zero, as the text fills all 24 characters. The length
// must therefore come from size().
std::string text_of(const std::array<char, 24>& a) { return std::string(a.data(), a.size()); }

// Seconds since the epoch of well-known instants (as printed by calendar.timegm).
TEST(UtcTime, ParsesKnownInstants) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // The pairs sit on both sides of calendar edges. 2000 is divisible by 400 and has a 29 February,
  // so 1 March comes 86'400 s after it; in 2100 the last second of 28 February and 1 March are one
  // second apart. The last row is the largest value an int64_t holds.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01Z", kNs},
      {"1972-02-29T00:00:00Z", 68'169'600 * kNs},
      {"1999-12-31T23:59:59Z", 946'684'799 * kNs},
      {"2000-01-01T00:00:00Z", 946'684'800 * kNs},
      {"2000-02-29T00:00:00Z", 951'782'400 * kNs},
      {"2000-03-01T00:00:00Z", 951'868'800 * kNs},
      {"2001-09-09T01:46:40Z", 1'000'000'000 * kNs},
      {"2009-02-13T23:31:30Z", 1'234'567'890 * kNs},
      {"2016-12-31T23:59:59Z", 1'483'228'799 * kNs},
      {"2023-12-31T23:59:59Z", 1'704'067'199 * kNs},
      {"2024-01-02T03:04:05Z", 1'704'164'645 * kNs},
      {"2024-02-29T12:00:00Z", 1'709'208'000 * kNs},
      {"2024-12-31T23:59:59Z", 1'735'689'599 * kNs},
      {"2038-01-19T03:14:07Z", 2'147'483'647 * kNs},
      {"2100-02-28T23:59:59Z", 4'107'542'399 * kNs},
      {"2100-03-01T00:00:00Z", 4'107'542'400 * kNs},  // 2100 has no leap day
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_timestamp_ns(c.text), c.ns);
  }
}

TEST(UtcTime, ParseVariants) {
  const int64_t base = 1'704'164'645 * kNs;  // 2024-01-02T03:04:05Z
  struct Case {
    const char* text;
    int64_t ns;
  };
  // Text after the Z is ignored, and extra fraction digits are cut, not rounded: .1234567899 gives
  // 123'456'789. A second of 60 and a day up to 31 are accepted in any month and carry over, so 31
  // February 2023 is three days past the 28th, 3 March.
  const Case cases[] = {
      {"2024-01-02 03:04:05Z", base},
      {"2024-01-02 03:04:05.5Z", base + 500'000'000},
      {"2024-01-02T03:04:05.Z", base},  // a point with no digits
      {"2024-01-02T03:04:05.123Z", base + 123'000'000},
      {"2024-01-02T03:04:05.000000001Z", base + 1},
      {"2024-01-02T03:04:05.1234567899Z", base + 123'456'789},  // digits past nine ignored
      {"2024-01-02T03:04:05.999999999999999999999Z", base + 999'999'999},
      {"2024-01-02T03:04:05Z trailing", base},
      {"2024-01-02T03:04:05ZZ", base},
      {"2024-01-02T03:04:60Z", base + 55 * kNs},  // leap second counts on
      {"2024-01-02T23:59:60Z", 1'704'240'000 * kNs},  // 2024-01-03T00:00:00Z
      {"2023-02-31T00:00:00Z", 1'677'801'600 * kNs},  // day counts on: 2023-03-03
      {"2024-02-30T00:00:00Z", 1'709'251'200 * kNs},  // 2024-03-01
      {"2024-04-31T00:00:00Z", 1'714'521'600 * kNs},  // 2024-05-01
      {"2024-12-31T23:59:60Z", 1'735'689'600 * kNs},  // 2025-01-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_timestamp_ns(c.text), c.ns);
  }
}

TEST(UtcTime, MalformedIsMinusOne) {
  // Fields have fixed places and widths. The rows with a one-digit field are padded to 20
  // characters, so length alone does not give them away. Times before 1970 are refused, which
  // keeps -1 free to mean an error, and real dates after the last nanosecond of 2262 are refused
  // as well.
  const char* const cases[] = {
      "",
      "2024-01-02T03:04:05",   // 19 characters
      "2024-01-02T03:04:05.",  // nothing after the point
      "2024-01-02T03:04:05.123",
      "2024-01-02T03:04:05.12a",
      "2024-01-02T03:04:05+00:00",
      "2024-01-02T03:04:05z",
      "2024-01-02t03:04:05Z",
      "2024-01-02_03:04:05Z",
      "2024/01/02T03:04:05Z",
      "2024-01-02T03-04-05Z",
      "2024-1-02T03:04:05Z ",
      " 2024-01-02T03:04:05Z",
      "+024-01-02T03:04:05Z",
      "202a-01-02T03:04:05Z",
      "2024-0x-02T03:04:05Z",
      "2024-01-02T03:04:5Z ",
      "1969-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
      "2024-00-02T03:04:05Z",
      "2024-13-02T03:04:05Z",
      "2024-01-00T03:04:05Z",
      "2024-01-32T03:04:05Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T03:60:05Z",
      "2024-01-02T03:04:61Z",
      "2262-04-11T23:47:16.854775808Z",  // one past the last nanosecond
      "2262-04-11T23:47:17Z",
      "2400-02-29T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_utc_timestamp_ns(text), -1);
  }
}

TEST(UtcTime, FormatsKnownInstants) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Negative values round down, not towards zero: -1 ms belongs to the last second of 1969 with
  // .999. One millisecond beyond either end of the years 0000 to 9999 gives the end itself, and so
  // do the int64_t limits.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {1'000'000'000'123, "2001-09-09T01:46:40.123Z"},
      {1'709'208'000'050, "2024-02-29T12:00:00.050Z"},
      {1'735'689'599'999, "2024-12-31T23:59:59.999Z"},
      {4'107'542'399'000, "2100-02-28T23:59:59.000Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
      {13'574'563'200'000, "2400-02-29T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      // Outside the documented non-negative range: still a true date, then clamped.
      {-1, "1969-12-31T23:59:59.999Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {253'402'300'800'000, "9999-12-31T23:59:59.999Z"},
      {std::numeric_limits<int64_t>::max(), "9999-12-31T23:59:59.999Z"},
      {-62'167'219'200'001, "0000-01-01T00:00:00.000Z"},
      {std::numeric_limits<int64_t>::min(), "0000-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(format_utc_timestamp_ms(c.ms)), c.text);
  }
}

// Every day from 1970 to 2999 against a plain day count (one year, one month at a
// time), formatted and parsed back; the time of day moves so every field varies.
TEST(UtcTime, EveryDayAgainstPlainDayCount) {
  constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t day_number = 0;
  for (int year = 1970; year < 3000; ++year) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    for (int month = 1; month <= 12; ++month) {
      const int days = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
      for (int day = 1; day <= days; ++day, ++day_number) {
        // 7'919 shares no factor with 86'400, so the walk meets each second of the day before one
        // repeats. Day 1 gives 7'919 s and 1 ms, which is 1970-01-02T02:11:59.001Z.
        const int64_t second_of_day = (day_number * 7'919) % 86'400;
        const int millis = static_cast<int>(day_number % 1'000);
        char expected[48];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year,
                      month, day, static_cast<int>(second_of_day / 3'600),
                      static_cast<int>(second_of_day / 60 % 60),
                      static_cast<int>(second_of_day % 60), millis);
        // For day 1 this is (86'400 + 7'919) * 1'000 + 1 = 94'319'001.
        const int64_t ms = (day_number * 86'400 + second_of_day) * 1'000 + millis;
        const std::string formatted = text_of(format_utc_timestamp_ms(ms));
        // ADD_FAILURE does not end the test, so the return does. One wrong calendar rule would
        // otherwise be reported for a great many days.
        if (formatted != expected) {
          ADD_FAILURE() << "format of " << ms << ": " << formatted << " != " << expected;
          return;
        }
        // Nanoseconds since the epoch run out during 2262.
        const int64_t ns = parse_utc_timestamp_ns(expected);
        // The product is formed only for years before 2262, where it still fits. Within 2262 the
        // limit falls on 11 April, so the parsed value is taken as it is and the fixed tables
        // above cover that edge.
        const int64_t expected_ns = year < 2262 ? ms * 1'000'000 : year > 2262 ? -1 : ns;
        if (ns != expected_ns) {
          ADD_FAILURE() << "parse of " << expected << ": " << ns << " != " << expected_ns;
          return;
        }
      }
    }
  }
  // Guards the walk itself: a wrong leap rule or month length in the loop would change this total.
  EXPECT_EQ(day_number, 376'200);  // 1,030 years of 365 days plus 250 leap days
}

}  // namespace
}  // namespace quovix
