// The fills and funding replays over captured REST: the page targets (recent or history
// endpoint, cursor, the exclusive begin and end), the windows the venue clock gives them,
// each fill booked once under its instrument and trade id (also against the store's
// seeded ids), the fill and funding events' fields, the pages that book nothing (a bad
// row, an HTTP error, a reply of a query gone by), the events the ring refused read again
// by the retry, and the reconcile round that waits for the fills.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/events.hpp"
#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx {
namespace {

using ::quovix::test::count_of;
using test::kOrdSpot;
using test::kOrdSwap;
using test::kOrdWallMs;
using test::OkxOrderRig;
using test::RigOrderEvent;

constexpr std::string_view kRplFills = "/api/v5/trade/fills";
constexpr std::string_view kRplBills = "/api/v5/account/bills";
constexpr int64_t kRplDayMs = 86'400'000;

void rpl_set(char (&dst)[8], uint8_t& len, const char* text) {
  len = static_cast<uint8_t>(std::strlen(text));
  std::memcpy(dst, text, len);
}

std::string rpl_fill(const std::string& trade, const char* inst = "BTC-USDT-SWAP",
                     const std::string& bill = "", const char* fee = "-0.0002",
                     const char* cl_ord_id = "qv00000000002a", int64_t ts = kOrdWallMs - 5000) {
  return std::string(R"({"instId":")") + inst + R"(","tradeId":")" + trade + R"(","ordId":"o)" +
         trade + R"(","clOrdId":")" + cl_ord_id + R"(","billId":")" +
         (bill.empty() ? "b" + trade : bill) +
         R"(","side":"buy","execType":"M","feeCcy":"USDT","fillPx":"50000.5","fillSz":"0.01",)"
         R"("fee":")" +
         fee + R"(","ts":")" + std::to_string(ts) + R"(","fillTime":")" + std::to_string(ts - 1) +
         R"("})";
}

std::string rpl_bill(const std::string& bill, const char* bal_chg = "\"-0.5\"",
                     const char* type = "8", int64_t ts = kOrdWallMs - 7000) {
  return R"({"billId":")" + bill + R"(","instId":"BTC-USDT-SWAP","ccy":"USDT","type":")" + type +
         R"(","subType":"173","balChg":)" + bal_chg + R"(,"ts":")" + std::to_string(ts) + R"("})";
}

std::string rpl_page(const std::vector<std::string>& rows) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) body += ',';
    body += rows[i];
  }
  return body + "]}";
}

std::string rpl_text(const RigOrderEvent& e, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data() + at), e.bytes[len_at]);
}

// (instrument, trade id) of each fill event, sorted: a stream books oldest first.
using RplBooked = std::vector<std::pair<uint32_t, std::string>>;
RplBooked rpl_booked(const std::vector<RigOrderEvent>& fills) {
  RplBooked out;
  for (const RigOrderEvent& e : fills) out.emplace_back(e.instrument, rpl_text(e, 113, 153));
  std::sort(out.begin(), out.end());
  return out;
}

class OkxReplay : public OkxOrderRig {
 protected:
  void SetUp() override {
    OkxOrderRig::SetUp();
    ready();
  }

  // What connect would have done: connected, the driver on, both replays armed.
  void ready() {
    rpl_set(table->instruments[0].base, table->instruments[0].base_len, "BTC");
    rpl_set(table->instruments[0].quote, table->instruments[0].quote_len, "USDT");
    rpl_set(table->instruments[1].base, table->instruments[1].base_len, "ETH");
    rpl_set(table->instruments[1].quote, table->instruments[1].quote_len, "USDT");
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
    venue->fill_replay().set_armed(true);
    venue->bill_replay().set_armed(true);
  }

