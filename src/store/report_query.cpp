#include "quovix/store/report_query.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <limits>

#include "quovix/store/sql_helpers.hpp"

namespace quovix::store {
namespace {

constexpr int64_t kNsPerDay = 86'400'000'000'000;

bool ends_with(std::string_view s, std::string_view tail) noexcept {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// How a column's cells are written; decided once per statement from SQLite's name.
enum class CellKind : uint8_t { Text, Raw8, Time };

constexpr std::array<std::string_view, 9> kTimeColumns = {
    "ts_ns",      "last_ns",    "first_ns",    "started_ns",   "stopped_ns",
    "created_ns", "updated_ns", "received_ns", "venue_time_ns"};

CellKind cell_kind(std::string_view name) noexcept {
  if (name.size() > 4 && ends_with(name, "_raw")) return CellKind::Raw8;
  for (std::string_view t : kTimeColumns) {
    if (name == t) return CellKind::Time;
  }
  return CellKind::Text;
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian; d may run past the month's end).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + static_cast<int64_t>(d) - 1;
}

}  // namespace

void WhereBuilder::join(std::string_view clause) {
  where += where.empty() ? " WHERE " : " AND ";
  where += clause;
}

void WhereBuilder::add_clause(std::string_view clause) { join(clause); }

void WhereBuilder::add_clause(std::string_view clause, std::string value) {
  join(clause);
  texts.push_back(std::move(value));
  kinds.push_back(true);
}

void WhereBuilder::add_clause(std::string_view clause, int64_t value) {
  join(clause);
  integers.push_back(value);
  kinds.push_back(false);
}

void WhereBuilder::add_integer(const ReportFilter& filter, std::string_view column) {
  if (filter.session_id == 0) return;
  add_clause(std::string(column) + " = ?", static_cast<int64_t>(filter.session_id));
}

void WhereBuilder::add_text(const ReportFilter& filter, std::string_view column) {
  if (filter.symbol.empty()) return;
  add_clause(std::string(column) + " = ?", filter.symbol);
}

void WhereBuilder::add_engine(const ReportFilter& filter, std::string_view table) {
  if (filter.engine.empty()) return;
  add_clause(std::string(table) + ".session_id IN (SELECT session_id FROM sessions WHERE engine = ?)",
             filter.engine);
}

void WhereBuilder::add_days(const ReportFilter& filter) {
  if (!filter.since.empty()) add_clause("day >= ?", filter.since);
  if (!filter.until.empty()) add_clause("day <= ?", filter.until);
}

void WhereBuilder::append_binds(const WhereBuilder& other) {
  texts.insert(texts.end(), other.texts.begin(), other.texts.end());
  integers.insert(integers.end(), other.integers.begin(), other.integers.end());
  kinds.insert(kinds.end(), other.kinds.begin(), other.kinds.end());
}

std::string limit_clause(const ReportFilter& filter) {
  if (filter.limit == 0) return {};
  return " LIMIT " + std::to_string(filter.limit);
}

std::string report_column_name(std::string_view name) {
  if (name.size() > 4 && ends_with(name, "_raw")) name.remove_suffix(4);
  if (name.size() >= 4 && ends_with(name, "_ns")) name.remove_suffix(3);
  return std::string(name);
}

bool day_start_ns(std::string_view text, int64_t& out) noexcept {
  if (text.size() != 10) return false;
  char buf[11];
  text.copy(buf, 10);
  buf[10] = '\0';
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (std::sscanf(buf, "%4d-%2u-%2u", &year, &month, &day) != 3) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // Days outside the nanosecond range (before 1677, after 2262) hold at its ends.
  const int64_t days = days_from_civil(year, month, day);
  if (__builtin_mul_overflow(days, kNsPerDay, &out)) {
    out = days < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return true;
}

void bind_where(sqlite3_stmt* st, const WhereBuilder& binds) noexcept {
  // The builder keeps binds and kinds in step; a placeholder without a value stays NULL.
  std::size_t next_text = 0;
  std::size_t next_integer = 0;
  for (std::size_t i = 0; i < binds.kinds.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    if (binds.kinds[i]) {
      if (next_text < binds.texts.size()) {
        const std::string& v = binds.texts[next_text];
        sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
      ++next_text;
    } else {
      if (next_integer < binds.integers.size()) {
        sqlite3_bind_int64(st, at, binds.integers[next_integer]);
      }
      ++next_integer;
    }
  }
}

TableResult fetch_table(sqlite3* db, const std::string& sql, const WhereBuilder& binds) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    std::string error = sqlite_error_text(db, sql);
    sqlite3_finalize(st);
    return TableResult::failure(std::move(error));
  }
  bind_where(st, binds);

  ReportTable table;
  const int n = sqlite3_column_count(st);
  std::vector<CellKind> kinds;
  kinds.reserve(static_cast<std::size_t>(n));
  table.columns.reserve(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    const char* name = sqlite3_column_name(st, j);
    const std::string_view view = name != nullptr ? name : "";
    kinds.push_back(cell_kind(view));
    table.columns.push_back(report_column_name(view));
  }

  char buf[kFixedPointTextMax];
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string>& row = table.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
      if (sqlite3_column_type(st, j) == SQLITE_NULL) {
        row.emplace_back();
        continue;
      }
      switch (kinds[static_cast<std::size_t>(j)]) {
        case CellKind::Raw8:
          row.emplace_back(buf, fixed_point_to(sqlite3_column_int64(st, j), 8, buf));
          break;
        case CellKind::Time:
          row.push_back(time_text(sqlite3_column_int64(st, j)));
          break;
        case CellKind::Text:
          row.push_back(column_text(st, j));
          break;
      }
    }
  }
  if (rc != SQLITE_DONE) {
    std::string error = sqlite_error_text(db, "query");
    sqlite3_finalize(st);
    return TableResult::failure(std::move(error));
  }
  sqlite3_finalize(st);
  return TableResult::success(std::move(table));
}

}  // namespace quovix::store
