// The venue's reconcile rounds over captured REST: the orders-pending pages (targets by
// the venue's instrument kinds, the cursor of a full page, 40 pages at most), their rows
// as the driver's open orders, the positions request that follows, the balance rounds of
// every account level, and the replies that fail a round or arrive after it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "support/fake_http_server.hpp"
#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::expect_order_row;
using ::quovix::test::RigOrderRow;
using test::kOrdSpot;
using test::kOrdSwap;
using test::OkxOrderRig;
using test::RigOrderEvent;

constexpr std::string_view kRecPending = "/api/v5/trade/orders-pending";
constexpr std::string_view kRecPositions = "/api/v5/account/positions";
constexpr std::string_view kRecBalance = "/api/v5/account/balance";

void rec_set(char (&dst)[8], uint8_t& len, const char* text) {
  len = static_cast<uint8_t>(std::strlen(text));
  std::memcpy(dst, text, len);
}

std::string rec_row(const std::string& ord_id, const char* inst = "BTC-USDT-SWAP",
                    const char* cl_ord_id = "", const char* side = "buy",
                    const char* state = "live", const char* px = "50000.5", const char* sz = "2",
                    const char* filled = "0.5") {
  return std::string(R"({"instId":")") + inst + R"(","ordId":")" + ord_id + R"(","clOrdId":")" +
         cl_ord_id + R"(","side":")" + side + R"(","state":")" + state + R"(","px":")" + px +
         R"(","sz":")" + sz + R"(","accFillSz":")" + filled + R"("})";
}

std::string rec_page(int rows, int first = 1, const char* inst = "BTC-USDT-SWAP") {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (int i = 0; i < rows; ++i) {
    if (i != 0) body += ',';
    body += rec_row(std::to_string(first + i), inst);
  }
  return body + "]}";
}

std::string rec_data(const std::string& rows) {
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

ReconcileRecord rec_record(const RigOrderEvent& e) {
  ReconcileRecord r;
  std::memcpy(&r, e.bytes.data(), sizeof r);
  return r;
}

class OkxReconcile : public OkxOrderRig {
 protected:
  void SetUp() override {
    OkxOrderRig::SetUp();
    ready();
  }

  // What connect would have done: the venue connected, the driver on, the assets known.
  void ready() {
    rec_set(table->instruments[0].base, table->instruments[0].base_len, "BTC");
    rec_set(table->instruments[0].quote, table->instruments[0].quote_len, "USDT");
    rec_set(table->instruments[1].base, table->instruments[1].base_len, "ETH");
    rec_set(table->instruments[1].quote, table->instruments[1].quote_len, "USDT");
    venue->reconcile_driver().collect_assets(*table, 0);
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
  }

  // The venue trades one kind only: the other instrument goes to another venue.
  void only(bool swaps) {
    table->instruments[swaps ? kOrdSpot : kOrdSwap].venue = 9;
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    const uint32_t own = swaps ? kOrdSwap : kOrdSpot;
    venue->subscribe(&own, 1);  // attach starts the subscriptions afresh
  }

  std::vector<std::string> targets(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const test::RigRest& r : rest) {
      if (r.target.compare(0, prefix.size(), prefix) == 0) out.push_back(r.target);
    }
    return out;
  }

  void start_round() { venue->reconcile_driver().request(kReconcileOrdinary); }

  std::vector<ReconcileRecord> published() {
    std::vector<ReconcileRecord> out;
    for (const RigOrderEvent& e : events()) {
      if (e.type == 15) out.push_back(rec_record(e));
    }
    return out;
  }
};

TEST_F(OkxReconcile, TheFirstPageAsksForTheVenuesInstrumentKinds) {
  struct Case {
    const char* what;
    int kinds;  // 0 both, 1 swaps only, 2 spot only
    const char* target;
  } const cases[] = {
      {"swaps and spot", 0, "/api/v5/trade/orders-pending?limit=100"},
      {"swaps only", 1, "/api/v5/trade/orders-pending?instType=SWAP&limit=100"},
      {"spot only", 2, "/api/v5/trade/orders-pending?instType=SPOT&limit=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    if (c.kinds != 0) only(c.kinds == 1);
    start_round();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].method, "GET");
    EXPECT_EQ(rest[0].target, c.target);
    EXPECT_EQ(rest[0].body, "");
    EXPECT_TRUE(venue->reconcile_driver().in_flight());
  }
}