  std::vector<std::string> targets(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const test::RigRest& r : rest) {
      if (r.target.compare(0, prefix.size(), prefix) == 0) out.push_back(r.target);
    }
    return out;
  }
  std::size_t open(std::string_view prefix) const {
    std::size_t n = 0;
    for (const test::RigRest& r : rest) {
      n += r.reply && r.target.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
  }

  std::vector<RigOrderEvent> of_type(int type) {
    std::vector<RigOrderEvent> out;
    for (RigOrderEvent& e : events()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

  // The reruns an owed fills replay asks at its end (a round's kick during the run),
  // answered with these swap rows and an empty spot page, as the shutdown's presses and
  // the venue's ticks send them.
  void answer_owed_runs(const std::vector<std::string>& swap_rows) {
    for (int k = 0; k < 4 && venue->fill_replay().owed(); ++k) {
      mono_ns += 1'000'000'000;
      venue->fill_replay().check_timeouts(mono_ns);
      venue->press_owed_replay();
      while (open(kRplFills) != 0) {
        (void)answer(kRplFills, 200, rpl_page(open(kRplFills) == 2 ? swap_rows
                                                                     : std::vector<std::string>{}));
      }
    }
  }

  // A run of both fill streams (swaps, spot) over these rows of the swap stream.
  void run_fills(const std::vector<std::string>& swap_rows) {
    ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kRplDayMs));
    ASSERT_TRUE(answer(kRplFills, 200, rpl_page(swap_rows)));
    ASSERT_TRUE(answer(kRplFills, 200, rpl_page({})));
  }
};

TEST_F(OkxReplay, AFillsQueryNamesItsEndpointTypeCursorAndWindow) {
  struct Case {
    uint64_t stream;
    int64_t start;
    int64_t end;
    const char* cursor;
    bool history;
    const char* target;
  } const cases[] = {
      {0, 1, 0, "", false, "/api/v5/trade/fills?instType=SWAP&limit=100"},
      {0, 1'700'000'000'000, 0, "9876", true,
       "/api/v5/trade/fills-history?instType=SWAP&after=9876&begin=1699999999999&limit=100"},
      {0, 1'700'000'000'000, 1'700'000'005'000, "", false,
       "/api/v5/trade/fills?instType=SWAP&begin=1699999999999&end=1700000005001&limit=100"},
      {1, 2, 0, "", false, "/api/v5/trade/fills?instType=SPOT&begin=1&limit=100"},
      {7, 0, 0, "", false, "/api/v5/trade/fills?instType=SWAP&limit=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    rest.clear();
    ReplayQuery q;
    q.stream = c.stream;
    q.window_start = c.start;
    q.window_end = c.end;
    q.cursor = c.cursor;
    q.archive = c.history;
    ASSERT_TRUE(venue->query_fills(q));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].method, "GET");
    EXPECT_EQ(rest[0].target, c.target);
    EXPECT_EQ(test::rig_header(rest[0].headers, "OK-ACCESS-KEY"), "k");
  }
  // A full queue is a failure of the replay; nothing was sent.
  rest.clear();
  rest_accepts = false;
  const int64_t failures = venue->status_counts().replay_failures;
  EXPECT_FALSE(venue->query_fills(ReplayQuery{}));
  EXPECT_EQ(venue->status_counts().replay_failures, failures + 1);
  EXPECT_EQ(count_of(log(), "okx1: no room to ask for the account's fills"), 1u);
}

TEST_F(OkxReplay, ABillsQueryAsksForFundingOfAllSwaps) {
  struct Case {
    int64_t start;
    int64_t end;
    const char* cursor;
    bool archive;
    const char* target;
  } const cases[] = {
      {1'700'000'000'000, 0, "", false,
       "/api/v5/account/bills?instType=SWAP&type=8&begin=1699999999999&limit=100"},
      {1'700'000'000'000, 0, "", true,
       "/api/v5/account/bills-archive?instType=SWAP&type=8&begin=1699999999999&limit=100"},
      {1, 1'700'000'005'000, "B77", false,
       "/api/v5/account/bills?instType=SWAP&type=8&after=B77&end=1700000005001&limit=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    rest.clear();
    ReplayQuery q;
    q.window_start = c.start;
    q.window_end = c.end;
    q.cursor = c.cursor;
    q.archive = c.archive;
    ASSERT_TRUE(venue->query_bills(q));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].target, c.target);
  }
  rest.clear();
  rest_accepts = false;
  const int64_t failures = venue->status_counts().replay_failures;
  EXPECT_FALSE(venue->query_bills(ReplayQuery{}));
  EXPECT_EQ(venue->status_counts().replay_failures, failures);  // funding counts no failure
  EXPECT_EQ(count_of(log(), "okx1: no room to ask for the account's funding"), 1u);
}

