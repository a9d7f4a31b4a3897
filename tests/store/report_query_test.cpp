#include "quovix/store/report_query.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

#include "quovix/store/report_statements.hpp"
#include "store/store_test_support.hpp"

namespace quovix::store {
namespace {

using Texts = std::vector<std::string>;
using Ints = std::vector<int64_t>;
using Kinds = std::vector<bool>;

ReportFilter full_filter() {
  ReportFilter f;
  f.engine = "mm1";
  f.session_id = 7;
  f.symbol = "BTCUSDT";
  f.since = "2024-03-01";
  f.until = "2024-03-02";
  f.limit = 5;
  return f;
}

TEST(WhereBuilder, ClausesAndBindsPerFilter) {
  struct Case {
    const char* name;
    ReportFilter filter;
    const char* where;
    Kinds kinds;
    Texts texts;
    Ints integers;
  };
  ReportFilter session_since;
  session_since.session_id = 3;
  session_since.since = "2024-01-01";
  ReportFilter until_engine;
  until_engine.until = "2024-01-31";
  until_engine.engine = "e";
  ReportFilter only_order;  // the order and limit fields add no clause
  only_order.order = "x";
  only_order.limit = 9;
  const Case cases[] = {
      {"empty", {}, "", {}, {}, {}},
      {"order and limit only", only_order, "", {}, {}, {}},
      {"session and since", session_since, " WHERE session_id = ? AND day >= ?", {false, true},
       {"2024-01-01"}, {3}},
      {"until and engine", until_engine,
       " WHERE day <= ? AND t.session_id IN (SELECT session_id FROM sessions WHERE engine = ?)",
       {true, true}, {"2024-01-31", "e"}, {}},
      {"everything", full_filter(),
       " WHERE session_id = ? AND symbol = ? AND day >= ? AND day <= ? AND t.session_id IN "
       "(SELECT session_id FROM sessions WHERE engine = ?)",
       {false, true, true, true, true}, {"BTCUSDT", "2024-03-01", "2024-03-02", "mm1"}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhereBuilder w;
    w.add_integer(c.filter, "session_id");
    w.add_text(c.filter, "symbol");
    w.add_days(c.filter);
    w.add_engine(c.filter, "t");
    EXPECT_EQ(w.where, c.where);
    EXPECT_EQ(w.kinds, c.kinds);
    EXPECT_EQ(w.texts, c.texts);
    EXPECT_EQ(w.integers, c.integers);
  }
}

TEST(WhereBuilder, LimitComesAfterTheOrdering) {
  ReportFilter f;
  EXPECT_EQ(limit_clause(f), "");
  f.limit = 5;
  EXPECT_EQ(limit_clause(f), " LIMIT 5");
  f.limit = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(limit_clause(f), " LIMIT 18446744073709551615");

  const char* select =
      "SELECT ts_ns, symbol, side, liquidity, price_raw, qty_raw, fee_raw, fee_asset, cl_ord_id, "
      "exec_id, position_qty_raw, session_id FROM fills";
  EXPECT_EQ(list_fills_statement({}).sql,
            std::string(select) + " WHERE synthetic <> 2 ORDER BY ts_ns");
  const ReportStatement s = list_fills_statement(full_filter());
  EXPECT_EQ(s.sql, std::string(select) +
                       " WHERE session_id = ? AND symbol = ? AND day >= ? AND day <= ? AND "
                       "fills.session_id IN (SELECT session_id FROM sessions WHERE engine = ?)"
                       " AND synthetic <> 2 ORDER BY ts_ns LIMIT 5");
}

TEST(ReportColumnName, Shortening) {
  const std::pair<const char*, const char*> cases[] = {
      {"qty_raw", "qty"},          {"price_raw", "price"},   {"ts_ns", "ts"},
      {"received_ns", "received"}, {"venue_time_ns", "venue_time"},
      {"first_ns", "first"},       {"x_ns", "x"},            {"_raw", "_raw"},
      {"a_ns", "a"},               {"_ns", "_ns"},           {"tokens", "tokens"},
      {"x_ns_raw", "x"},           {"raw", "raw"},           {"token_wait_us", "token_wait_us"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(report_column_name(in), out) << in;
}

TEST(DayStart, ValidDaysAndTheRest) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    bool valid;
    int64_t ns;
  };
  const Case cases[] = {
      {"2024-03-01", true, test::kMarch1},
      {"2024-02-30", true, test::kMarch1},  // counts on into March
      {"2024-02-29", true, test::kMarch1 - test::kDay},
      {"2023-02-29", true, test::kMarch1 - 366 * test::kDay},  // 2023-03-01
      {"1970-01-01", true, 0},
      {"1969-12-31", true, -test::kDay},
      {"3000-01-01", true, kMax},  // beyond the nanosecond range: held at its end
      {"2024-3-1", false, 0},
      {"2024-03-1x", true, test::kMarch1},  // the pattern stops after the day's digits
      {"2024-13-01", false, 0},
      {"2024-00-10", false, 0},
      {"2024-01-32", false, 0},
      {"2024-01-00", false, 0},
      {"2024/03/01", false, 0},
      {"", false, 0},
      {"2024-03-01 ", false, 0},
      {"abcdefghij", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t ns = -1;
    EXPECT_EQ(day_start_ns(c.text, ns), c.valid);
    if (c.valid) {
      EXPECT_EQ(ns, c.ns);
    }
  }
}

class FetchTable : public testing::Test {
 protected:
  FetchTable() { sqlite3_open(":memory:", &db); }
  ~FetchTable() override { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

TEST_F(FetchTable, HeadersAndCells) {
  const TableResult r = fetch_table(
      db,
      "SELECT 150000000 AS qty_raw, 1000000000 AS ts_ns, NULL AS price_raw, NULL AS ts_ns, 0 AS "
      "started_ns, 7 AS tokens, 5 AS x_ns, -150000001 AS fee_raw, 12 AS raw, 'abc' AS name, "
      "1000000000 AS first_ns, 1000000000 AS other_ns, 3 AS count, 1.5 AS ratio, 250000000 AS "
      "_raw",
      {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().columns,
            (Texts{"qty", "ts", "price", "ts", "started", "tokens", "x", "fee", "raw", "name",
                   "first", "other", "count", "ratio", "_raw"}));
  ASSERT_EQ(r.value().rows.size(), 1u);
  EXPECT_EQ(r.value().rows[0],
            (Texts{"1.5", "1970-01-01 00:00:01", "", "", "", "7", "5", "-1.50000001", "12", "abc",
                   "1970-01-01 00:00:01", "1000000000", "3", "1.5", "250000000"}));
}

TEST_F(FetchTable, BindsFollowTheKinds) {
  WhereBuilder b;
  b.add_clause("a = ?", std::string("t1"));
  b.add_clause("b = ?", int64_t{42});
  b.add_clause("c = ?", std::string("t2; DROP TABLE x"));
  b.add_clause("d = ?", int64_t{-1});
  const TableResult r = fetch_table(db, "SELECT ?, ?, ?, ?, typeof(?2), typeof(?3)", b);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value().rows.size(), 1u);
  EXPECT_EQ(r.value().rows[0], (Texts{"t1", "42", "t2; DROP TABLE x", "-1", "integer", "text"}));
}

TEST_F(FetchTable, NoRowsStillNamesTheColumns) {
  const TableResult r = fetch_table(db, "SELECT 1 AS qty_raw, 2 AS ts_ns WHERE 0", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().columns, (Texts{"qty", "ts"}));
  EXPECT_TRUE(r.value().rows.empty());
}

TEST_F(FetchTable, PrepareAndStepErrors) {
  const TableResult bad = fetch_table(db, "SELECT x FROM nowhere", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "SELECT x FROM nowhere: no such table: nowhere");
  // Two good rows, then a step that overflows: the partial table is dropped.
  const TableResult step = fetch_table(
      db,
      "WITH t(v) AS (VALUES (1), (2), (-9223372036854775807 - 1)) SELECT abs(v) FROM t", {});
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(), "query: integer overflow");
  EXPECT_TRUE(step.value().rows.empty());
}

// Each report's bind list with every filter field set, in placeholder order.
TEST(ReportStatements, BindListsInPlaceholderOrder) {
  const ReportFilter f = full_filter();
  const int64_t march1 = test::kMarch1;
  const int64_t march2_end = test::kMarch1 + 2 * test::kDay - 1;
  struct Case {
    const char* name;
    ReportStatement s;
    Kinds kinds;
    Texts texts;
    Ints integers;
  };
  const Texts days_engine = {"BTCUSDT", "2024-03-01", "2024-03-02", "mm1"};
  const Kinds ikttt = {false, true, true, true, true};
  const Case cases[] = {
      {"list_sessions", list_sessions_statement(f, 9), {true, false, false, false}, {"mm1"},
       {7, march1, march2_end}},
      {"list_fills", list_fills_statement(f), ikttt, days_engine, {7}},
      {"list_orders", list_orders_statement(f), ikttt, days_engine, {7}},
      {"pnl_by_day", pnl_by_day_statement(f, 9), ikttt, days_engine, {7}},
      {"list_funding", list_funding_statement(f), ikttt, days_engine, {7}},
      {"latest_positions", latest_positions_statement(f, 9), {false, true, true},
       {"BTCUSDT", "mm1"}, {7}},
      {"duplicate_executions", duplicate_executions_statement(f, 9), {true, true},
       {"mm1", "BTCUSDT"}, {}},
      // engine and symbol of the first builder, then session and days of the second
      {"venue_fills", venue_fills_statement(f, 9, false), {true, true, false, true, true},
       {"mm1", "BTCUSDT", "2024-03-01", "2024-03-02"}, {7}},
      {"venue_fills all copies", venue_fills_statement(f, 9, true),
       {true, true, false, true, true}, {"mm1", "BTCUSDT", "2024-03-01", "2024-03-02"}, {7}},
      {"list_rejects", list_rejects_statement(f), ikttt, days_engine, {7}},
      {"reject_summary", reject_summary_statement(f), ikttt, days_engine, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.binds.kinds, c.kinds);
    EXPECT_EQ(c.s.binds.texts, c.texts);
    EXPECT_EQ(c.s.binds.integers, c.integers);
    // One placeholder per kind, and no filter value in the text.
    EXPECT_EQ(test::count_of(c.s.sql, "?"), c.kinds.size());
    EXPECT_EQ(c.s.sql.find("BTCUSDT"), std::string::npos);
    EXPECT_EQ(c.s.sql.find("mm1"), std::string::npos);
    EXPECT_EQ(c.s.sql.find("2024"), std::string::npos);
    EXPECT_NE(c.s.sql.find(" LIMIT 5"), std::string::npos);
  }
}

TEST(ReportStatements, VenueFillsClausesStandWhereTheirBindsSay) {
  const std::string s = venue_fills_statement(full_filter(), 9, false).sql;
  const auto engine = s.find(" WHERE engine = ? AND f.symbol = ? AND f.synthetic <> 2), c AS (");
  const auto after = s.find(" FROM c WHERE copy = 1 AND session_id = ? AND day >= ? AND day <= ?"
                            " ORDER BY ts_ns, session_id, seq LIMIT 5");
  EXPECT_NE(engine, std::string::npos) << s;
  EXPECT_NE(after, std::string::npos) << s;
  EXPECT_LT(engine, after);
  const std::string all = venue_fills_statement({}, 9, true).sql;
  EXPECT_NE(all.find("AS flags, copy, copies, session_id FROM c ORDER BY"), std::string::npos)
      << all;
  EXPECT_NE(venue_fills_statement({}, 2, false).sql.find("'#' || f.venue_id AS account, NULL AS "
                                                         "venue_time_ns FROM fills f JOIN "
                                                         "sessions s ON s.session_id = "
                                                         "f.session_id WHERE f.synthetic <> 2), "
                                                         "c AS"),
            std::string::npos);
}

TEST(ReportStatements, AuditFillsBinds) {
  struct Case {
    const char* name;
    AuditQuery q;
    const char* tail;
    Kinds kinds;
    Texts texts;
    Ints integers;
  };
  const Case cases[] = {
      {"nothing", {}, " WHERE f.exec_id <> '' ORDER BY", {}, {}, {}},
      {"everything",
       {"mm1", "binance", "BTCUSDT", 1000, 2000},
       " WHERE f.exec_id <> '' AND f.session_id IN (SELECT session_id FROM sessions WHERE "
       "engine = ?) AND v.name = ? AND f.symbol = ? AND f.exch_ns >= ? AND f.exch_ns <= ? ORDER "
       "BY f.exch_ns, f.session_id, f.seq",
       {true, true, true, false, false},
       {"mm1", "binance", "BTCUSDT"},
       {1'000'000'000, 2'000'999'999}},
      {"to only", {"", "", "", 0, 5}, " WHERE f.exec_id <> '' AND f.exch_ns <= ? ORDER BY",
       {false}, {}, {5'999'999}},
      // a window far out in time is held at the limits instead of overflowing
      {"huge", {"", "", "", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
       " AND f.exch_ns >= ? AND f.exch_ns <= ? ORDER BY", {false, false}, {},
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportStatement s = audit_fills_statement(c.q);
    EXPECT_NE(s.sql.find(c.tail), std::string::npos) << s.sql;
    EXPECT_EQ(s.binds.kinds, c.kinds);
    EXPECT_EQ(s.binds.texts, c.texts);
    EXPECT_EQ(s.binds.integers, c.integers);
  }
}

TEST(ReportStatements, FundingColumnBySchema) {
  EXPECT_EQ(funding_column(3, "funding_raw", ""), "0 AS funding_raw");
  EXPECT_EQ(funding_column(4, "funding_raw", ""), "funding_raw AS funding_raw");
  EXPECT_EQ(funding_column(1, "SUM(funding_raw)", "funding_raw"), "0 AS funding_raw");
  EXPECT_EQ(funding_column(9, "p.funding_raw", "funding_raw"), "p.funding_raw AS funding_raw");
}

TEST(ReportStatements, DuplicateSelectionBySchema) {
  // Schema 7 narrows through the ids that repeat; older ones scan with the empty-id test.
  const std::string s7 = execution_copies_select("fill", "fills", "exec_id", "r.side", "qty_raw", 7);
  EXPECT_EQ(s7,
            "SELECT 'fill' AS kind, s.engine AS engine, COALESCE(v.name, '#' || r.venue_id) AS "
            "venue, r.symbol AS symbol, r.exec_id AS id, r.session_id AS session_id, "
            "s.started_ns AS started_ns, r.ts_ns AS ts_ns, r.side AS side, r.qty_raw AS qty_raw "
            "FROM (SELECT exec_id AS id, symbol, side FROM fills WHERE exec_id <> '' GROUP BY "
            "exec_id, symbol, side HAVING COUNT(*) > 1) c CROSS JOIN fills r ON r.exec_id = c.id "
            "AND r.symbol = c.symbol AND r.side = c.side AND r.exec_id <> '' JOIN sessions s ON "
            "s.session_id = r.session_id LEFT JOIN session_venues v ON v.session_id = "
            "r.session_id AND v.venue_id = r.venue_id");
  const std::string f6 =
      execution_copies_select("funding", "funding", "funding_id", "''", "amount_raw", 6);
  EXPECT_EQ(f6,
            "SELECT 'funding' AS kind, s.engine AS engine, COALESCE(v.name, '#' || r.venue_id) "
            "AS venue, r.symbol AS symbol, r.funding_id AS id, r.session_id AS session_id, "
            "s.started_ns AS started_ns, r.ts_ns AS ts_ns, '' AS side, r.amount_raw AS qty_raw "
            "FROM funding r JOIN sessions s ON s.session_id = r.session_id LEFT JOIN "
            "session_venues v ON v.session_id = r.session_id AND v.venue_id = r.venue_id WHERE "
            "r.funding_id <> ''");
  const std::string s2 = execution_copies_select("fill", "fills", "exec_id", "r.side", "qty_raw", 2);
  EXPECT_NE(s2.find("'#' || r.venue_id AS venue"), std::string::npos);
  EXPECT_EQ(s2.find("session_venues"), std::string::npos);
  EXPECT_EQ(duplicate_executions_statement({}, 3).sql.find("UNION ALL"), std::string::npos);
  EXPECT_NE(duplicate_executions_statement({}, 4).sql.find("UNION ALL"), std::string::npos);
}

}  // namespace
}  // namespace quovix::store