TEST_F(OkxReconcile, TheRequestIsSignedOverItsTarget) {
  start_round();
  ASSERT_EQ(rest.size(), 1u);
  const std::string& h = rest[0].headers;
  EXPECT_EQ(test::rig_header(h, "OK-ACCESS-KEY"), "k");
  EXPECT_EQ(test::rig_header(h, "OK-ACCESS-PASSPHRASE"), "p");
  EXPECT_EQ(test::rig_header(h, "OK-ACCESS-TIMESTAMP"), "2023-11-14T22:13:18.500Z");
  // python3: base64(hmac.new(b"s", ts + "GET" + target, sha256).digest())
  EXPECT_EQ(test::rig_header(h, "OK-ACCESS-SIGN"), "J4agGJzceBBBC4co9oI71I01DpCEGZRzJK7Ovm16rB8=");
  EXPECT_EQ(test::rig_header(h, "x-simulated-trading"), "1");
}

TEST_F(OkxReconcile, AFullPageAsksForTheNextAfterItsLastOrder) {
  struct Case {
    int rows;
    const char* next;  // the request that follows the first page
  } const cases[] = {
      {99, "/api/v5/account/positions?instType=SWAP"},
      {100, "/api/v5/trade/orders-pending?limit=100&after=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    make(test::rig_order_config());
    ready();
    start_round();
    ASSERT_TRUE(answer(kRecPending, 200, rec_page(c.rows)));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1].target, c.next);
    EXPECT_TRUE(venue->reconcile_driver().in_flight());
  }
}

TEST_F(OkxReconcile, FortyFullPagesFailTheRound) {
  start_round();
  for (int page = 0; page < 40; ++page) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(answer(kRecPending, 200, rec_page(100, page * 100 + 1)));
  }
  const std::vector<std::string> pages = targets(kRecPending);
  ASSERT_EQ(pages.size(), 40u);  // no 41st page is asked for
  EXPECT_EQ(pages[39], "/api/v5/trade/orders-pending?limit=100&after=3900");
  EXPECT_TRUE(targets(kRecPositions).empty());
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
  EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
  EXPECT_EQ(count_of(log(), "okx1: more than 40 pages of open orders"), 1u);
}

TEST_F(OkxReconcile, TheRowsOfTheVenuesInstrumentsBecomeTheRoundsOpenOrders) {
  only(false);  // spot only: the last page closes the round without a positions request
  venue->order_table().index(0x2b, 0x2c);  // an amended order: the engine's id is the newest
  start_round();
  const std::string rows = rec_row("501", "ETH-USDT", "qv00000000002a", "sell", "partially_filled",
                                   "2000.25", "1.5", "0.25") +
                           "," + rec_row("502", "eth-usdt", "qv00000000002b") + "," +
                           rec_row("503", "ETH-USDT", "QV00000000002A") + "," +
                           rec_row("504", "SOL-USDT") + "," +
                           rec_row("505", "ETH-USDT", "qv000000000000", "buy", "live", "", "3", "");
  ASSERT_TRUE(answer(kRecPending, 200, rec_data(rows)));
  EXPECT_TRUE(targets(kRecPositions).empty());
  const std::vector<ReconcileRecord> block = published();
  ASSERT_EQ(block.size(), 6u) << log();  // begin, four orders, end
  const RigOrderRow want[] = {
      {kOrdSpot, "501", 0x2a, 1, 2, 200'025'000'000, 150'000'000, 25'000'000},
      {kOrdSpot, "502", 0x2c, 0, 1, 5'000'050'000'000, 200'000'000, 50'000'000},
      {kOrdSpot, "503", 0, 0, 1, 5'000'050'000'000, 200'000'000, 50'000'000},  // not one of ours
      {kOrdSpot, "505", 0, 0, 1, 0, 300'000'000, 0},
  };
  EXPECT_EQ(block[0].kind, kReconcileStart);
  EXPECT_EQ(block[5].kind, kReconcileEnd);
  for (std::size_t i = 0; i < 4; ++i) expect_order_row(block[i + 1], want[i]);
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 1u);
}