TEST_F(OkxReplay, TheWindowsAgeChoosesTheEndpoint) {
  struct Case {
    const char* what;
    int64_t age_ms;
    const char* fills;
    const char* bills;
    int64_t begin;  // what "&begin=" carries
  } const cases[] = {
      {"2 days", 2 * kRplDayMs, "fills?", "bills?", kOrdWallMs - 2 * kRplDayMs - 1},
      {"71 hours less 1 ms", 255'599'999, "fills?", "bills?", kOrdWallMs - 255'599'999 - 1},
      {"71 hours and 1 ms", 255'600'001, "fills-history?", "bills?", kOrdWallMs - 255'600'001 - 1},
      {"6 days", 6 * kRplDayMs, "fills-history?", "bills?", kOrdWallMs - 6 * kRplDayMs - 1},
      {"8 days", 8 * kRplDayMs, "fills-history?", "bills-archive?", kOrdWallMs - 8 * kRplDayMs - 1},
      {"100 days: from 90 days ago", 100 * kRplDayMs, "fills-history?", "bills-archive?",
       kOrdWallMs - 90 * kRplDayMs - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    ASSERT_TRUE(venue->replay_fills(kOrdWallMs - c.age_ms));
    const std::vector<std::string> fills = targets(kRplFills);
    const std::vector<std::string> bills = targets(kRplBills);
    ASSERT_EQ(fills.size(), 2u);  // one stream per instrument type
    ASSERT_EQ(bills.size(), 1u);
    const std::string begin = "&begin=" + std::to_string(c.begin) + "&limit=100";
    EXPECT_EQ(fills[0], std::string("/api/v5/trade/") + c.fills + "instType=SWAP" + begin);
    EXPECT_EQ(fills[1], std::string("/api/v5/trade/") + c.fills + "instType=SPOT" + begin);
    EXPECT_EQ(bills[0], std::string("/api/v5/account/") + c.bills + "instType=SWAP&type=8" + begin);
  }
}

TEST_F(OkxReplay, AFullPageAsksForTheNextAfterItsLastBill) {
  constexpr std::string_view kSwap = "/api/v5/trade/fills?instType=SWAP";
  constexpr std::string_view kSpot = "/api/v5/trade/fills?instType=SPOT";
  std::vector<std::string> full;
  std::vector<std::string> short_page;
  for (int i = 0; i < 100; ++i) full.push_back(rpl_fill(std::to_string(1000 + i)));
  for (int i = 0; i < 99; ++i) short_page.push_back(rpl_fill(std::to_string(2000 + i)));
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kRplDayMs));
  ASSERT_TRUE(answer(kSwap, 200, rpl_page(full)));
  std::vector<std::string> swap = targets(kSwap);
  ASSERT_EQ(swap.size(), 2u);
  EXPECT_NE(swap[1].find("instType=SWAP&after=b1099&begin="), std::string::npos) << swap[1];
  EXPECT_TRUE(of_type(9).empty());  // a stream's rows are booked when it ends
  ASSERT_TRUE(answer(kSwap, 200, rpl_page(short_page)));
  EXPECT_EQ(targets(kSwap).size(), 2u);  // 99 rows end the stream
  EXPECT_EQ(of_type(9).size(), 199u);
  ASSERT_TRUE(answer(kSpot, 200, rpl_page({})));
  EXPECT_EQ(venue->status_counts().replayed_fills, 199);
  EXPECT_FALSE(venue->fill_replay().running());
  EXPECT_TRUE(venue->fill_replay().run_complete());
}

TEST_F(OkxReplay, EachFillIsBookedOncePerInstrumentAndTradeId) {
  // A repeated row, and trade 7 on both instruments: OKX numbers trades per instrument.
  run_fills({rpl_fill("7"), rpl_fill("7", "ETH-USDT"), rpl_fill("7"), rpl_fill("8")});
  EXPECT_EQ(rpl_booked(of_type(9)), (RplBooked{{kOrdSwap, "7"}, {kOrdSwap, "8"}, {kOrdSpot, "7"}}));
}

