#include "quovix/core/utc_time.hpp"

#include <limits>

namespace quovix {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kMsPerDay = kSecondsPerDay * 1'000;

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01. Years start in March so the leap day ends the year, and
// eras of 400 years repeat exactly. The day is not checked against the month:
// day 31 of a 30-day month lands on the 1st of the next.
constexpr int64_t days_from_civil(int64_t y, int m, int d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146'097 + doe - 719'468;
}

constexpr CivilDate civil_from_days(int64_t z) noexcept {
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;                                     // [0, 146096]
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Two or four digits at text[at]; -1 when one is not a digit.
int digits(std::string_view text, std::size_t at, std::size_t count) noexcept {
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

void put2(char* out, int v) noexcept {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

int64_t parse_utc_timestamp_ns(std::string_view text) noexcept {
  if (text.size() < 20) return -1;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return -1;
  }
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return -1;
  }

  std::size_t pos = 19;
  int64_t fraction_ns = 0;
  if (text[pos] == '.') {
    ++pos;
    if (pos == text.size()) return -1;
    int64_t place = kNsPerSecond / 10;
    while (pos < text.size() && is_digit(text[pos])) {
      fraction_ns += (text[pos] - '0') * place;  // digits past the ninth add 0
      place /= 10;
      ++pos;
    }
    if (pos == text.size()) return -1;
  }
  if (text[pos] != 'Z') return -1;

  const int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay +
                          hour * 3'600 + minute * 60 + second;
  // Nanoseconds run out in 2262; later years would wrap.
  if (seconds > (std::numeric_limits<int64_t>::max() - fraction_ns) / kNsPerSecond) return -1;
  return seconds * kNsPerSecond + fraction_ns;
}

std::array<char, 24> format_utc_timestamp_ms(int64_t ms) noexcept {
  constexpr int64_t kMinMs = days_from_civil(0, 1, 1) * kMsPerDay;
  constexpr int64_t kMaxMs = days_from_civil(10'000, 1, 1) * kMsPerDay - 1;
  if (ms < kMinMs) ms = kMinMs;
  if (ms > kMaxMs) ms = kMaxMs;

  // Floor division, so a time before 1970 still has a non-negative time of day.
  int64_t days = ms / kMsPerDay;
  int64_t of_day = ms % kMsPerDay;
  if (of_day < 0) {
    of_day += kMsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const int millis = static_cast<int>(of_day % 1'000);
  const int64_t secs = of_day / 1'000;

  std::array<char, 24> out{};
  const int year = static_cast<int>(date.year);
  put2(out.data(), year / 100);
  put2(out.data() + 2, year % 100);
  out[4] = '-';
  put2(out.data() + 5, date.month);
  out[7] = '-';
  put2(out.data() + 8, date.day);
  out[10] = 'T';
  put2(out.data() + 11, static_cast<int>(secs / 3'600));
  out[13] = ':';
  put2(out.data() + 14, static_cast<int>(secs / 60 % 60));
  out[16] = ':';
  put2(out.data() + 17, static_cast<int>(secs % 60));
  out[19] = '.';
  out[20] = static_cast<char>('0' + millis / 100);
  put2(out.data() + 21, millis % 100);
  out[23] = 'Z';
  return out;
}

}  // namespace quovix