TEST_F(OkxReconcile, AFailedPageFailsTheRoundAndItsCodeIsActedOn) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* line;
    bool rate_limited;
    bool clock;
  } const cases[] = {
      {"HTTP 401 unreadable", 401, "<html>no</html>",
       "okx1: orders-pending failed (status=401 err=none)", false, false},
      {"HTTP 429 with the venue's code", 429, R"({"code":"50011","msg":"Too Many Requests"})",
       "okx1: orders-pending failed (status=429 err=none)", true, false},
      {"a refused envelope", 200, R"({"code":"50102","msg":"Timestamp request expired"})",
       "okx1: orders-pending failed (orders-pending: code 50102 Timestamp request expired)", false,
       true},
      {"an entry without sz", 200,
       R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","ordId":"9"}]})",
       "okx1: orders-pending failed (orders-pending: bad sz for 9)", false, false},
      {"an empty body", 200, "", "okx1: orders-pending failed (orders-pending: invalid JSON)",
       false, false},
      {"an order-state code is not acted on", 200,
       R"({"code":"51603","msg":"Order does not exist"})",
       "okx1: orders-pending failed (orders-pending: code 51603 Order does not exist)", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    // A start-up round: a reconcile asked by the error would raise the retry's reason.
    venue->reconcile_driver().request(kReconcileStartupSweep);
    const int64_t errors = venue->status_counts().rest_errors;
    ASSERT_TRUE(answer(kRecPending, c.status, c.body));
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_EQ(venue->reconcile_driver().retry_reason(), kReconcileStartupSweep);
    EXPECT_EQ(venue->status_counts().rest_errors, errors + 1);
    EXPECT_EQ(venue->rate_limited(), c.rate_limited ? 1u : 0u);
    EXPECT_EQ(venue->clock_suspect(), c.clock);
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_TRUE(published().empty());
  }
}

TEST_F(OkxReconcile, APageOfARoundGoneByChangesNothing) {
  start_round();
  ASSERT_EQ(rest.size(), 1u);
  auto late = std::move(rest[0].reply);
  rest.clear();
  venue->reconcile_driver().on_snapshot_reply(venue->reconcile_driver().round(), false);
  const int64_t replies = venue->status_counts().rest_replies;
  const std::string body = rec_page(100);
  late(test::rig_http(200, body));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(venue->status_counts().rest_replies, replies);
}

TEST_F(OkxReconcile, APositionsReplyThatCannotBeReadFailsTheRound) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* line;
  } const cases[] = {
      {"HTTP 502", 502, "", "okx1: account/positions failed (status=502 err=none)"},
      {"pos not a decimal", 200,
       R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","posSide":"net","pos":"x"}]})",
       "okx1: account/positions failed (positions: bad pos for BTC-USDT-SWAP)"},
      {"an entry without instId", 200, R"({"code":"0","data":[{"pos":"1"}]})",
       "okx1: account/positions failed (positions: entry without instId)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    start_round();
    ASSERT_TRUE(answer(kRecPending, 200, rec_page(3)));
    ASSERT_TRUE(answer(kRecPositions, c.status, c.body));
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_TRUE(venue->position_rows().empty());
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_TRUE(published().empty());
  }
}

TEST_F(OkxReconcile, ThePositionsOfTheRoundAreBookedWithItsOrders) {
  start_round();
  ASSERT_TRUE(answer(kRecPending, 200, rec_data(rec_row("7", "BTC-USDT-SWAP", "qv000000000007"))));
  ASSERT_TRUE(answer(kRecPositions, 200,
                     R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","posSide":"net",)"
                     R"("pos":"-3","avgPx":"50100.5"}]})"));
  const std::vector<ReconcileRecord> block = published();
  bool order = false;
  bool position = false;
  for (const ReconcileRecord& r : block) {
    if (r.kind == kReconcileOpenOrder) order = r.client_order_id == 7;
    if (r.kind == kReconcilePosition && r.header.instrument == kOrdSwap) {
      position = r.position == -300'000'000 && r.entry_price == 5'010'050'000'000;
    }
  }
  EXPECT_TRUE(order);
  EXPECT_TRUE(position) << log();
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 1u);
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
}