TEST_F(OkxReplay, FillsTheStoreSeededAreNotBookedAgain) {
  // The store hands bare trade ids, then per instrument the highest id it booked (as the
  // next one) and the higher ids newer sessions booked.
  struct Case {
    const char* what;
    std::vector<std::string> seeded;
    std::vector<ResumeMark> marks;
    std::vector<BookedTrades> later;
    RplBooked booked;
  } const cases[] = {
      {"a bare trade id, no marks: every instrument", {"7"}, {}, {}, {{kOrdSwap, "8"}}},
      {"a bare trade id: only where the marks reach it",
       {"7"},
       {{kOrdSwap, 8}, {kOrdSpot, 4}},
       {},
       {{kOrdSwap, "8"}, {kOrdSpot, "7"}}},
      {"a later id booked by a newer session",
       {"7"},
       {{kOrdSwap, 6}, {kOrdSpot, 4}},
       {{kOrdSpot, {9, 7}}},
       {{kOrdSwap, "7"}, {kOrdSwap, "8"}}},
      {"an instrument without marks keeps the id",
       {"7"},
       {{kOrdSwap, 4}},
       {},
       {{kOrdSwap, "7"}, {kOrdSwap, "8"}}},
      {"keyed by its instrument, any case",
       {"eth-usdt:7"},
       {},
       {},
       {{kOrdSwap, "7"}, {kOrdSwap, "8"}}},
      {"a funding id is no fill",
       {"funding:7"},
       {},
       {},
       {{kOrdSwap, "7"}, {kOrdSwap, "8"}, {kOrdSpot, "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    // In the session's order: the ids, then the marks.
    venue->seed_replay(kOrdWallMs - kRplDayMs, c.seeded);
    if (!c.marks.empty()) venue->set_resume_marks(c.marks);
    if (!c.later.empty()) venue->set_booked_trades(c.later);
    run_fills({rpl_fill("7"), rpl_fill("7", "ETH-USDT"), rpl_fill("8")});
    EXPECT_EQ(rpl_booked(of_type(9)), c.booked);
  }
}

TEST_F(OkxReplay, AFillRowBecomesTheEnginesFill) {
  venue->order_table().index(0x2b, 0x2c);  // an amended order: the engine's id is the newest
  struct Case {
    const char* what;
    FillRecord row;
    bool booked;
    uint64_t client;
    uint8_t side;
    uint8_t liquidity;
    int64_t fee;
    uint8_t fee_asset;
  };
  const auto row = [](const char* cl_ord_id, const char* exec_type = "M", int64_t fee = -20'000,
                      const char* fee_ccy = "usdt", const char* side = "buy",
                      const char* inst = "BTC-USDT-SWAP") {
    FillRecord r;
    r.inst_id = inst;
    r.trade_id = "T1";
    r.ord_id = "O1";
    r.cl_ord_id = cl_ord_id;
    r.bill_id = "B1";
    r.side = side;
    r.exec_type = exec_type;
    r.fee_ccy = fee_ccy;
    r.fill_px = 5'000'050'000'000;
    r.fill_sz = 1'000'000;
    r.fee = fee;
    r.ts = 1'700'000'000'000;
    r.fill_time = 1'699'999'999'990;
    return r;
  };
  const Case cases[] = {
      {"one of ours", row("qv00000000002a"), true, 42, 0, 1, 20'000, 0},
      {"amended: the engine's current id", row("qv00000000002b"), true, 0x2c, 0, 1, 20'000, 0},
      {"all zeros", row("qv000000000000"), true, 0, 0, 1, 20'000, 0},
      {"an upper-case digit", row("qv00000000002A"), true, 0, 0, 1, 20'000, 0},
      {"one character short", row("qv0000000002a"), true, 0, 0, 1, 20'000, 0},
      {"another prefix", row("xy00000000002a"), true, 0, 0, 1, 20'000, 0},
      {"taker", row("", "T"), true, 0, 0, 2, 20'000, 0},
      {"no execType", row("", ""), true, 0, 0, 2, 20'000, 0},
      {"MM", row("", "MM"), true, 0, 0, 2, 20'000, 0},
      {"fee in the base asset", row("", "M", -300, "BTC"), true, 0, 0, 1, 300, 1},
      {"fee in another asset", row("", "M", -300, "OKB"), true, 0, 0, 1, 300, 2},
      {"a rebate", row("", "M", 500, "USDT"), true, 0, 0, 1, -500, 0},
      {"no fee, any asset", row("", "M", 0, "BTC"), true, 0, 0, 1, 0, 0},
      {"a fee without an asset", row("", "M", -300, ""), true, 0, 0, 1, 300, 0},
      {"sell", row("", "M", -1, "USDT", "sell"), true, 0, 1, 1, 1, 0},
      {"Sell is not sell", row("", "M", -1, "USDT", "Sell"), true, 0, 0, 1, 1, 0},
      {"the instrument in lower case", row("", "M", -1, "USDT", "buy", "btc-usdt-swap"), true, 0, 0,
       1, 1, 0},
      {"an instrument not subscribed", row("", "M", -1, "USDT", "buy", "SOL-USDT-SWAP"), false, 0,
       0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t fills = venue->status_counts().replayed_fills;
    const int64_t posted = venue->status_counts().order_events;
    EXPECT_EQ(venue->apply_fill_row(0, c.row), c.booked);
    const std::vector<RigOrderEvent> ev = events();
    EXPECT_EQ(venue->status_counts().replayed_fills, fills + (c.booked ? 1 : 0));
    EXPECT_EQ(venue->status_counts().order_events, posted + (c.booked ? 1 : 0));
    if (!c.booked) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    const RigOrderEvent& e = ev[0];
    EXPECT_EQ(e.type, 9);
    EXPECT_EQ(e.instrument, kOrdSwap);
    EXPECT_EQ(e.client, c.client);
    EXPECT_EQ(rpl_text(e, 72, 112), "O1");
    EXPECT_EQ(rpl_text(e, 113, 153), "T1");
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 32), int64_t{1'699'999'999'990} * 1'000'000);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 160), 5'000'050'000'000);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 168), 1'000'000);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 192), c.fee);
    EXPECT_EQ(e.bytes[200], c.side);
    EXPECT_EQ(e.bytes[201], c.liquidity);
    EXPECT_EQ(e.bytes[202], c.fee_asset);
    EXPECT_EQ(e.bytes[203] & 1, 1);  // replayed
  }
}

TEST_F(OkxReplay, AFailedPageBooksNothingAndItsCodeIsActedOn) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* line;
    bool rate_limited;
    bool reconcile;  // the error class asked for a reconcile round
  };
  const Case cases[] = {
      {"a bad fee", 200, rpl_page({rpl_fill("4"), rpl_fill("5", "BTC-USDT-SWAP", "", "x")}),
       "okx1: GET fills failed (fills: bad fee for trade 5); this reconciliation cannot book the "
       "fills the private stream missed",
       false, false},
      {"HTTP 429 unreadable", 429, "<html>slow down</html>",
       "okx1: GET fills failed (status=429 err=none)", false, false},
      {"HTTP 429 with the venue's code", 429, R"({"code":"50011","msg":"Too Many Requests"})",
       "okx1: GET fills failed (status=429 err=none)", true, false},
      {"an order-state code is not acted on", 200,
       R"({"code":"51603","msg":"Order does not exist"})",
       "okx1: GET fills failed (fills: code 51603 Order does not exist)", false, false},
      {"an empty body", 200, "", "okx1: GET fills failed (fills: invalid JSON)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kRplDayMs));
    const int64_t errors = venue->status_counts().rest_errors;
    const int64_t failures = venue->status_counts().replay_failures;
    ASSERT_TRUE(answer(kRplFills, c.status, c.body));
    EXPECT_EQ(venue->status_counts().rest_errors, errors + 1);
    EXPECT_EQ(venue->status_counts().replay_failures, failures + 1);
    EXPECT_EQ(venue->rate_limited(), c.rate_limited ? 1u : 0u);
    EXPECT_EQ(venue->reconcile_driver().replaying(), c.reconcile);
    EXPECT_EQ(count_of(log(), c.line), 1u);
    ASSERT_TRUE(answer(kRplFills, 200, rpl_page({})));
    EXPECT_TRUE(of_type(9).empty());
    // The run ends incomplete; the retry asks the failed window again.
    EXPECT_FALSE(venue->fill_replay().running());
    EXPECT_FALSE(venue->fill_replay().run_complete());
  }
}

TEST_F(OkxReplay, AHistoryPageNamesItsEndpointWhenItFails) {
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - 10 * kRplDayMs));
  ASSERT_TRUE(answer("/api/v5/trade/fills-history", 502, ""));
  EXPECT_EQ(count_of(log(), "okx1: GET fills-history failed (status=502 err=none)"), 1u);
}

TEST_F(OkxReplay, AReplyOfAQueryGoneByChangesNothing) {
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kRplDayMs));
  std::function<void(const net::HttpResponse&)> late;
  for (test::RigRest& r : rest) {
    if (r.target.rfind(kRplFills, 0) == 0 && !late) late = std::move(r.reply);
  }
  ASSERT_TRUE(late);
  rest.clear();
  venue->fill_replay().restart();  // a new generation, as a reconnect makes
  venue->fill_replay().set_armed(true);
  const int64_t replies = venue->status_counts().rest_replies;
  const int64_t errors = venue->status_counts().rest_errors;
  const std::string body = rpl_page({rpl_fill("1")});
  late(test::rig_http(200, body));
  const std::string bad = "<html>";
  late(test::rig_http(500, bad));
  EXPECT_EQ(venue->status_counts().rest_replies, replies);
  EXPECT_EQ(venue->status_counts().rest_errors, errors);
  EXPECT_TRUE(of_type(9).empty());
}

