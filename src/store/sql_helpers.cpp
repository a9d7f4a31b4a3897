#include "quovix/store/sql_helpers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace quovix::store {
namespace {

constexpr int64_t kDayNs = 86'400'000'000'000;

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (era-based: 400-year eras of
// 146,097 days, so it holds for every day count, negative ones included).
CivilDate civil_from_days(int64_t z) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Floor division of ns into days and nanoseconds of the day (never negative).
void split_day(int64_t ns, int64_t& days, int64_t& of_day) noexcept {
  days = ns / kDayNs;
  of_day = ns % kDayNs;
  if (of_day < 0) {
    of_day += kDayNs;
    --days;
  }
}

// v in exactly width decimal digits (v < 10^width).
void put_digits(char* out, unsigned v, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string sqlite_error_text(sqlite3* db, std::string_view label) {
  std::string out(label);
  out += ": ";
  out += sqlite3_errmsg(db);
  return out;
}

std::string exec_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string out = message != nullptr ? message : "sqlite error";
  sqlite3_free(message);
  return out;
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

int select_texts(sqlite3* db, const char* sql, int64_t value, std::vector<std::string>& out) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return rc;
  }
  sqlite3_bind_int64(statement, 1, value);
  while (sqlite3_step(statement) == SQLITE_ROW) out.push_back(column_text(statement, 0));
  return sqlite3_finalize(statement);
}

std::size_t fixed_point_to(int64_t v, int digits, char* out) noexcept {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  // The magnitude as unsigned, so the most negative value has one too.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::size_t n = 0;
  if (v < 0) out[n++] = '-';
  char digits_rev[20];
  std::size_t k = 0;
  uint64_t whole = mag / scale;
  do {
    digits_rev[k++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  while (k != 0) out[n++] = digits_rev[--k];
  uint64_t frac = mag % scale;
  if (frac != 0) {
    int len = digits;
    while (frac % 10 == 0) {
      frac /= 10;
      --len;
    }
    out[n++] = '.';
    for (int i = len - 1; i >= 0; --i) {
      out[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    n += static_cast<std::size_t>(len);
  }
  return n;
}

std::string fixed_point_text(int64_t v, int digits) {
  char buf[kFixedPointTextMax];
  return std::string(buf, fixed_point_to(v, digits, buf));
}

std::size_t utc_day_to(int64_t ns, char* out) noexcept {
  int64_t days = 0;
  int64_t of_day = 0;
  split_day(ns, days, of_day);
  const CivilDate d = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year), d.month, d.day);
  std::copy_n(buf, 10, out);
  return 10;
}

std::string utc_day(int64_t ns) {
  char buf[10];
  return std::string(buf, utc_day_to(ns, buf));
}

std::string time_text(int64_t ns) {
  if (ns == 0) return {};
  int64_t days = 0;
  int64_t of_day = 0;
  split_day(ns, days, of_day);
  const CivilDate d = civil_from_days(days);
  const auto s = static_cast<unsigned>(of_day / 1'000'000'000);
  // Written digit by digit: the reports format one of these per time cell. The int64
  // nanosecond range spans the years 1677 to 2262, always four digits.
  char buf[19];
  put_digits(buf, static_cast<unsigned>(d.year), 4);
  buf[4] = '-';
  put_digits(buf + 5, d.month, 2);
  buf[7] = '-';
  put_digits(buf + 8, d.day, 2);
  buf[10] = ' ';
  put_digits(buf + 11, s / 3600, 2);
  buf[13] = ':';
  put_digits(buf + 14, s / 60 % 60, 2);
  buf[16] = ':';
  put_digits(buf + 17, s % 60, 2);
  return std::string(buf, sizeof buf);
}

void keep_recent_ids(std::vector<std::pair<int64_t, std::string>>& ids, std::size_t limit) {
  std::stable_sort(ids.begin(), ids.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::unordered_set<std::string_view> seen;
  std::size_t kept = 0;
  // The views point at kept entries, which never move again.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (seen.contains(ids[i].second)) continue;
    if (kept != i) ids[kept] = std::move(ids[i]);
    seen.insert(ids[kept].second);
    ++kept;
  }
  ids.resize(std::min(kept, limit));
}

}  // namespace quovix::store