TEST_F(OkxReconcile, NoRequestWhileTheVenueCannotAsk) {
  struct Case {
    const char* what;
    bool connected;
    bool accepts;
  } const cases[] = {{"not connected", false, true}, {"the channel refuses", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    venue->set_connected_for_test(c.connected);
    rest_accepts = c.accepts;
    EXPECT_FALSE(venue->fetch_snapshot(1));
    EXPECT_TRUE(rest.empty());
  }
}

// ---- balances ----

struct RecBalanceRow {
  std::string asset;
  int64_t free, locked, total, equity, maintenance;
  uint8_t flags;  // without the snapshot bits
  int64_t venue_ns;
};

class OkxBalances : public OkxReconcile {
 protected:
  // The account level as start-up reads it from GET /api/v5/account/config.
  void level(const char* acct_lv) {
    ::quovix::test::FakeHttpServer server;
    ::quovix::test::FakeReply reply;
    reply.body = std::string(R"({"code":"0","msg":"","data":[{"acctLv":")") + acct_lv +
                 R"(","posMode":"net_mode"}]})";
    server.on("GET", "/api/v5/account/config", reply);
    OkxVenueConfig c = test::rig_order_config();
    c.rest_url = server.url();
    make(c);
    ready();
    ASSERT_EQ(venue->check_account_config(false), "");
    ASSERT_EQ(venue->account_level(), static_cast<uint8_t>(acct_lv[0] - '0'));
    (void)log();
  }

  void start_balances() {
    rest.clear();
    venue->reconcile_driver().balance_tick();
    ASSERT_TRUE(venue->reconcile_driver().balance_in_flight());
    ASSERT_EQ(rest.size(), 1u);
    ASSERT_EQ(rest[0].target, kRecBalance);
  }

  std::vector<RecBalanceRow> rows() {
    std::vector<RecBalanceRow> out;
    for (const RigOrderEvent& e : events()) {
      if (e.type != 28) continue;
      RecBalanceRow r;
      r.asset.assign(reinterpret_cast<const char*>(e.bytes.data() + 104), e.bytes[112]);
      r.free = at<int64_t>(e.bytes.data(), 64);
      r.locked = at<int64_t>(e.bytes.data(), 72);
      r.total = at<int64_t>(e.bytes.data(), 80);
      r.equity = at<int64_t>(e.bytes.data(), 88);
      r.maintenance = at<int64_t>(e.bytes.data(), 96);
      r.flags = static_cast<uint8_t>(e.bytes[113] & ~(kBalanceRowSnapshot | kBalanceRowLast));
      r.venue_ns = at<int64_t>(e.bytes.data(), 32);
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(OkxBalances, EveryAccountLevelReadsItsOwnFigures) {
  // One detail row in USDT, one in an asset the venue does not trade, and the account's
  // figures (read from levels 3 and 4 only).
  const std::string body =
      R"({"code":"0","msg":"","data":[{"uTime":"1700000000123","totalEq":"1200",)"
      R"("adjEq":"1000","imr":"200","mmr":"50","details":[)"
      R"({"ccy":"USDT","availBal":"1.5","frozenBal":"0.5","cashBal":"3","eq":"4",)"
      R"("availEq":"2.5","mmr":"0.1"},{"ccy":"DOGE","availBal":"7","eq":"7"}]}]})";
  constexpr int64_t kE8 = 100'000'000;
  constexpr int64_t kNs = int64_t{1'700'000'000'123} * 1'000'000;
  struct Case {
    const char* acct_lv;
    std::vector<RecBalanceRow> rows;
  } const cases[] = {
      {"1", {{"USDT", 150'000'000, 50'000'000, 2 * kE8, 2 * kE8, 0, 0, kNs}}},
      {"2", {{"USDT", 250'000'000, 50'000'000, 3 * kE8, 4 * kE8, 10'000'000, 0, kNs}}},
      {"3",
       {{"USDT", 150'000'000, 50'000'000, 3 * kE8, 4 * kE8, 10'000'000, 0, kNs},
        {"USD", 800 * kE8, 200 * kE8, 1200 * kE8, 1000 * kE8, 50 * kE8, kBalanceRowAccount, kNs}}},
      {"4",
       {{"USDT", 150'000'000, 50'000'000, 3 * kE8, 4 * kE8, 10'000'000, 0, kNs},
        {"USD", 800 * kE8, 200 * kE8, 1200 * kE8, 1000 * kE8, 50 * kE8, kBalanceRowAccount, kNs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acct_lv);
    level(c.acct_lv);
    start_balances();
    ASSERT_TRUE(answer(kRecBalance, 200, body));
    const std::vector<RecBalanceRow> got = rows();
    ASSERT_EQ(got.size(), c.rows.size()) << log();
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i].asset);
      EXPECT_EQ(got[i].asset, c.rows[i].asset);
      EXPECT_EQ(got[i].free, c.rows[i].free);
      EXPECT_EQ(got[i].locked, c.rows[i].locked);
      EXPECT_EQ(got[i].total, c.rows[i].total);
      EXPECT_EQ(got[i].equity, c.rows[i].equity);
      EXPECT_EQ(got[i].maintenance, c.rows[i].maintenance);
      EXPECT_EQ(got[i].flags, c.rows[i].flags);
      EXPECT_EQ(got[i].venue_ns, c.rows[i].venue_ns);
    }
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_published(), 1u);
  }
}