TEST_F(OkxReplay, AFillTheRingRefusedIsBookedByTheRetry) {
  // A ring of room for one fill event.
  std::unique_ptr<MsgRing> small = make_msg_ring(256);
  writer.ring = small.get();
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kRplDayMs));
  ASSERT_TRUE(answer(kRplFills, 200,
                     rpl_page({rpl_fill("1", "BTC-USDT-SWAP", "", "-0.1", "", kOrdWallMs - 9000),
                               rpl_fill("2")})));
  ASSERT_TRUE(answer(kRplFills, 200, rpl_page({})));
  EXPECT_EQ(venue->status_counts().replayed_fills, 1);  // the refused one counts nothing
  EXPECT_FALSE(venue->fill_replay().run_complete());
  std::vector<std::string> first;
  while (const uint8_t* p = small->front()) {
    first.emplace_back(reinterpret_cast<const char*>(p + 113), p[153]);
    small->pop();
  }
  EXPECT_EQ(first, std::vector<std::string>{"1"});
  // The retry reads the window again: trade 1 was booked, trade 2 now is.
  mono_ns += 6'000'000'000;
  venue->tick_account(mono_ns);
  ASSERT_TRUE(venue->fill_replay().running());
  ASSERT_TRUE(answer(kRplFills, 200,
                     rpl_page({rpl_fill("1", "BTC-USDT-SWAP", "", "-0.1", "", kOrdWallMs - 9000),
                               rpl_fill("2")})));
  ASSERT_TRUE(answer(kRplFills, 200, rpl_page({})));
  std::vector<std::string> second;
  while (const uint8_t* p = small->front()) {
    second.emplace_back(reinterpret_cast<const char*>(p + 113), p[153]);
    small->pop();
  }
  EXPECT_EQ(second, std::vector<std::string>{"2"});
  EXPECT_EQ(venue->status_counts().replayed_fills, 2);
  writer.ring = events_ring.get();
}

