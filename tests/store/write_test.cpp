#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quovix/store/backend.hpp"
#include "quovix/core/ids.hpp"
#include "store/reader_test_support.hpp"
#include "store/store_test_support.hpp"

namespace quovix::store {
namespace {

using test::Db;
using test::kDay;
using test::kMarch1;
using test::Rows;

class WriteTest : public testing::Test {
 protected:
  void SetUp() override {
    backend = test::open_backend(path);
    SessionRow row = test::session_row();
    row.venues = {"binance", "okx"};
    ASSERT_TRUE(backend->begin_session(row).ok());
    const Instrument list[] = {test::instrument(0, "BTCUSDT", "BTC", "USDT"),
                               test::instrument(1, "BTCUSD", "BTC", "USD", true)};
    ASSERT_TRUE(backend->insert_instruments(1, list, 2).ok());
  }

  test::TempDir dir;
  std::string path = dir.file("store.db");
  std::unique_ptr<Backend> backend;
  Db db{path};
};

TEST_F(WriteTest, SessionVenueAndInstrumentRows) {
  EXPECT_EQ(db.rows("SELECT session_id, engine, strategy, started_day, version, build, "
                    "clean_shutdown, stopped_ns FROM sessions"),
            (Rows{{"1", "mm1", "grid", "2024-03-01", "0.6.0", "test build", "0", "NULL"}}));
  EXPECT_EQ(db.rows("SELECT venue_id, name, replayed_seq FROM session_venues ORDER BY venue_id"),
            (Rows{{"0", "binance", "0"}, {"1", "okx", "0"}}));
  EXPECT_EQ(db.rows("SELECT instrument_id, symbol, settlement_ccy, asset_class, inverse, "
                    "tick_raw FROM instruments ORDER BY instrument_id"),
            (Rows{{"0", "BTCUSDT", "USDT", "Perpetual", "0", "1000000"},
                  {"1", "BTCUSD", "BTC", "Perpetual", "1", "1000000"}}));
  EXPECT_EQ(db.count("session_journals"), 0);
  EXPECT_EQ(db.count("param_updates"), 0);
}

TEST_F(WriteTest, FillRowTakesEveryField) {
  FillRecord f = test::fill_record(7, "EX-1", 1, 1);
  f.flags = kFillFlagSynthetic | kFillFlagLate;
  f.venue_ns = 42;
  f.cumulative = 3;
  f.remaining = 4;
  f.fee_booked = -5;
  f.fee_reported = 6;
  f.fee_kind = 1;
  f.liquidity = 2;
  f.position = 8;
  f.avg_price = 9;
  f.realized = 10;
  f.fees = 11;
  backend->insert_fill(f);
  EXPECT_EQ(db.rows("SELECT * FROM fills"), (Rows{{"1",
                                                   "7",
                                                   std::to_string(kMarch1),
                                                   "2024-03-01",
                                                   "1",
                                                   "0",
                                                   "BTCUSD",
                                                   "qv000000001234",
                                                   "V-7",
                                                   "EX-1",
                                                   "Sell",
                                                   "Taker",
                                                   "150000000",
                                                   "200000000",
                                                   "200000000",
                                                   "3",
                                                   "4",
                                                   "-5",
                                                   "6",
                                                   "base",
                                                   "8",
                                                   "9",
                                                   "10",
                                                   "11",
                                                   "1",
                                                   "1",
                                                   "42"}}));
  EXPECT_EQ(backend->rows_written(), 1u);
}

TEST_F(WriteTest, RepeatedExecutionIsIgnoredAndEmptyOnesAlwaysStored) {
  backend->insert_fill(test::fill_record(1, "E1", 0, 0));
  backend->insert_fill(test::fill_record(2, "E1", 0, 0));  // the same execution again
  EXPECT_EQ(backend->rows_written(), 1u);
  backend->insert_fill(test::fill_record(3, "E1", 0, 1));  // other side: another execution
  backend->insert_fill(test::fill_record(4, "", 0, 0));
  backend->insert_fill(test::fill_record(5, "", 0, 0));
  EXPECT_EQ(backend->rows_written(), 4u);
  EXPECT_EQ(backend->errors(), 0u);
  EXPECT_EQ(backend->rows_lost(), 0u);
  EXPECT_EQ(db.rows("SELECT seq FROM fills ORDER BY seq"), (Rows{{"1"}, {"3"}, {"4"}, {"5"}}));
}

// An order's status estimate (synthetic, no execution id) and the real executions that
// replace it later: one row per execution, the estimate left with what no execution took
// (synthetic 2 once nothing), and the booked quantities still summing to the position.
TEST(EstimateSettlement, TheExecutionsRowTakesOverTheEstimate) {
  constexpr int64_t kUnit = 100'000'000;
  struct Step {
    uint64_t seq;
    const char* exec_id;  // empty: a status estimate of qty
    uint64_t order;
    uint32_t instrument;
    int64_t qty;
    int64_t booked;
    int64_t settles;  // the estimate the engine says this execution replaces
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Rows want;  // seq, synthetic, booked_qty_raw
  };
  const Case cases[] = {
      {"one execution replaces the whole estimate",
       {{1, "", 0x10, 0, 2 * kUnit, 2 * kUnit, 0}, {2, "E1", 0x10, 0, 2 * kUnit, 0, 2 * kUnit}},
       {{"1", "2", "0"}, {"2", "0", "200000000"}}},
      {"two executions share it",
       {{1, "", 0x10, 0, 2 * kUnit, 2 * kUnit, 0},
        {2, "E1", 0x10, 0, kUnit * 3 / 2, 0, kUnit * 3 / 2},
        {3, "E2", 0x10, 0, kUnit / 2, 0, kUnit / 2}},
       {{"1", "2", "0"}, {"2", "0", "150000000"}, {"3", "0", "50000000"}}},
      {"half taken: the rest is still an estimate",
       {{1, "", 0x10, 0, 2 * kUnit, 2 * kUnit, 0}, {2, "E1", 0x10, 0, kUnit, 0, kUnit}},
       {{"1", "1", "100000000"}, {"2", "0", "100000000"}}},
      {"two estimates of one order, oldest first",
       {{1, "", 0x10, 0, kUnit / 2, kUnit / 2, 0},
        {2, "", 0x10, 0, kUnit, kUnit, 0},
        {3, "E1", 0x10, 0, kUnit, 0, kUnit}},
       {{"1", "2", "0"}, {"2", "1", "50000000"}, {"3", "0", "100000000"}}},
      {"an execution larger than the estimate books its rest as well",
       {{1, "", 0x10, 0, kUnit, kUnit, 0}, {2, "E1", 0x10, 0, 3 * kUnit, 2 * kUnit, kUnit}},
       {{"1", "2", "0"}, {"2", "0", "300000000"}}},
      {"a repeated execution takes nothing twice",
       {{1, "", 0x10, 0, 2 * kUnit, 2 * kUnit, 0},
        {2, "E1", 0x10, 0, kUnit, 0, kUnit},
        {3, "E1", 0x10, 0, kUnit, 0, kUnit}},
       {{"1", "1", "100000000"}, {"2", "0", "100000000"}}},
      {"another order's or instrument's estimate stays",
       {{1, "", 0x11, 0, kUnit, kUnit, 0},
        {2, "", 0x10, 1, kUnit, kUnit, 0},
        {3, "E1", 0x10, 0, kUnit, 0, kUnit}},
       {{"1", "1", "100000000"}, {"2", "1", "100000000"}, {"3", "0", "0"}}},
      {"an estimate the store never got: nothing to take",
       {{1, "E1", 0x10, 0, kUnit, 0, kUnit}},
       {{"1", "0", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("store.db");
    auto backend = test::open_backend(path);
    ASSERT_TRUE(backend->begin_session(test::session_row()).ok());
    const Instrument list[] = {test::instrument(0, "BTCUSDT", "BTC", "USDT"),
                               test::instrument(1, "ETHUSDT", "ETH", "USDT")};
    ASSERT_TRUE(backend->insert_instruments(1, list, 2).ok());
    backend->begin();
    for (const Step& st : c.steps) {
      FillRecord r = test::fill_record(st.seq, st.exec_id, st.instrument, 1);
      r.client_order_id = st.order;
      r.qty = st.qty;
      r.qty_booked = st.booked;
      r.estimate_settled = st.settles;
      if (st.exec_id[0] == '\0') r.flags = kFillFlagSynthetic;
      backend->insert_fill(r);
    }
    backend->commit();
    EXPECT_EQ(backend->errors(), 0u) << backend->last_error();
    Db db(path, true);
    EXPECT_EQ(db.rows("SELECT seq, synthetic, booked_qty_raw FROM fills ORDER BY seq"), c.want);
  }
}

// What the readers make of a superseded estimate: no fill of its own in the listings, a
// marked line in the order's history.
TEST(EstimateSettlement, ReadersSkipASupersededEstimate) {
  test::TempDir dir;
  const std::string path = dir.file("store.db");
  {
    auto backend = test::open_backend(path);
    ASSERT_TRUE(backend->begin_session(test::session_row()).ok());
    const Instrument list[] = {test::instrument(0, "BTCUSDT", "BTC", "USDT")};
    ASSERT_TRUE(backend->insert_instruments(1, list, 1).ok());
    backend->begin();
    FillRecord estimate = test::fill_record(1, "", 0, 1);
    estimate.flags = kFillFlagSynthetic;
    backend->insert_fill(estimate);
    FillRecord real = test::fill_record(2, "E1", 0, 1);
    real.qty_booked = 0;
    real.estimate_settled = real.qty;
    backend->insert_fill(real);
    backend->commit();
  }
  auto r = test::open_reader(path);
  const TableResult fills = r->list_fills({});
  ASSERT_TRUE(fills.ok()) << fills.error();
  EXPECT_EQ(test::column_of(fills.value(), "exec_id"), (std::vector<std::string>{"E1"}));
  const TableResult venue = r->venue_fills({}, true);
  ASSERT_TRUE(venue.ok()) << venue.error();
  EXPECT_EQ(test::column_of(venue.value(), "exec_id"), (std::vector<std::string>{"E1"}));
  EXPECT_EQ(test::column_of(venue.value(), "booked_qty"), (std::vector<std::string>{"2"}));
  ReportFilter order;
  order.order = format_client_order_id(ClientOrderId{0x1234}).view();
  const TableResult history = r->order_history(order);
  ASSERT_TRUE(history.ok()) << history.error();
  EXPECT_EQ(test::column_of(history.value(), "event"),
            (std::vector<std::string>{"fill (synthetic, superseded)", "fill"}));
}

TEST_F(WriteTest, OrderWrittenTwiceKeepsItsFirstFields) {
  OrderRecord first = test::order_record(1, 0xabc, 1, kMarch1);
  backend->upsert_order(first);
  OrderRecord second = test::order_record(2, 0xabc, 2, kMarch1 + kDay);
  second.slot.tag = 99;
  second.slot.filled = 50;
  second.slot.send_ns = 123;
  second.slot.flags = 4;
  backend->upsert_order(second);
  EXPECT_EQ(db.rows("SELECT cl_ord_id, symbol, venue_order_id, side, type, tif, cum_qty_raw, "
                    "state, reject_reason, terminal, user_tag, flags, created_ns, updated_ns, "
                    "day, updates FROM orders"),
            (Rows{{"qv000000000abc", "BTCUSDT", "V1", "Buy", "Limit", "GTC", "50",
                   "PartiallyFilled", "", "0", "7", "0", std::to_string(kMarch1),
                   std::to_string(kMarch1 + kDay), "2024-03-01", "2"}}));
  EXPECT_EQ(db.count("open_orders"), 1);
}

TEST_F(WriteTest, OrderForms) {
  OrderRecord rejected = test::order_record(1, 1, 7);
  rejected.slot.reject_reason = static_cast<uint8_t>(RejectReason::MaxPosition);
  backend->upsert_order(rejected);

  backend->upsert_order(test::order_record(2, 2, 1));
  OrderRecord replaced = test::order_record(3, 2, 1, kMarch1 + 5);
  replaced.replaced = 1;
  backend->upsert_order(replaced);

  backend->upsert_order(test::order_record(4, 3, 1));
  OrderRecord ended = test::order_record(5, 3, 6, kMarch1 + 9);
  ended.flags = kOrderRecordRetiredFill;
  ended.slot.filled = 77;
  backend->upsert_order(ended);

  // An end for an order without a row changes nothing and still counts.
  OrderRecord unknown = test::order_record(6, 4, 5);
  unknown.flags = kOrderRecordRetiredFill;
  backend->upsert_order(unknown);

  // A closed record (flags 8) is a full row.
  OrderRecord closed = test::order_record(7, 5, 5);
  closed.flags = kOrderRecordClosed;
  backend->upsert_order(closed);

  EXPECT_EQ(
      db.rows("SELECT cl_ord_id, state, reject_reason, terminal, cum_qty_raw, updated_ns, "
              "updates FROM orders ORDER BY cl_ord_id"),
      (Rows{{"qv000000000001", "Rejected", "MaxPosition", "1", "0", std::to_string(kMarch1), "1"},
            {"qv000000000002", "Replaced", "", "1", "0", std::to_string(kMarch1 + 5), "2"},
            {"qv000000000003", "Canceled", "", "1", "77", std::to_string(kMarch1 + 9), "2"},
            {"qv000000000005", "Filled", "", "1", "0", std::to_string(kMarch1), "1"}}));
  EXPECT_EQ(backend->rows_written(), 7u);
  EXPECT_EQ(backend->errors(), 0u);
}

TEST_F(WriteTest, PositionsKeepDailyPnlAsTheDaysChanges) {
  backend->insert_position(test::position_record(1, 0, 100, 10, 2, kMarch1 + 1));
  backend->insert_position(test::position_record(2, 0, 130, 12, 3, kMarch1 + 2));
  backend->insert_position(test::position_record(3, 0, 150, 15, 5, kMarch1 + kDay));
  PositionRecord funded = test::position_record(4, 1, 7, 1, 1, kMarch1 + kDay);
  funded.funding = 3;
  backend->insert_position(funded);
  EXPECT_EQ(db.rows("SELECT day, instrument_id, symbol, settlement_ccy, realized_raw, fees_raw, "
                    "fills, gross_traded_raw, funding_raw, last_ns FROM pnl_daily ORDER BY "
                    "instrument_id, day"),
            (Rows{{"2024-03-01", "0", "BTCUSDT", "USDT", "130", "12", "3", "300000000", "0",
                   std::to_string(kMarch1 + 2)},
                  {"2024-03-02", "0", "BTCUSDT", "USDT", "20", "3", "2", "200000000", "0",
                   std::to_string(kMarch1 + kDay)},
                  {"2024-03-02", "1", "BTCUSD", "BTC", "7", "1", "1", "100000000", "3",
                   std::to_string(kMarch1 + kDay)}}));
  EXPECT_EQ(db.value("SELECT SUM(realized_raw) FROM pnl_daily WHERE instrument_id = 0"), "150");
}

TEST_F(WriteTest, PositionOutsideTheTablesHasNoSymbolAndNoDayRow) {
  backend->insert_position(test::position_record(1, 300, 100, 10, 2));
  EXPECT_EQ(db.rows("SELECT instrument_id, symbol, realized_raw FROM positions"),
            (Rows{{"300", "", "100"}}));
  EXPECT_EQ(db.count("pnl_daily"), 0);
  EXPECT_EQ(backend->rows_written(), 1u);
}

TEST_F(WriteTest, KillEventsGlobalAndVenue) {
  auto global = test::blank_record<KillEventRecord>(RecordKind::KillEvent, 1, 1, kMarch1);
  global.reason = static_cast<uint8_t>(KillReason::MaxLoss);
  global.kill_flags = 3;
  global.realized = -5;
  backend->insert_kill_event(global);
  auto venue = test::blank_record<KillEventRecord>(RecordKind::KillEvent, 2, 1, kMarch1);
  venue.flags = kKillRecordVenueFlag;
  venue.venue = 1;
  venue.reason = 200;  // not a reason this build knows
  backend->insert_kill_event(venue);
  EXPECT_EQ(
      db.rows("SELECT seq, scope, venue_id, reason, kill_flags, realized_raw FROM "
              "kill_events ORDER BY seq"),
      (Rows{{"1", "global", "-1", "MaxLoss", "3", "-5"}, {"2", "venue", "1", "?", "0", "0"}}));
}

TEST_F(WriteTest, RejectFields) {
  auto r = test::blank_record<RejectRecord>(RecordKind::Reject, 1, 1, kMarch1);
  r.account = 1;
  r.instrument = 0;
  r.reason = static_cast<uint8_t>(RejectReason::RateLimit);
  r.source = 3;
  r.side = 1;
  r.flags = kRejectReplace | kRejectReduceOnly;
  r.repeat = 0;
  r.client_id = 0;
  r.tokens = std::numeric_limits<int64_t>::max();
  r.ns_to_token = 1999;
  for (int i = 0; i < 8; ++i) r.windows[i] = 10 + i;
  r.venue_code = -1013;
  r.budget_known = 1;
  test::set_text(r.text, r.text_len, "too many");
  backend->insert_reject(r);

  auto other = test::blank_record<RejectRecord>(RecordKind::Reject, 2, 1, kMarch1);
  other.account = 5;  // no such venue in the session
  other.instrument = 300;
  other.repeat = 4;
  other.client_id = 0x10;
  other.tokens = 3;
  other.source = 9;
  other.flags = kRejectWouldReduce;
  backend->insert_reject(other);

  EXPECT_EQ(db.rows("SELECT * FROM rejects ORDER BY seq"),
            (Rows{{"1",
                   "1",
                   std::to_string(kMarch1),
                   "2024-03-01",
                   "okx",
                   "1",
                   "0",
                   "BTCUSDT",
                   "Sell",
                   "replace",
                   "0",
                   "1",
                   "RateLimit",
                   "account_orders_10s",
                   "1",
                   "0",
                   "0",
                   "",
                   "-1013",
                   "too many",
                   "1",
                   "0",
                   "NULL",
                   "1",
                   "10",
                   "11",
                   "12",
                   "13",
                   "14",
                   "15",
                   "16",
                   "17"},
                  {"1",          "2",  std::to_string(kMarch1),
                   "2024-03-01", "#5", "5",
                   "300",        "",   "Buy",
                   "new",        "1",  "0",
                   "None",       "?",  "5",
                   "0",          "0",  "qv000000000010",
                   "0",          "",   "0",
                   "0",          "3",  "0",
                   "0",          "0",  "0",
                   "0",          "0",  "0",
                   "0",          "0"}}));
  EXPECT_EQ(db.rows("SELECT account, rejects FROM reject_summary ORDER BY account"),
            (Rows{{"#5", "5"}, {"okx", "1"}}));
}

TEST_F(WriteTest, FundingAndReplayedVenue) {
  auto f = test::blank_record<FundingRecord>(RecordKind::Funding, 3, 1, kMarch1);
  f.instrument = 1;
  f.venue = 1;
  f.flags = kFundingFlagReplayed;
  f.venue_ns = 55;
  f.amount = -20;
  f.position = 1;
  f.realized = 2;
  f.funding = 3;
  test::set_text(f.funding_id, f.funding_id_len, "F1");
  test::set_text(f.asset, f.asset_len, "USDT");
  backend->insert_funding(f);
  f.sequence = 4;
  backend->insert_funding(f);  // the same payment again
  EXPECT_EQ(db.rows("SELECT * FROM funding"),
            (Rows{{"1", "3", std::to_string(kMarch1), "2024-03-01", "55", "1", "1", "BTCUSD", "F1",
                   "USDT", "-20", "1", "2", "3", "1"}}));

  auto v = test::blank_record<VenueReplayedRecord>(RecordKind::VenueReplayed, 9, 1, kMarch1);
  v.venue = 1;
  backend->mark_venue_replayed(v);
  EXPECT_EQ(db.rows("SELECT venue_id, replayed_seq FROM session_venues ORDER BY venue_id"),
            (Rows{{"0", "0"}, {"1", "9"}}));
  EXPECT_EQ(backend->rows_written(), 2u);
}

TEST_F(WriteTest, TextLengthsAboveTheirFieldAreClamped) {
  FillRecord f = test::fill_record(1, "E1");
  std::memset(f.execution_id, 'x', sizeof f.execution_id);
  f.execution_id_len = 255;
  f.venue_order_id_len = 200;
  backend->insert_fill(f);
  EXPECT_EQ(db.value("SELECT length(exec_id) FROM fills"), "40");
  EXPECT_EQ(db.value("SELECT length(CAST(venue_order_id AS BLOB)) FROM fills"), "40");
}

TEST_F(WriteTest, EndSessionWritesTheClosingRowAndJournalParts) {
  SessionEnd end;
  end.session_id = 1;
  end.stopped_ns = kMarch1 + 10;
  end.exit_code = 2;
  end.kill_reason = static_cast<uint8_t>(KillReason::Requested);
  end.kill_latched = 1;
  end.journal_complete = 1;
  end.journal_bytes = 4096;
  end.journal_parts = {"runs/a.qvj", "runs/a.1.qvj"};
  end.events = 10;
  end.fills = 3;
  end.records_dropped = 2;
  end.realized = -7;
  end.funding = 4;
  ASSERT_TRUE(backend->end_session(end).ok());
  EXPECT_EQ(db.rows("SELECT stopped_ns, clean_shutdown, exit_code, kill_reason, kill_latched, "
                    "journal_complete, journal_bytes, events, fills, records_dropped, "
                    "realized_raw, funding_raw, param_refreshes FROM sessions"),
            (Rows{{std::to_string(kMarch1 + 10), "1", "2", "Requested", "1", "1", "4096", "10", "3",
                   "2", "-7", "4", "0"}}));
  EXPECT_EQ(db.rows("SELECT part, path FROM session_journals ORDER BY part"),
            (Rows{{"0", "runs/a.qvj"}, {"1", "runs/a.1.qvj"}}));
}

// Venues whose owed replay did not finish by the end: the row is not clean and each
// venue row keeps its window's start as a negative replayed_seq, over the completed
// replay's sequence; a venue with nothing owed keeps its own.
TEST_F(WriteTest, EndSessionRecordsTheOwedReplayWindows) {
  auto v = test::blank_record<VenueReplayedRecord>(RecordKind::VenueReplayed, 9, 1, kMarch1);
  v.venue = 1;
  backend->mark_venue_replayed(v);
  SessionEnd end;
  end.session_id = 1;
  end.stopped_ns = kMarch1 + 10;
  end.owed_replays = {{1, 1'709'251'200'123}};
  ASSERT_TRUE(backend->end_session(end).ok());
  EXPECT_EQ(db.value("SELECT clean_shutdown FROM sessions"), "0");
  EXPECT_EQ(db.rows("SELECT venue_id, replayed_seq FROM session_venues ORDER BY venue_id"),
            (Rows{{"0", "0"}, {"1", "-1709251200123"}}));
}

TEST_F(WriteTest, ABackendDestroyedMidBatchCommitsIt) {
  backend->begin();
  for (uint64_t i = 1; i <= 100; ++i) backend->insert_fill(test::fill_record(i, ""));
  backend.reset();
  EXPECT_EQ(db.count("fills"), 100);
}

TEST_F(WriteTest, AfterCloseEverythingIsANoOp) {
  backend->close();
  backend->begin();
  backend->insert_fill(test::fill_record(1, "E1"));
  backend->upsert_order(test::order_record(2, 1, 1));
  backend->commit();
  EXPECT_TRUE(backend->end_session(SessionEnd{}).ok());
  backend->close();
  EXPECT_EQ(db.count("fills"), 0);
  EXPECT_EQ(db.count("orders"), 0);
  EXPECT_EQ(backend->errors(), 0u);
}

// ---- Parameters.

class ParamWriteTest : public WriteTest {
 protected:
  static constexpr uint32_t kAll = 0xFFFFFFFFu;

  void SetUp() override {
    backend = test::open_backend(path);
    SessionRow row = test::session_row();
    row.param_schema = {{"spread", 0}, {"skew", 1}, {"on", 2},
                        {"size", 3},   {"edge", 4}, {"wait", 5}};
    row.param_values = {
        {"spread", "5", 5, true},     {"skew", "0.25", std::bit_cast<uint64_t>(0.25), true},
        {"on", "true", 1, true},      {"size", "1.5", 150000000, true},
        {"edge", "2.5", 25000, true}, {"wait", "0.001", 1000, true}};
    row.params_complete = true;
    ASSERT_TRUE(backend->begin_session(row).ok());
    const Instrument list[] = {test::instrument(0, "BTCUSDT", "BTC", "USDT")};
    ASSERT_TRUE(backend->insert_instruments(1, list, 1).ok());
  }

  uint64_t refreshes() {
    SessionEnd end;
    end.session_id = 1;
    EXPECT_TRUE(backend->end_session(end).ok());
    return std::stoull(db.value("SELECT param_refreshes FROM sessions"));
  }
};

TEST_F(ParamWriteTest, StartingRowsAndSchema) {
  EXPECT_EQ(db.rows("SELECT field, name, type FROM param_schema ORDER BY field"),
            (Rows{{"0", "spread", "int"},
                  {"1", "skew", "double"},
                  {"2", "on", "bool"},
                  {"3", "size", "decimal"},
                  {"4", "edge", "bps"},
                  {"5", "wait", "ms"}}));
  EXPECT_EQ(db.rows("SELECT seq, instrument_id, symbol, origin, source, fields, changed, "
                    "complete FROM param_updates"),
            (Rows{{"0", "NULL", "NULL", "initial", "", "6", "6", "1"}}));
  EXPECT_EQ(db.rows("SELECT name, value, raw, changed FROM param_values WHERE name = 'size'"),
            (Rows{{"size", "1.5", "150000000", "1"}}));
}

TEST_F(ParamWriteTest, StrategyRepeatOfStoredValuesIsARefresh) {
  backend->insert_param_update(test::param_record(1, kAll, 0, {{0, 5}, {3, 150000000}}));
  EXPECT_EQ(db.count("param_updates"), 1);
  // For one instrument the global value stands in.
  backend->insert_param_update(test::param_record(2, 0, 0, {{0, 5}}));
  EXPECT_EQ(db.count("param_updates"), 1);
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(ParamWriteTest, ControlUpdateWritesEveryValueEvenUnchanged) {
  auto r =
      test::param_record(1, kAll, kParamOriginControl, {{0, 5}, {1, std::bit_cast<uint64_t>(0.5)}});
  std::memcpy(r.source, "manual", 6);
  r.publish_seq = 17;
  backend->insert_param_update(r);
  EXPECT_EQ(db.rows("SELECT seq, origin, source, publish_seq, fields, changed, complete FROM "
                    "param_updates WHERE seq = 1"),
            (Rows{{"1", "control", "manual", "17", "2", "1", "0"}}));
  EXPECT_EQ(db.rows("SELECT name, value, changed FROM param_values WHERE seq = 1 ORDER BY name"),
            (Rows{{"skew", "0.5", "1"}, {"spread", "5", "0"}}));
}

TEST_F(ParamWriteTest, ValueTextsByType) {
  backend->insert_param_update(test::param_record(1, 0, 0,
                                                  {{0, static_cast<uint64_t>(-12)},
                                                   {1, std::bit_cast<uint64_t>(1e-5)},
                                                   {2, 0},
                                                   {3, static_cast<uint64_t>(-150000000)},
                                                   {4, 12345},
                                                   {5, 1500000},
                                                   {9, 3}}));
  EXPECT_EQ(
      db.rows("SELECT name, value, raw FROM param_values WHERE seq = 1 ORDER BY rowid"),
      (Rows{{"spread", "-12", "-12"},
            {"skew", "1e-05", std::to_string(static_cast<int64_t>(std::bit_cast<uint64_t>(1e-5)))},
            {"on", "false", "0"},
            {"size", "-1.5", "-150000000"},
            {"edge", "1.2345", "12345"},
            {"wait", "1.5", "1500000"},
            {"#9", "3", "3"}}));
  EXPECT_EQ(db.rows("SELECT instrument_id, symbol, origin, fields, changed FROM param_updates "
                    "WHERE seq = 1"),
            (Rows{{"0", "BTCUSDT", "strategy", "7", "7"}}));
}

TEST_F(ParamWriteTest, UpdateForEveryInstrumentReplacesPerInstrumentValues) {
  backend->insert_param_update(test::param_record(1, 0, 0, {{0, 9}}));     // instrument 0: 9
  backend->insert_param_update(test::param_record(2, kAll, 0, {{0, 7}}));  // everyone: 7
  // Instrument 0 now compares against 7, not its own 9.
  backend->insert_param_update(test::param_record(3, 0, 0, {{0, 7}}));
  EXPECT_EQ(db.rows("SELECT seq FROM param_updates ORDER BY seq"), (Rows{{"0"}, {"1"}, {"2"}}));
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(ParamWriteTest, OnlyTheFirst32FieldsCount) {
  auto r = test::param_record(1, kAll, kParamOriginControl, {});
  r.count = 40;
  for (uint16_t i = 0; i < kMaxParamUpdateFields; ++i) {
    r.fields[i] = i;
    r.values[i] = 100 + i;
  }
  backend->insert_param_update(r);
  EXPECT_EQ(db.value("SELECT fields FROM param_updates WHERE seq = 1"), "32");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM param_values WHERE seq = 1"), "32");
}

TEST(SessionStartParams, ConfiguredTextsHaveNoRawValue) {
  test::TempDir dir;
  const std::string path = dir.file("store.db");
  auto backend = test::open_backend(path);
  SessionRow row = test::session_row();
  row.journal_path = "runs/j.qvj";
  row.param_values = {{"spread", "5", 0, false}};
  ASSERT_TRUE(backend->begin_session(row).ok());
  Db db(path);
  EXPECT_EQ(db.rows("SELECT name, value, raw, changed FROM param_values"),
            (Rows{{"spread", "5", "NULL", "1"}}));
  EXPECT_EQ(db.value("SELECT complete FROM param_updates"), "0");
  EXPECT_EQ(db.rows("SELECT part, path FROM session_journals"), (Rows{{"0", "runs/j.qvj"}}));
  // No schema entry: an update of that field names it by number.
  backend->insert_param_update(test::param_record(1, 0xFFFFFFFFu, 1, {{0, 5}}));
  EXPECT_EQ(db.value("SELECT name FROM param_values WHERE seq = 1"), "#0");
}

}  // namespace
}  // namespace quovix::store
