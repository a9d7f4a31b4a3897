#pragma once
// What every report of the reader shares: filter clauses with positional binds, the row
// limit, and the executor that turns a composed statement into a table of text cells.
// Only fixed identifiers are ever written into the SQL text; every value is a bind.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/store/reader.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quovix::store {

// One statement's WHERE text and its binds. Each clause pushes its bind and its kind in
// the same call, so the binds line up with the placeholders.
struct WhereBuilder {
  std::string where;                   // empty, or starting with " WHERE "
  std::vector<std::string> texts;      // text binds in placeholder order
  std::vector<int64_t> integers;       // integer binds in placeholder order
  std::vector<bool> kinds;             // per placeholder: true = next text, false = next integer

  // column + " = ?" with session_id, when it is not 0.
  void add_integer(const ReportFilter& filter, std::string_view column);
  // column + " = ?" with symbol, when it is not empty.
  void add_text(const ReportFilter& filter, std::string_view column);
  // table + ".session_id IN (SELECT session_id FROM sessions WHERE engine = ?)" with
  // engine, when it is not empty.
  void add_engine(const ReportFilter& filter, std::string_view table);
  // "day >= ?" with since, then "day <= ?" with until, each only when not empty.
  void add_days(const ReportFilter& filter);

  // A fixed clause without a placeholder, or with one placeholder and its value.
  void add_clause(std::string_view clause);
  void add_clause(std::string_view clause, std::string value);
  void add_clause(std::string_view clause, int64_t value);

  // Appends other's binds after this one's (its where text is not touched): for a
  // statement whose second builder's clauses stand after the first's.
  void append_binds(const WhereBuilder& other);

 private:
  void join(std::string_view clause);
};

// " LIMIT " and the limit when it is not 0, else empty.
std::string limit_clause(const ReportFilter& filter);

// The header of a result column: "_raw" dropped from a name longer than 4, then "_ns"
// from a name of at least 4.
std::string report_column_name(std::string_view sqlite_name);

// The first nanosecond of a YYYY-MM-DD day (exactly 10 characters, month 1..12, day
// 1..31; a day past the month's end counts on into the next month). False for any other
// text.
bool day_start_ns(std::string_view text, int64_t& out) noexcept;

// Binds placeholder i (from 1) to the i-th value by kinds (text copied by SQLite); the
// bind results are not examined.
void bind_where(sqlite3_stmt* statement, const WhereBuilder& binds) noexcept;

// Prepares sql, binds by kinds, and reads every row as text cells: NULL empty, "_raw"
// columns as 1e-8 decimals, the time columns as UTC time text, the rest as SQLite's text.
// Errors: sql + ": " + SQLite's message when it does not prepare, "query: " + message
// when a step fails (the rows read are dropped).
TableResult fetch_table(sqlite3* db, const std::string& sql, const WhereBuilder& binds);

}  // namespace quovix::store