TEST_F(OkxReplay, AReconcileRoundWaitsForTheFills) {
  venue->fill_replay().rewind(kOrdWallMs - kRplDayMs);
  venue->reconcile_driver().request(kReconcileOrdinary);
  EXPECT_TRUE(venue->reconcile_driver().replaying());
  EXPECT_EQ(open(kRplFills), 2u);
  EXPECT_TRUE(targets("/api/v5/trade/orders-pending").empty());
  ASSERT_TRUE(answer(kRplFills, 200, rpl_page({rpl_fill("3")})));
  ASSERT_TRUE(answer(kRplFills, 200, rpl_page({})));
  EXPECT_FALSE(venue->reconcile_driver().replaying());
  EXPECT_TRUE(venue->reconcile_driver().in_flight());
  EXPECT_EQ(targets("/api/v5/trade/orders-pending").size(), 1u);
  EXPECT_EQ(of_type(9).size(), 1u);
}

TEST_F(OkxReplay, AStopWhileThePrivateChannelIsDownLeavesItsWindowToTheNextStart) {
  venue->seed_replay(kOrdWallMs - kRplDayMs, {});  // the start's marks
  venue->on_private_state(7);                       // Live
  answer_owed_runs({});  // the start-up round's replay
  ASSERT_FALSE(venue->fill_replay().owed());
  EXPECT_EQ(venue->owed_replay_from(), 0);

  wall_ms += 120'000;
  venue->on_private_state(10);  // lost, and not back before the stop
  EXPECT_TRUE(venue->fill_replay().owed());
  const int64_t window = venue->owed_replay_from();
  // From where the last run left off, never after the loss.
  EXPECT_GT(window, kOrdWallMs - kRplDayMs);
  EXPECT_LE(window, wall_ms);
  venue->press_owed_replay();
  ASSERT_EQ(open(kRplFills), 2u);
  ASSERT_TRUE(answer(kRplFills, 503, "busy"));
  ASSERT_TRUE(answer(kRplFills, 503, "busy"));
  EXPECT_TRUE(venue->fill_replay().owed());
  EXPECT_EQ(venue->owed_replay_from(), window);
  EXPECT_TRUE(of_type(9).empty());

  // The next start, seeded with the trade booked live before the loss.
  make(test::rig_order_config());
  ready();
  venue->seed_replay(window, {"7"});
  ASSERT_TRUE(venue->replay_fills(window));
  const std::vector<std::string> rows = {rpl_fill("9", "BTC-USDT-SWAP", "", "-0.0002",
                                                  "qv00000000002a", window + 2000),
                                         rpl_fill("8", "BTC-USDT-SWAP", "", "-0.0002",
                                                  "qv00000000002a", window + 1000),
                                         rpl_fill("7", "BTC-USDT-SWAP", "", "-0.0002",
                                                  "qv00000000002a", window + 500)};
  ASSERT_TRUE(answer(kRplFills, 200, rpl_page(rows)));
  ASSERT_TRUE(answer(kRplFills, 200, rpl_page({})));
  answer_owed_runs(rows);
  EXPECT_EQ(rpl_booked(of_type(9)), (RplBooked{{kOrdSwap, "8"}, {kOrdSwap, "9"}}));
  EXPECT_EQ(venue->owed_replay_from(), 0);
}

