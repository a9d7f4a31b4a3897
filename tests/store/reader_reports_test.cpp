// The reports over one store, built at each schema version from the writer's migrations
// with the columns that version has.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/store/reader.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::store {
namespace {

using test::column_of;
using test::Fixture;
using Texts = std::vector<std::string>;

// Nanoseconds, as are the times built from it: 3600 seconds times 1,000,000,000.
constexpr int64_t kHour = 3'600'000'000'000;
using test::kSec;
// Session ids do not follow the order of starting, which is 4, 1, 2, 3, 5. A report that sorts by
// id instead of time therefore gives a different answer.
constexpr int64_t kS1 = test::kMarch1 + kHour;      // 2024-03-01 01:00:00
constexpr int64_t kS2 = test::kMarch1 + 2 * kHour;  // 02:00
constexpr int64_t kS3 = test::kMarch1 + 3 * kHour;  // 03:00, engine mm2
constexpr int64_t kS4 = test::kMarch1 - test::kDay + kHour;  // 2024-02-29 01:00
constexpr int64_t kS5 = test::kMarch1 + test::kDay;          // 2024-03-02 00:00

using test::n;

// Sessions 1, 2, 4, 5 of engine mm1 and 3 of mm2. Execution E1 is booked by sessions 1
// and 2 (and by 3 of the other engine), E5 by 5 and then 4 (4 started first), funding F1
// by 1 and 2.
void build_store(const std::string& path, uint32_t v) {
  Fixture fx(path, v);
  // Fixture::put fails on a column the table does not have, so cells that came with a later schema
  // are added behind these flags: venue names and exch_ns from 3, funding from 4.
  const bool v3 = v >= 3;
  const bool v4 = v >= 4;
  // Raw amounts are scaled by 100,000,000, so this session shows realized 1 and, from schema 4,
  // funding 0.25.
  fx.session(1, "mm1", kS1,
             v4 ? test::Cells{{"stopped_ns", n(kS1 + kHour)}, {"realized_raw", "100000000"},
                              {"funding_raw", "25000000"}}
                : test::Cells{{"stopped_ns", n(kS1 + kHour)}, {"realized_raw", "100000000"}});
  // Neither a stop time nor funding is given here; the listing at schema 9 must show both as
  // empty.
  fx.session(2, "mm1", kS2);
  fx.session(3, "mm2", kS3);
  fx.session(4, "mm1", kS4);
  fx.session(5, "mm1", kS5);
  if (v3) {
    for (const char* s : {"1", "2", "3", "4", "5"}) {
      fx.put("session_venues", {{"session_id", s}, {"venue_id", "0"}, {"name", "binance"}});
    }
  }
  // Before schema 3 this yields no cell at all, so the same fill calls work at each version.
  auto exch = [&](int64_t ns) { return v3 ? test::Cells{{"exch_ns", n(ns)}} : test::Cells{}; };
  auto with = [](test::Cells a, const test::Cells& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  fx.fill(1, 1, "E1", kS1 + 10 * kSec, with(exch(kS1 + 9 * kSec), {{"cl_ord_id", "c1"}}));
  // Session 2 books the same execution again; the venue time lies before its start.
  fx.fill(2, 1, "E1", kS2 + 10 * kSec, exch(kS1 + 9 * kSec));
  // The execution id matches, but the engine is mm2, so this must not count as a copy of the fills
  // of sessions 1 and 2.
  fx.fill(3, 1, "E1", kS3 + 10 * kSec, exch(kS1 + 9 * kSec));
  // A synthetic fill has no execution id and no venue time. It must stand as a group of its own
  // and get no before_start flag.
  fx.fill(1, 2, "", kS1 + 20 * kSec, {{"synthetic", "1"}});
  // These cells replace the defaults of Fixture::fill, which are Buy and BTCUSDT.
  fx.fill(1, 3, "E2", kS1 + 30 * kSec,
          with(exch(kS1 + 29 * kSec), {{"side", "Sell"}, {"late", "1"}, {"symbol", "ETHUSDT"}}));
  // Session 5's fill goes in first although session 4 received the execution earlier, so numbering
  // copies by insertion order would give the wrong first copy.
  fx.fill(5, 1, "E5", kS5 + 10 * kSec, exch(kS5 + 9 * kSec));
  fx.fill(4, 1, "E5", kS4 + 10 * kSec, exch(kS5 + 9 * kSec));
  fx.put("orders", {{"session_id", "1"}, {"cl_ord_id", "c1"}, {"symbol", "BTCUSDT"},
                    {"updated_ns", n(kS1 + 5 * kSec)}, {"day", "2024-03-01"},
                    {"price_raw", "150000000"}, {"state", "filled"}});
  fx.put("orders", {{"session_id", "2"}, {"cl_ord_id", "c2"}, {"symbol", "ETHUSDT"},
                    {"updated_ns", n(kS2 + 5 * kSec)}, {"day", "2024-03-01"}});
  fx.put("orders", {{"session_id", "5"}, {"cl_ord_id", "c3"}, {"symbol", "BTCUSDT"},
                    {"updated_ns", n(kS5 + 5 * kSec)}, {"day", "2024-03-02"}});
  // Quantities are passed in whole units and scaled here, while funding is passed raw. Times are
  // counted from kS1 for each session, so rows of sessions 1 and 2 with the same seq carry equal
  // timestamps.
  auto position = [&](int64_t session, int64_t seq, int64_t instrument, const char* symbol,
                      int64_t qty, int64_t funding) {
    test::Cells c = {{"session_id", n(session)}, {"seq", n(seq)},
                     {"ts_ns", n(kS1 + seq * kSec)}, {"instrument_id", n(instrument)},
                     {"symbol", symbol}, {"qty_raw", n(qty * 100000000)}};
    if (v4) c.push_back({"funding_raw", n(funding)});
    fx.put("positions", c);
  };
  // Instrument 0 has two rows in this session, at seq 4 and seq 6. The latest position must be the
  // second, with quantity 2 and funding 0.01, not the first with quantity 1.
  position(1, 4, 0, "BTCUSDT", 1, 0);
  position(1, 5, 1, "ETHUSDT", 3, 0);
  position(1, 6, 0, "BTCUSDT", 2, 1000000);
  position(2, 4, 0, "BTCUSDT", 4, 0);
  position(2, 5, 1, "ETHUSDT", 5, 0);
  // The pnl_daily table starts at schema 2; PnlByDaySumsOverSessions relies on its absence at
  // schema 1.
  if (v >= 2) {
    auto pnl = [&](int64_t session, const char* realized, const char* fees, int64_t funding) {
      test::Cells c = {{"session_id", n(session)}, {"day", "2024-03-01"},
                       {"symbol", "BTCUSDT"},      {"settlement_ccy", "USDT"},
                       {"realized_raw", realized}, {"fees_raw", fees},
                       {"fills", "1"}};
      if (v4) c.push_back({"funding_raw", n(funding)});
      fx.put("pnl_daily", c);
    };
    pnl(1, "100000000", "10000000", 3000000);
    pnl(2, "50000000", "5000000", 4000000);
    pnl(3, "700000000", "0", 0);
  }
  if (v4) {
    // Both sessions record the same payment with the same id, time and amount, which makes F1 a
    // duplicate for duplicate_executions.
    for (const char* s : {"1", "2"}) {
      fx.put("funding", {{"session_id", s}, {"seq", "10"}, {"ts_ns", n(kS2 + kHour)},
                         {"day", "2024-03-01"}, {"symbol", "BTCUSDT"}, {"funding_id", "F1"},
                         {"amount_raw", "5000000"}, {"asset", "USDT"}});
    }
  }
  if (v >= 9) {
    // The day is derived from the timestamp so that the two cannot disagree. Tokens is given as
    // NULL on purpose, since leaving the column out could store 0 instead.
    auto reject = [&](const char* session, const char* seq, int64_t ts, const char* symbol,
                      const char* reason, const char* count) {
      fx.put("rejects", {{"session_id", session}, {"seq", seq}, {"ts_ns", n(ts)},
                         {"day", Fixture::utc_day_of(ts)}, {"account", "binance"},
                         {"symbol", symbol}, {"side", "Buy"}, {"reason", reason},
                         {"source", "engine"}, {"count", count}, {"price_raw", "150000000"},
                         {"orders_10s_used", "3"}, {"orders_10s_admits", "10"},
                         {"tokens", std::nullopt}});
    };
    // These two rows differ only in seq, time and count, so the summary joins them. Their counts
    // add up to 5, whereas counting rows would give 2.
    reject("1", "20", kS1 + kSec, "BTCUSDT", "risk", "1");
    reject("1", "21", kS1 + 50 * kSec, "BTCUSDT", "risk", "4");
    reject("2", "20", kS2, "BTCUSDT", "rate", "2");
    reject("3", "20", kS3, "ETHUSDT", "risk", "1");
  }
}

// GoogleTest makes a new object for each test, so the directory and the counter are not shared.
// Readers are locals of the test bodies and are gone before the directory is destroyed.
class Reports : public testing::Test {
 protected:
  // A fresh store file at version; its path stays in last_path.
  std::unique_ptr<Reader> at(uint32_t version) {
    // The counter keeps names apart when one test builds the same version twice:
    // DuplicateExecutionsAcrossSchemas makes v9-1.db and later v9-8.db.
    last_path = dir.file("v" + std::to_string(version) + "-" + std::to_string(++files) + ".db");
    build_store(last_path, version);
    return test::open_reader(last_path);
  }
  // The table is returned by value, so a caller can keep it after the temporary result has gone.
  ReportTable table(const TableResult& r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value();
  }
  test::TempDir dir;
  // Each call of at() replaces this, so an expected message that contains the path must be built
  // after the call.
  std::string last_path;
  int files = 0;
};

TEST_F(Reports, ListSessionsDaysAndFunding) {
  auto r = at(9);
  struct Case {
    const char* name;
    ReportFilter f;
    Texts ids;
  };
  ReportFilter mar1;
  // Both bounds are inclusive: the same day in each selects the three sessions started on it.
  mar1.since = mar1.until = "2024-03-01";
  ReportFilter short_since = mar1;
  // The upper bound still holds, so session 4 of 29 February comes in while session 5 of 2 March
  // stays out.
  short_since.since = "2024-3-1";  // not 10 characters: no lower bound
  ReportFilter feb30;
  // 2024 is a leap year, so the 30th is one day past the month's end and session 4, on the 29th,
  // is left out.
  feb30.since = "2024-02-30";  // counts on into 2024-03-01
  ReportFilter engine;
  engine.engine = "mm1";
  // The limit counts rows after the engine filter: mm1 gives 5, 2, 1, 4, of which 5 and 2 remain.
  // Limiting first would keep 5 and 3 and lose one of them.
  engine.limit = 2;
  ReportFilter one;
  one.session_id = 3;
  const Case cases[] = {
      {"all, newest first", {}, {"5", "3", "2", "1", "4"}},
      {"one day", mar1, {"3", "2", "1"}},
      {"unreadable since", short_since, {"3", "2", "1", "4"}},
      {"day past the month's end", feb30, {"5", "3", "2", "1"}},
      {"engine and limit", engine, {"5", "2"}},
      {"one session", one, {"3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_of(table(r->list_sessions(c.f)), "session_id"), c.ids);
  }
  const ReportTable t = table(r->list_sessions({}));
  EXPECT_EQ(t.columns, (Texts{"session_id", "engine", "strategy", "started", "stopped", "dry_run",
                              "fills", "realized", "funding", "unrealized", "fees",
                              "clean_shutdown", "exit_code", "kill_reason", "records_dropped"}));
  // Session 1 (row 3) has ended and carries funding; session 2 (row 2) has neither.
  EXPECT_EQ(t.rows[3][3], "2024-03-01 01:00:00");
  EXPECT_EQ(t.rows[3][4], "2024-03-01 02:00:00");
  EXPECT_EQ(t.rows[3][7], "1");
  EXPECT_EQ(t.rows[3][8], "0.25");
  EXPECT_EQ(t.rows[2][4], "");
  EXPECT_EQ(t.rows[2][8], "");

  auto old = at(3);
  // Schema 3 has no session funding to read, so the column stays in the report with "0" in all
  // five rows. At schema 9 a missing value is empty instead.
  EXPECT_EQ(column_of(table(old->list_sessions({})), "funding"), Texts(5, "0"));
}

TEST_F(Reports, FillAndOrderListings) {
  auto r = at(9);
  const ReportTable all = table(r->list_fills({}));
  EXPECT_EQ(all.columns, (Texts{"ts", "symbol", "side", "liquidity", "price", "qty", "fee",
                                "fee_asset", "cl_ord_id", "exec_id", "position_qty",
                                "session_id"}));
  // Session 1 has three fills and the other four sessions one each; copies of an execution are all
  // listed.
  ASSERT_EQ(all.rows.size(), 7u);
  EXPECT_EQ(all.rows[1], (Texts{"2024-03-01 01:00:10", "BTCUSDT", "Buy", "maker", "1.5", "2", "0",
                                "", "c1", "E1", "0", "1"}));
  // Fills run from oldest to newest, the opposite of list_sessions.
  EXPECT_EQ(column_of(all, "session_id"), (Texts{"4", "1", "1", "1", "2", "3", "5"}));

  struct Case {
    const char* name;
    ReportFilter f;
    Texts fills;   // exec ids
    Texts orders;  // cl_ord_ids
  };
  ReportFilter sym;
  sym.symbol = "ETHUSDT";
  ReportFilter day;
  // This and the until filter below both expect E5 but reach different rows: since finds session
  // 5's fill, until finds the one session 4 received on 29 February.
  day.since = "2024-03-02";
  ReportFilter until;
  until.until = "2024-02-29";
  ReportFilter engine;
  // Session 3 is the one session of mm2; it has a fill but no order, so the two listings must
  // differ.
  engine.engine = "mm2";
  ReportFilter session;
  session.session_id = 2;
  const Case cases[] = {
      {"symbol", sym, {"E2"}, {"c2"}},
      {"since", day, {"E5"}, {"c3"}},
      {"until", until, {"E5"}, {}},
      {"engine", engine, {"E1"}, {}},
      {"session", session, {"E1"}, {"c2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_of(table(r->list_fills(c.f)), "exec_id"), c.fills);
    EXPECT_EQ(column_of(table(r->list_orders(c.f)), "cl_ord_id"), c.orders);
  }
  const ReportTable orders = table(r->list_orders({}));
  EXPECT_EQ(orders.columns, (Texts{"updated", "symbol", "cl_ord_id", "side", "type", "price",
                                   "qty", "cum_qty", "state", "reject_reason", "terminal",
                                   "updates", "session_id"}));
  EXPECT_EQ(orders.rows[0][0], "2024-03-01 01:00:05");
  EXPECT_EQ(orders.rows[0][5], "1.5");
  EXPECT_EQ(orders.rows[0][8], "filled");
}

TEST_F(Reports, PnlByDaySumsOverSessions) {
  auto r = at(9);
  const ReportTable t = table(r->pnl_by_day({}));
  EXPECT_EQ(t.columns, (Texts{"day", "symbol", "settlement_ccy", "realized", "funding", "fees",
                              "net", "gross_traded", "fills"}));
  ASSERT_EQ(t.rows.size(), 1u);
  // The sums over three sessions are realized 1 + 0.5 + 7 = 8.5, funding 0.03 + 0.04 = 0.07 and
  // fees 0.1 + 0.05 = 0.15. Net is realized less fees, 8.35; funding is shown but not added to it.
  EXPECT_EQ(t.rows[0], (Texts{"2024-03-01", "BTCUSDT", "USDT", "8.5", "0.07", "0.15", "8.35", "0",
                              "3"}));
  ReportFilter one;
  one.session_id = 1;
  EXPECT_EQ(table(r->pnl_by_day(one)).rows.at(0),
            (Texts{"2024-03-01", "BTCUSDT", "USDT", "1", "0.03", "0.1", "0.9", "0", "1"}));
  ReportFilter engine;
  engine.engine = "mm1";
  // Without the 7 of mm2 the sum is 1 + 0.5.
  EXPECT_EQ(table(r->pnl_by_day(engine)).rows.at(0)[3], "1.5");

  auto v3 = at(3);
  EXPECT_EQ(table(v3->pnl_by_day({})).rows.at(0)[4], "0");
  auto v1 = at(1);
  // A missing table comes back as an error made of the SQL text and SQLite's message, unlike
  // funding, where an old schema gives an empty table.
  const TableResult none = v1->pnl_by_day({});
  ASSERT_FALSE(none.ok());
  // An rfind from position 0 that returns 0 means the error starts with this text. Together with
  // the next check it fixes both ends of the query and leaves the columns between them free. The
  // second text also shows that an empty filter adds no WHERE clause.
  EXPECT_EQ(none.error().rfind("SELECT day, symbol, settlement_ccy, SUM(realized_raw)", 0), 0u);
  EXPECT_NE(none.error().find("FROM pnl_daily GROUP BY day, symbol, settlement_ccy ORDER BY day, "
                              "symbol: no such table: pnl_daily"),
            std::string::npos)
      << none.error();
}

TEST_F(Reports, FundingListing) {
  auto v3 = at(3);
  // Schema 3 has no funding table. The report still succeeds, with neither columns nor rows.
  const ReportTable empty = table(v3->list_funding({}));
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
  auto v4 = at(4);
  const ReportTable t = table(v4->list_funding({}));
  EXPECT_EQ(t.columns, (Texts{"ts", "symbol", "amount", "asset", "funding_id", "position_qty",
                              "position_funding", "replayed", "session_id"}));
  // Both records of F1 are listed; this report does not merge copies.
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (Texts{"2024-03-01 03:00:00", "BTCUSDT", "0.05", "USDT", "F1", "0", "0",
                              "0", "1"}));
  ReportFilter two;
  two.session_id = 2;
  EXPECT_EQ(column_of(table(v4->list_funding(two)), "session_id"), Texts{"2"});
}

TEST_F(Reports, LatestPositions) {
  auto r = at(9);
  const ReportTable t = table(r->latest_positions({}));
  EXPECT_EQ(t.columns, (Texts{"ts", "symbol", "qty", "avg_px", "realized", "funding",
                              "unrealized", "fees", "fills", "session_id"}));
  // The newer session comes first, and within a session the rows go by symbol.
  EXPECT_EQ(column_of(t, "session_id"), (Texts{"2", "2", "1", "1"}));
  EXPECT_EQ(column_of(t, "symbol"), (Texts{"BTCUSDT", "ETHUSDT", "BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(column_of(t, "qty"), (Texts{"4", "5", "2", "3"}));
  EXPECT_EQ(column_of(t, "funding"), (Texts{"0", "0", "0.01", "0"}));
  ReportFilter days;
  // Days far after the data change nothing: this report does not read since and until.
  days.since = "2030-01-01";
  days.until = "2030-01-02";
  EXPECT_EQ(table(r->latest_positions(days)).rows, t.rows);
  ReportFilter two;
  two.limit = 2;
  EXPECT_EQ(column_of(table(r->latest_positions(two)), "qty"), (Texts{"4", "5"}));
  ReportFilter sym;
  sym.symbol = "ETHUSDT";
  sym.session_id = 1;
  EXPECT_EQ(column_of(table(r->latest_positions(sym)), "qty"), Texts{"3"});
  auto v3 = at(3);
  // Four zeros, one for each latest row, because positions carry no funding before schema 4.
  EXPECT_EQ(column_of(table(v3->latest_positions({})), "funding"), Texts(4, "0"));
}

TEST_F(Reports, DuplicateExecutionsAcrossSchemas) {
  // The narrowed form (7 and later) and the scan (6 and earlier) find the same rows.
  const Texts columns = {"kind", "engine", "venue", "symbol", "id", "copies", "side", "qty", "ts",
                         "sessions"};
  // The time shown is that of the first copy, 10 seconds after session 1 started, and the last
  // cell lists the sessions that hold a copy.
  const Texts e1 = {"fill", "mm1", "binance", "BTCUSDT", "E1", "2", "Buy", "2",
                    "2024-03-01 01:00:10", "1 2"};
  const Texts f1 = {"funding", "mm1", "binance", "BTCUSDT", "F1", "2", "", "0.05",
                    "2024-03-01 03:00:00", "1 2"};
  // Session 4 comes first in the list and supplies the time, although its row was inserted after
  // session 5's.
  const Texts e5 = {"fill", "mm1", "binance", "BTCUSDT", "E5", "2", "Buy", "2",
                    "2024-02-29 01:00:10", "4 5"};
  struct Case {
    uint32_t version;
    std::vector<Texts> rows;
  };
  Texts e1_old = e1;
  // Venue names are stored from schema 3 on; below that the report shows the venue's number behind
  // a hash sign.
  e1_old[2] = "#0";
  Texts e5_old = e5;
  e5_old[2] = "#0";
  // Rows are ordered by time, so E5 of 29 February leads. F1 drops out below schema 4, where there
  // is no funding table.
  const Case cases[] = {
      {9, {e5, e1, f1}}, {7, {e5, e1, f1}}, {6, {e5, e1, f1}}, {4, {e5, e1, f1}},
      {3, {e5, e1}},     {2, {e5_old, e1_old}}, {1, {e5_old, e1_old}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = at(c.version);
    const ReportTable t = table(r->duplicate_executions({}));
    EXPECT_EQ(t.columns, columns);
    EXPECT_EQ(t.rows, c.rows);
  }
  auto r = at(9);
  ReportFilter other;
  other.engine = "mm2";  // E1 appears once under mm2: no copy there
  EXPECT_TRUE(table(r->duplicate_executions(other)).rows.empty());
  ReportFilter mine;
  mine.engine = "mm1";
  // With a limit of one, just the earliest group is left.
  mine.limit = 1;
  EXPECT_EQ(table(r->duplicate_executions(mine)).rows, (std::vector<Texts>{e5}));
  ReportFilter eth;
  // E2 is the one ETHUSDT execution and was booked once, so there is nothing to report.
  eth.symbol = "ETHUSDT";
  EXPECT_TRUE(table(r->duplicate_executions(eth)).rows.empty());
}

TEST_F(Reports, VenueFillsCopiesAndFlags) {
  auto r = at(9);
  // The second argument chooses between one row per execution (false) and one row per booked copy
  // (true).
  const ReportTable first = table(r->venue_fills({}, false));
  EXPECT_EQ(first.columns, (Texts{"received", "venue_time", "account", "symbol", "side",
                                  "liquidity", "price", "qty", "booked_qty", "fee", "fee_asset",
                                  "cl_ord_id", "exec_id", "flags", "copies", "session_id"}));
  // Copy 1 of each group: E5 (session 4), E1 (1), the synthetic fill, E2, E1 of mm2.
  EXPECT_EQ(column_of(first, "exec_id"), (Texts{"E5", "E1", "", "E2", "E1"}));
  EXPECT_EQ(column_of(first, "session_id"), (Texts{"4", "1", "1", "1", "3"}));
  EXPECT_EQ(column_of(first, "copies"), (Texts{"2", "2", "1", "1", "1"}));
  // Session 3 (the other engine) started after the venue's time of its E1.
  EXPECT_EQ(column_of(first, "flags"),
            (Texts{"repeated", "repeated", "synthetic", "late", "before_start"}));
  EXPECT_EQ(first.rows[1][1], "2024-03-01 01:00:09");
  EXPECT_EQ(first.rows[1][2], "binance");

  const ReportTable all = table(r->venue_fills({}, true));
  // Listing all copies puts a copy column where copies stood; the copies column is still present
  // and is read below.
  EXPECT_EQ(all.columns.at(14), "copy");
  EXPECT_EQ(column_of(all, "exec_id"), (Texts{"E5", "E1", "", "E2", "E1", "E1", "E5"}));
  EXPECT_EQ(column_of(all, "copy"), (Texts{"1", "1", "1", "1", "2", "1", "2"}));
  EXPECT_EQ(column_of(all, "session_id"), (Texts{"4", "1", "1", "1", "2", "3", "5"}));
  // Session 2 booked E1 after its own start, which came after the venue's time.
  EXPECT_EQ(column_of(all, "flags").at(4), "before_start repeated");

  // A session filter acts after the numbering: session 2's copy still counts session 1's.
  ReportFilter two;
  two.session_id = 2;
  const ReportTable only2 = table(r->venue_fills(two, true));
  EXPECT_EQ(column_of(only2, "copy"), Texts{"2"});
  EXPECT_EQ(column_of(only2, "copies"), Texts{"2"});
  // Session 2 holds copy 2 of E1, and without the copies just copy 1 is shown, so nothing is left
  // for it.
  EXPECT_TRUE(table(r->venue_fills(two, false)).rows.empty());
  ReportFilter limited;
  limited.limit = 3;
  EXPECT_EQ(table(r->venue_fills(limited, true)).rows.size(), 3u);

  auto old = at(2);
  const ReportTable o = table(old->venue_fills({}, true));
  // Schema 2 has neither venue names nor venue times. Without a venue time there is nothing to
  // compare with a session's start, so before_start must not appear.
  EXPECT_EQ(column_of(o, "account"), Texts(7, "#0"));
  EXPECT_EQ(column_of(o, "venue_time"), Texts(7, ""));
  for (const std::string& flags : column_of(o, "flags")) {
    EXPECT_EQ(flags.find("before_start"), std::string::npos);
  }
}

TEST_F(Reports, RejectReports) {
  auto r = at(9);
  const ReportTable summary = table(r->reject_summary({}));
  EXPECT_EQ(summary.columns, (Texts{"account", "symbol", "side", "reduces", "reason", "source",
                                    "rejects", "first", "last"}));
  ASSERT_EQ(summary.rows.size(), 3u);
  // The first two rejects join into one row: 1 + 4 = 5, with first and last taken from seconds 1
  // and 50 of session 1.
  EXPECT_EQ(summary.rows[0], (Texts{"binance", "BTCUSDT", "Buy", "0", "risk", "engine", "5",
                                    "2024-03-01 01:00:01", "2024-03-01 01:00:50"}));
  // The largest total comes first, so a limit of one below keeps the 5.
  EXPECT_EQ(column_of(summary, "rejects"), (Texts{"5", "2", "1"}));
  ReportFilter top;
  top.limit = 1;
  EXPECT_EQ(column_of(table(r->reject_summary(top)), "rejects"), Texts{"5"});
  ReportFilter eth;
  eth.symbol = "ETHUSDT";
  EXPECT_EQ(column_of(table(r->reject_summary(eth)), "rejects"), Texts{"1"});
  ReportFilter engine;
  engine.engine = "mm2";
  EXPECT_EQ(column_of(table(r->list_rejects(engine)), "session_id"), Texts{"3"});

  const ReportTable list = table(r->list_rejects({}));
  EXPECT_EQ(list.columns, (Texts{"ts", "account", "symbol", "side", "kind", "reduces", "reason",
                                 "source", "count", "price", "qty", "tokens", "token_wait_us",
                                 "paused", "orders_10s", "orders_1m", "orders_1d", "venue_code",
                                 "text", "session_id"}));
  ASSERT_EQ(list.rows.size(), 4u);
  // The NULL tokens value prints as empty, not as 0. The order counters print as used and
  // admitted, 3/10, and those the test left out print as 0/0.
  EXPECT_EQ(list.rows[0], (Texts{"2024-03-01 01:00:01", "binance", "BTCUSDT", "Buy", "", "0",
                                 "risk", "engine", "1", "1.5", "0", "", "0", "0", "3/10", "0/0",
                                 "0/0", "0", "", "1"}));

  for (uint32_t v : {8u, 2u}) {
    SCOPED_TRACE(v);
    auto old = at(v);
    // The path is read after at() has set it. Both reject reports refuse an older store with this
    // text rather than return an empty table, which would look like a store without rejects.
    const std::string refusal = last_path +
                                " predates the reject records (schema 9): its sessions recorded "
                                "none";
    EXPECT_EQ(old->list_rejects({}).error(), refusal);
    EXPECT_EQ(old->reject_summary({}).error(), refusal);
  }
}

// At schema 9 a store without rejects still gives full headers, 20 and 9 columns, so an empty
// result can be told from a refusal.
TEST_F(Reports, EmptyRejectTablesKeepTheirColumns) {
  const std::string path = dir.file("empty.db");
  Fixture(path, 9);
  auto r = test::open_reader(path);
  const ReportTable list = table(r->list_rejects({}));
  const ReportTable summary = table(r->reject_summary({}));
  EXPECT_EQ(list.columns.size(), 20u);
  EXPECT_EQ(summary.columns.size(), 9u);
  EXPECT_TRUE(list.rows.empty());
  EXPECT_TRUE(summary.rows.empty());
}

}  // namespace
}  // namespace quovix::store
