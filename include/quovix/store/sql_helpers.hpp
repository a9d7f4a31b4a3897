#pragma once
// Small stateless operations the store writer and the store reader both use: running SQL
// without results, SQLite's error text, text columns, and fixed-point and time values as
// text. Each works on the connection or statement it is given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quovix::store {

// label + ": " + sqlite3_errmsg of the connection now.
std::string sqlite_error_text(sqlite3* db, std::string_view label);

// Runs every statement of sql; empty on success, else SQLite's message ("sqlite error"
// when it gives none).
std::string exec_sql(sqlite3* db, const char* sql);

// The column's text in the current row; empty for NULL.
std::string column_text(sqlite3_stmt* statement, int column);

// Prepares sql, binds value to ?1 and appends column 0 of every row to out (which is not
// cleared). The prepare's code when it fails (out untouched), else sqlite3_finalize's.
int select_texts(sqlite3* db, const char* sql, int64_t value, std::vector<std::string>& out);

// Longest text of fixed_point_to: a sign, 19 integer digits, a point, 8 digits.
inline constexpr std::size_t kFixedPointTextMax = 32;

// v / 10^digits as decimal text (digits 4, 6 or 8): the integer part, then, when the
// remainder is not 0, "." and the remainder in exactly that many digits less trailing
// zeros. Writes at most kFixedPointTextMax bytes to out and returns the length.
std::size_t fixed_point_to(int64_t v, int digits, char* out) noexcept;
std::string fixed_point_text(int64_t v, int digits);
inline std::string raw8_text(int64_t v) { return fixed_point_text(v, 8); }

// "%04d-%02u-%02u" of the UTC day of ns (floor division, so earlier times fall on
// earlier days) into out[10]; returns 10.
std::size_t utc_day_to(int64_t ns, char* out) noexcept;
std::string utc_day(int64_t ns);

// "YYYY-MM-DD HH:MM:SS" (UTC, fraction dropped); empty for 0.
std::string time_text(int64_t ns);

// Largest number first (stable), the first pair of each id only, at most limit pairs.
void keep_recent_ids(std::vector<std::pair<int64_t, std::string>>& ids, std::size_t limit = 129);

}  // namespace quovix::store