TEST_F(OkxReplay, NoReplayWhileTheVenueCannotAsk) {
  venue->set_connected_for_test(false);
  EXPECT_FALSE(venue->replay_fills(kOrdWallMs - kRplDayMs));
  EXPECT_TRUE(rest.empty());
  venue->set_connected_for_test(true);
  venue->fill_replay().set_armed(false);
  EXPECT_FALSE(venue->replay_fills(kOrdWallMs - kRplDayMs));
  EXPECT_EQ(targets(kRplFills).size(), 0u);
  EXPECT_EQ(targets(kRplBills).size(), 1u);  // the funding replay runs on its own
}

// ---- funding ----

TEST_F(OkxReplay, AFundingBillBecomesAFundingEvent) {
  struct Case {
    const char* what;
    const char* type;
    const char* inst;
    const char* ccy;
    bool inverse;
    std::string bill_id;
    bool posted;
    const char* asset;
    std::string id;
  };
  const std::string long_id(45, '9');
  const Case cases[] = {
      {"a payment in its currency", "8", "BTC-USDT-SWAP", "USDT", false, "B1", true, "USDT", "B1"},
      {"no currency, linear: the quote", "8", "BTC-USDT-SWAP", "", false, "B2", true, "USDT", "B2"},
      {"no currency, inverse: the base", "8", "BTC-USDT-SWAP", "", true, "B3", true, "BTC", "B3"},
      {"a 45-character bill id", "8", "BTC-USDT-SWAP", "USDT", false, long_id, true, "USDT",
       long_id.substr(0, 40)},
      {"another bill type", "2", "BTC-USDT-SWAP", "USDT", false, "B4", false, "", ""},
      {"an instrument not traded", "8", "SOL-USDT-SWAP", "USDT", false, "B5", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table->instruments[0].flags = static_cast<uint8_t>(
        c.inverse ? kInstrumentEnabled | kInstrumentInverse : kInstrumentEnabled);
    BillRecord row;
    row.bill_id = c.bill_id;
    row.inst_id = c.inst;
    row.ccy = c.ccy;
    row.type = c.type;
    row.sub_type = "173";
    row.bal_chg = -123'457;
    row.ts = 1'700'000'000'000;
    const int64_t funding = venue->status_counts().funding_events;
    EXPECT_EQ(venue->apply_bill_row(0, row), c.posted);
    const std::vector<RigOrderEvent> ev = events();
    EXPECT_EQ(venue->status_counts().funding_events, funding + (c.posted ? 1 : 0));
    if (!c.posted) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    const RigOrderEvent& e = ev[0];
    EXPECT_EQ(e.type, 27);
    EXPECT_EQ(e.instrument, kOrdSwap);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 64), -123'457);
    EXPECT_EQ(rpl_text(e, 72, 112), c.id);
    EXPECT_EQ(rpl_text(e, 113, 121), c.asset);
    EXPECT_EQ(e.bytes[122], 1);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 32), int64_t{1'700'000'000'000} * 1'000'000);
  }
}