TEST_F(OkxBalances, AZeroUpdateTimeTakesTheVenueClock) {
  level("2");
  start_balances();
  ASSERT_TRUE(
      answer(kRecBalance, 200,
             R"({"code":"0","data":[{"uTime":"0","details":[{"ccy":"USDT","availBal":"1"}]}]})"));
  const std::vector<RecBalanceRow> got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].venue_ns, test::kOrdWallMs * 1'000'000);
}

TEST_F(OkxBalances, AReplyThatCannotBeReadFailsTheRoundWithNoRow) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* line;
    bool clock;
    bool fatal;
  } const cases[] = {
      {"HTTP 401 unreadable", 401, "unauthorized",
       "okx1: account/balance failed (status=401 err=none)", false, false},
      {"a bad amount after a good row", 200,
       R"({"code":"0","data":[{"uTime":"1","details":[{"ccy":"USDT","availBal":"1"},)"
       R"({"ccy":"BTC","cashBal":"x"}]}]})",
       "okx1: account/balance failed (balance: bad amount for BTC)", false, false},
      {"no data", 200, R"({"code":"0","data":[]})",
       "okx1: account/balance failed (balance: empty data)", false, false},
      {"a clock code", 200, R"({"code":"50102","msg":"Timestamp request expired"})",
       "okx1: account/balance failed (balance: code 50102 Timestamp request expired)", true, false},
      {"a fatal code", 401, R"({"code":"50113","msg":"Invalid sign"})",
       "okx1: account/balance failed (status=401 err=none)", false, true},
      {"a rate limit is left to the next round", 429, R"({"code":"50011","msg":"Too Many"})",
       "okx1: account/balance failed (status=429 err=none)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    level("2");
    start_balances();
    ASSERT_TRUE(answer(kRecBalance, c.status, c.body));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
    EXPECT_EQ(venue->clock_suspect(), c.clock);
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    EXPECT_EQ(venue->rate_limited(), 0u);
    EXPECT_EQ(count_of(log(), c.line), 1u);
  }
}

TEST_F(OkxBalances, ASecondReplyOfTheRoundIsDropped) {
  level("2");
  start_balances();
  auto first = std::move(rest[0].reply);
  // The same round's reply delivered twice: the driver closed the round with the first.
  const std::string body = R"({"code":"0","data":[{"uTime":"5","details":[]}]})";
  auto second = first;
  first(test::rig_http(200, body));
  const int64_t replies = venue->status_counts().rest_replies;
  second(test::rig_http(200, body));
  EXPECT_EQ(venue->status_counts().rest_replies, replies);
  EXPECT_EQ(rows().size(), 1u);  // the empty snapshot's one row
  EXPECT_EQ(venue->reconcile_driver().balance_rounds_published(), 1u);
}

TEST_F(OkxBalances, ARefusedRequestEndsTheRoundAtOnce) {
  level("2");
  rest_accepts = false;
  venue->reconcile_driver().balance_tick();
  EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
  EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
}

}  // namespace
}  // namespace quovix::venues::okx