TEST_F(OkxReplay, BillPagesBookEachPaymentOnce) {
  venue->seed_replay(kOrdWallMs - kRplDayMs, {"funding:B0"});
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kRplDayMs));
  ASSERT_TRUE(
      answer(kRplBills, 200,
             rpl_page({rpl_bill("B0"), rpl_bill("B1", "\"-0.00123456789\""),
                       rpl_bill("B1", "\"-0.00123456789\""), rpl_bill("B2", "\"1\"", "7")})));
  const std::vector<RigOrderEvent> ev = of_type(27);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(rpl_text(ev[0], 72, 112), "B1");
  // python3: (Decimal("-0.00123456789") * 10**8).quantize(Decimal(1), ROUND_HALF_UP) == -123457
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), 64), -123'457);
  EXPECT_EQ(venue->status_counts().funding_events, 1);
  EXPECT_FALSE(venue->bill_replay().running());
}

TEST_F(OkxReplay, ABadBillFailsItsPageWithoutAClass) {
  struct Case {
    const char* what;
    bool archive;  // a window older than a week
    int status;
    std::string body;
    const char* line;
  };
  const Case cases[] = {
      {"a numeric balChg", false, 200, rpl_page({rpl_bill("B1"), rpl_bill("B2", "-0.5")}),
       "okx1: GET bills failed (bills: no balChg for bill B2); funding is asked again"},
      {"an empty balChg", false, 200, rpl_page({rpl_bill("B1", "\"\"")}),
       "okx1: GET bills failed (bills: bad balChg for bill B1); funding is asked again"},
      {"a numeric ts", false, 200,
       R"({"code":"0","data":[{"billId":"B1","type":"8","balChg":"1","ts":1700000000000}]})",
       "okx1: GET bills failed (bills: bad ts for bill B1); funding is asked again"},
      {"the archive, rate limited", true, 429, R"({"code":"50011","msg":"Too Many Requests"})",
       "okx1: GET bills-archive failed (status=429 err=none); funding is asked again"},
      {"a bad row in the archive", true, 200, rpl_page({rpl_bill("B1", "\"x\"")}),
       "okx1: GET bills-archive failed (bills: bad balChg for bill B1); funding is asked again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    venue->fill_replay().set_armed(false);
    ASSERT_TRUE(!venue->replay_fills(kOrdWallMs - (c.archive ? 10 : 1) * kRplDayMs));
    const int64_t errors = venue->status_counts().rest_errors;
    ASSERT_TRUE(answer(kRplBills, c.status, c.body));
    EXPECT_EQ(venue->status_counts().rest_errors, errors + 1);
    EXPECT_EQ(venue->rate_limited(), 0u);  // funding pages do not steer the venue
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_TRUE(of_type(27).empty());
    EXPECT_FALSE(venue->bill_replay().run_complete());
  }
}

}  // namespace
}  // namespace quovix::venues::okx
