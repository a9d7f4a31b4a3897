// The venue's reconcile rounds over captured REST: the open-order pages of each contract
// (their queries, offsets, 40 full pages at most), their rows as the driver's open orders,
// the positions that end a round (the position watch, a dual-mode position), the balance
// rounds, the replies that fail a round or arrive after it, and the blocking fee query
// against a loopback server.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "support/fake_http_server.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::expect_order_row;
using ::quovix::test::RigOrderRow;
using test::GateOrderRig;
using test::kOrdBtc;
using test::kOrdE8;
using test::kOrdEth;
using test::RigOrderEvent;

constexpr std::string_view kGrcOrders = "/api/v4/futures/usdt/orders?";
constexpr std::string_view kGrcPositions = "/api/v4/futures/usdt/positions?holding=true";
constexpr std::string_view kGrcAccounts = "/api/v4/futures/usdt/accounts";
constexpr std::string_view kGrcHtml401 = "<html><body>401 Authorization Required</body></html>";

void grc_set(char (&dst)[8], uint8_t& len, const char* text) {
  len = static_cast<uint8_t>(std::strlen(text));
  std::memcpy(dst, text, len);
}

std::string grc_order(const std::string& id, const char* contract = "BTC_USDT",
                      const char* text = "web", const char* size = "\"-5\"",
                      const char* left = "\"2\"", const char* price = "\"50000.5\"") {
  return std::string(R"({"id":)") + id + R"(,"contract":")" + contract + R"(","text":")" + text +
         R"(","status":"open","size":)" + size + R"(,"left":)" + left + R"(,"price":)" + price +
         R"(,"create_time":1700000000.25})";
}

std::string grc_page(int rows, int first = 1, const char* contract = "BTC_USDT") {
  std::string body = "[";
  for (int i = 0; i < rows; ++i) {
    if (i != 0) body += ',';
    body += grc_order(std::to_string(first + i), contract);
  }
  return body + "]";
}

std::string grc_position(const char* contract, const char* size, const char* mode = "single",
                         const char* entry = "50000") {
  return std::string(R"({"contract":")") + contract + R"(","mode":")" + mode + R"(","size":)" +
         size + R"(,"entry_price":")" + entry + R"("})";
}

ReconcileRecord grc_record(const RigOrderEvent& e) {
  ReconcileRecord r;
  std::memcpy(&r, e.bytes.data(), sizeof r);
  return r;
}

class GateReconcile : public GateOrderRig {
 protected:
  void SetUp() override {
    GateOrderRig::SetUp();
    ready();
  }

  // What connect would have done: the venue connected, the driver on, USDT the asset.
  void ready() {
    grc_set(table->instruments[0].base, table->instruments[0].base_len, "BTC");
    grc_set(table->instruments[0].quote, table->instruments[0].quote_len, "USDT");
    grc_set(table->instruments[1].base, table->instruments[1].base_len, "ETH");
    grc_set(table->instruments[1].quote, table->instruments[1].quote_len, "USDT");
    // attach took the assets before the table named them, as start-up would have.
    venue->reconcile_driver().attach("gt", 0, &writer, table.get());
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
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

  void start_round() { venue->reconcile_driver().request(kReconcileOrdinary); }

  // A round whose open-order pages were all short and empty: its positions request is due.
  void to_positions() {
    start_round();
    ASSERT_TRUE(answer(kGrcOrders, 200, "[]"));
    ASSERT_TRUE(answer(kGrcOrders, 200, "[]"));
    ASSERT_EQ(open(kGrcPositions), 1u);
  }

  std::vector<ReconcileRecord> published() {
    std::vector<ReconcileRecord> out;
    for (const RigOrderEvent& e : events()) {
      if (e.type == 15) out.push_back(grc_record(e));
    }
    return out;
  }
};

TEST_F(GateReconcile, ARoundReadsEachContractPageByPageThenThePositions) {
  start_round();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "GET");
  EXPECT_EQ(rest[0].target, "/api/v4/futures/usdt/orders?status=open&contract=BTC_USDT&limit=100");
  EXPECT_EQ(rest[0].body, "");
  EXPECT_EQ(test::rig_header(rest[0].headers, "KEY"), test::kOrdKey);
  EXPECT_EQ(test::rig_header(rest[0].headers, "SIGN").size(), 128u);
  // Signed with the venue's second, truncated.
  EXPECT_EQ(test::rig_header(rest[0].headers, "Timestamp"), std::to_string(wall_ms / 1000));

  // Each next page starts with the row the one before ended with.
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100)));
  // Rows of a contract the session does not trade still make a page full.
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100, 100, "SOL_USDT")));
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(99, 199)));  // short: the next contract
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(0)));
  EXPECT_EQ(targets(kGrcOrders),
            (std::vector<std::string>{
                "/api/v4/futures/usdt/orders?status=open&contract=BTC_USDT&limit=100",
                "/api/v4/futures/usdt/orders?status=open&contract=BTC_USDT&limit=100&offset=99",
                "/api/v4/futures/usdt/orders?status=open&contract=BTC_USDT&limit=100&offset=198",
                "/api/v4/futures/usdt/orders?status=open&contract=ETH_USDT&limit=100",
            }));
  ASSERT_EQ(targets(kGrcPositions).size(), 1u);
  EXPECT_TRUE(venue->reconcile_driver().in_flight());  // only the positions complete it
  EXPECT_TRUE(published().empty());
  ASSERT_TRUE(answer(kGrcPositions, 200, "[]"));
  const std::vector<ReconcileRecord> block = published();
  // Begin, 198 orders (the row two pages share once), a position row per contract, end.
  ASSERT_EQ(block.size(), 202u);
  EXPECT_EQ(block.front().kind, kReconcileStart);
  EXPECT_EQ(block.back().kind, kReconcileEnd);
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 1u);
}

TEST_F(GateReconcile, TheFortiethFullPageOfARoundFailsItOverAllContracts) {
  start_round();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100, 99 * i)));
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(3, 99 * 20)));  // BTC_USDT ends after 20 full pages
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100, 99 * i, "ETH_USDT")));
  ASSERT_EQ(open(kGrcOrders), 1u);  // 39 full pages are followed
  EXPECT_EQ(targets(kGrcOrders).back(),
            "/api/v4/futures/usdt/orders?status=open&contract=ETH_USDT&limit=100&offset=1881");
  (void)log();
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100, 99 * 19, "ETH_USDT")));
  EXPECT_EQ(open(kGrcOrders), 0u);
  EXPECT_TRUE(targets(kGrcPositions).empty());
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
  EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
  EXPECT_EQ(count_of(log(), "gt: more than 40 pages of open orders"), 1u);
  EXPECT_TRUE(published().empty());
  // The next round counts its own pages.
  venue->reconcile_driver().tick(mono_ns + 60'000'000'000);
  ASSERT_EQ(open(kGrcOrders), 1u);
  EXPECT_EQ(targets(kGrcOrders).back(),
            "/api/v4/futures/usdt/orders?status=open&contract=BTC_USDT&limit=100");
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100)));
  EXPECT_EQ(open(kGrcOrders), 1u);
}

// Gate pages by offset: an order that ends between two pages moves the next page's first
// row, and the rows it moves past would be taken for gone. An order that comes between
// them moves it the other way.
TEST_F(GateReconcile, PagesThatDoNotMeetOnTheirSharedRowFailTheRound) {
  struct Case {
    const char* what;
    std::string second;
  };
  const Case cases[] = {
      {"an order at or before the boundary ended", grc_page(50, 101)},
      {"an order came before the boundary", grc_page(50, 99)},
      {"every later order ended", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    start_round();
    ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100)));
    ASSERT_TRUE(answer(kGrcOrders, 200, c.second));
    EXPECT_EQ(targets(kGrcOrders).size(), 2u) << "nothing further asked";
    EXPECT_TRUE(targets(kGrcPositions).empty());
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_EQ(count_of(log(), "gt: open orders changed between two pages (offset 99); the "
                              "listing is not used"),
              1u);
    EXPECT_TRUE(published().empty());
    // The next round reads the pages again from the first.
    venue->reconcile_driver().tick(mono_ns + 60'000'000'000);
    ASSERT_EQ(open(kGrcOrders), 1u);
    EXPECT_EQ(targets(kGrcOrders).back(),
              "/api/v4/futures/usdt/orders?status=open&contract=BTC_USDT&limit=100");
  }
}

TEST_F(GateReconcile, TheRowsOfTheSessionsContractsBecomeTheRoundsOpenOrders) {
  venue->order_table().index(0x2b, 0x2c);  // amended: the engine's id is the newest
  const std::string page =
      "[" + grc_order("11", "BTC_USDT", "t-qv00000000002a") + "," +
      grc_order("\"12\"", "eth_usdt", "t-qv00000000002b", "\"10\"", "\"10\"", "\"2000\"") + "," +
      grc_order("13", "SOL_USDT") + "," +
      grc_order("14", "BTC_USDT", "t-qv00000000002A", "4", "0", "0.1") + "]";
  start_round();
  ASSERT_TRUE(answer(kGrcOrders, 200, page));
  ASSERT_TRUE(answer(kGrcOrders, 200, "[]"));
  ASSERT_TRUE(answer(kGrcPositions, 200, "[]"));
  const std::vector<ReconcileRecord> block = published();
  ASSERT_EQ(block.size(), 7u);  // begin, 3 orders (SOL_USDT is no contract of ours), 2, end
  const RigOrderRow want[] = {
      {kOrdBtc, "11", 0x2a, 1, 2, 5'000'050'000'000, 5 * kOrdE8, 3 * kOrdE8},
      {kOrdEth, "12", 0x2c, 0, 1, 2000 * kOrdE8, 10 * kOrdE8, 0},
      // An upper-case hex digit is not our text; nothing left is all filled.
      {kOrdBtc, "14", 0, 0, 2, kOrdE8 / 10, 4 * kOrdE8, 4 * kOrdE8},
  };
  for (std::size_t i = 0; i < 3; ++i) expect_order_row(block[1 + i], want[i]);
}

TEST_F(GateReconcile, APageThatFailsFailsTheRoundWithNothingOfIt) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* line;
  };
  const Case cases[] = {
      {"a 401 HTML body", 401, std::string(kGrcHtml401),
       "gt: GET orders?status=open failed: status=401 err=none <html><body>401 Authorization"},
      {"an error object with 200", 200, R"({"label":"INVALID_KEY","message":"Invalid key"})",
       "gt: open orders reply rejected (orders: INVALID_KEY Invalid key)"},
      {"status 200 as text", 200, R"({"status":"200"})",
       "gt: open orders reply rejected (orders: not an array)"},
      {"a bad row after a good one", 200, "[" + grc_order("1") + "," +
       grc_order("2", "BTC_USDT", "web", "\"x\"") + "]",
       "gt: open orders reply rejected (orders: bad size)"},
      {"not JSON", 200, "[{", "gt: open orders reply rejected (orders: invalid JSON)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    start_round();
    const uint64_t failures = venue->rest_failures();
    ASSERT_TRUE(answer(kGrcOrders, c.status, c.body));
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_EQ(venue->rest_failures(), failures + 1);
    EXPECT_EQ(rest.size(), 1u);  // nothing further asked
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_TRUE(published().empty());
  }
}

TEST_F(GateReconcile, ANextRequestThatCannotBeQueuedFailsTheRound) {
  const char* const cases[] = {"a full page", "the next contract", "the positions"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(cases[k]);
    make(test::rig_order_config());
    ready();
    start_round();
    if (k == 2) {
      ASSERT_TRUE(answer(kGrcOrders, 200, "[]"));
    }
    rest_accepts = false;
    ASSERT_TRUE(answer(kGrcOrders, 200, k == 0 ? grc_page(100) : "[]"));
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
  }
}

TEST_F(GateReconcile, ThePositionsEndTheRoundAndSetThePositionWatch) {
  venue->position_watch(kOrdEth)->channel_position = 9 * kOrdE8;
  venue->position_watch(kOrdEth)->pending = 1;
  to_positions();
  ASSERT_TRUE(answer(kGrcPositions, 200,
                     "[" + grc_position("BTC_USDT", "\"-3\"", "single", "49000.5") + "," +
                         grc_position("eth_usdt", "2", "single", "1900") + "," +
                         grc_position("ETH_USDT", "4", "", "2000") + "," +
                         grc_position("SOL_USDT", "7") + "]"));
  const std::vector<ReconcileRecord> block = published();
  ASSERT_EQ(block.size(), 4u);
  struct Want {
    uint32_t instrument;
    int64_t position, entry;
  } const want[] = {{kOrdBtc, -3 * kOrdE8, 4'900'050'000'000}, {kOrdEth, 4 * kOrdE8, 2000 * kOrdE8}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ReconcileRecord& r = block[1 + i];
    EXPECT_EQ(r.kind, kReconcilePosition);
    EXPECT_EQ(r.header.instrument, want[i].instrument);
    EXPECT_EQ(r.position, want[i].position);  // the later "single" entry wins
    EXPECT_EQ(r.entry_price, want[i].entry);
    const GateUsdtVenue::PositionWatch* w = venue->position_watch(want[i].instrument);
    EXPECT_EQ(w->fills_position, want[i].position);
    EXPECT_EQ(w->channel_position, want[i].position);
    EXPECT_EQ(w->channel_entry_price, want[i].entry);
    EXPECT_EQ(w->pending, 0);
  }
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 1u);
  EXPECT_FALSE(venue->venue_fatal());
}

TEST_F(GateReconcile, ADualModePositionWithASizeIsFatal) {
  struct Case {
    const char* what;
    std::string row;
    bool fatal;
  };
  const Case cases[] = {
      {"dual_long with size 0", grc_position("BTC_USDT", "0", "dual_long"), false},
      {"dual_long with size 1", grc_position("BTC_USDT", "1", "dual_long"), true},
      {"dual_short of another contract", grc_position("SOL_USDT", "-1", "dual_short"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    to_positions();
    ASSERT_TRUE(answer(kGrcPositions, 200, "[" + c.row + "]"));
    // The round still completes: the positions are the venue's.
    EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 1u);
    EXPECT_EQ(count_of(log(), "gt: positions report a dual-mode position"), c.fatal ? 1u : 0u);
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
  }
}

TEST_F(GateReconcile, APositionsReplyThatCannotBeReadFailsTheRound) {
  struct Case {
    int status;
    std::string body;
    const char* line;
  };
  const Case cases[] = {
      {401, std::string(kGrcHtml401),
       "gt: GET positions failed (status=401 err=none <html><body>401 Authorization"},
      {200, R"({"label":"USER_NOT_FOUND"})", "gt: GET positions failed (positions: USER_NOT_FOUND )"},
      {200, "[" + grc_position("BTC_USDT", "1") + R"(,{"contract":"ETH_USDT","size":"z"}])",
       "gt: GET positions failed (positions: bad size for ETH_USDT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    make(test::rig_order_config());
    ready();
    to_positions();
    (void)log();
    ASSERT_TRUE(answer(kGrcPositions, c.status, c.body));
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(venue->position_watch(kOrdBtc)->fills_position, 0);
  }
}

TEST_F(GateReconcile, TheRepliesOfARoundGoneByChangeNothing) {
  start_round();
  ReconcileDriver& d = venue->reconcile_driver();
  d.on_snapshot_reply(d.round(), false);
  (void)log();
  const uint64_t replies = venue->rest_replies();
  ASSERT_TRUE(answer(kGrcOrders, 200, grc_page(100)));
  EXPECT_EQ(venue->rest_replies(), replies);
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(d.rounds_failed(), 1u);
}

TEST_F(GateReconcile, NoRequestWhileTheVenueCannotAsk) {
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
    EXPECT_FALSE(venue->request_positions(1));
    EXPECT_TRUE(rest.empty());
  }
  // An index past the subscribed contracts asks for nothing.
  make(test::rig_order_config());
  ready();
  EXPECT_FALSE(venue->request_open_orders_page(1, 2, 0));
  EXPECT_TRUE(rest.empty());
}

// ---- balances ----

struct GrcBalance {
  std::string asset;
  int64_t free, locked, total, equity, maintenance;
};

class GateBalances : public GateReconcile {
 protected:
  void start_balances() {
    rest.clear();
    venue->reconcile_driver().balance_tick();
    ASSERT_TRUE(venue->reconcile_driver().balance_in_flight());
    ASSERT_EQ(rest.size(), 1u);
    ASSERT_EQ(rest[0].target, kGrcAccounts);
    EXPECT_EQ(test::rig_header(rest[0].headers, "KEY"), test::kOrdKey);
  }

  std::vector<GrcBalance> rows() {
    std::vector<GrcBalance> out;
    for (const RigOrderEvent& e : events()) {
      if (e.type != 28) continue;
      GrcBalance r;
      r.asset.assign(reinterpret_cast<const char*>(e.bytes.data() + 104), e.bytes[112]);
      r.free = at<int64_t>(e.bytes.data(), 64);
      r.locked = at<int64_t>(e.bytes.data(), 72);
      r.total = at<int64_t>(e.bytes.data(), 80);
      r.equity = at<int64_t>(e.bytes.data(), 88);
      r.maintenance = at<int64_t>(e.bytes.data(), 96);
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(GateBalances, TheAccountBooksItsSettleCurrency) {
  struct Case {
    const char* what;
    const char* currency;  // the member, or none
    std::string asset;     // the row's, empty: no row of ours
  } const cases[] = {
      {"no currency: the settle upper-cased", nullptr, "USDT"},
      {"the venue's currency", "usdt", "usdt"},
      {"an asset not the venue's", "BTC", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    start_balances();
    std::string body = R"({"user":8812,"total":"100.5","available":"60.25","order_margin":"10",)"
                       R"("position_margin":"20.25","unrealised_pnl":"-0.5",)"
                       R"("maintenance_margin":"1.5")";
    if (c.currency != nullptr) body += std::string(R"(,"currency":")") + c.currency + "\"";
    body += "}";
    ASSERT_TRUE(answer(kGrcAccounts, 200, body));
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_published(), 1u);
    EXPECT_EQ(venue->account_user(), "8812");
    const std::vector<GrcBalance> r = rows();
    ASSERT_EQ(r.size(), 1u);  // an empty snapshot still says so
    if (c.asset.empty()) {
      EXPECT_EQ(r[0].asset, "");
      continue;
    }
    EXPECT_EQ(r[0].asset, c.asset);
    EXPECT_EQ(r[0].free, 6'025'000'000);
    EXPECT_EQ(r[0].locked, 3'025'000'000);
    EXPECT_EQ(r[0].total, 10'050'000'000);
    EXPECT_EQ(r[0].equity, 10'000'000'000);
    EXPECT_EQ(r[0].maintenance, 150'000'000);
  }
}

TEST_F(GateBalances, AReplyThatCannotBeReadFailsTheRoundWithNoRow) {
  struct Case {
    int status;
    std::string body;
    const char* line;
  };
  const Case cases[] = {
      {401, std::string(kGrcHtml401), "gt: GET accounts failed (status=401 err=none)"},
      {200, R"({"label":"INVALID_KEY","message":"Invalid key"})",
       "gt: GET accounts failed (accounts: INVALID_KEY Invalid key)"},
      {200, R"({"total":"1"})", "gt: GET accounts failed (accounts: missing total/available)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    make(test::rig_order_config());
    ready();
    start_balances();
    const uint64_t failures = venue->rest_failures();
    ASSERT_TRUE(answer(kGrcAccounts, c.status, c.body));
    EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
    EXPECT_EQ(venue->rest_failures(), failures + 1);
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(GateBalances, AReplyForAnotherRoundIsDroppedWithoutAWord) {
  start_balances();
  ReconcileDriver& d = venue->reconcile_driver();
  d.on_balances_reply(d.balance_round(), false, 0);
  (void)log();
  ASSERT_TRUE(answer(kGrcAccounts, 200, R"({"total":"1","available":"1"})"));
  EXPECT_EQ(log(), "");
  EXPECT_EQ(d.balance_rounds_published(), 0u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(GateBalances, ARefusedRequestEndsTheRoundAtOnce) {
  rest_accepts = false;
  EXPECT_TRUE(venue->fetch_balances(venue->reconcile_driver().balance_round()));
  venue->reconcile_driver().balance_tick();
  EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
  EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
  venue->set_connected_for_test(false);
  EXPECT_FALSE(venue->fetch_balances(1));
}

// ---- fee rates ----

class GateFees : public GateOrderRig {
 protected:
  GateUsdtVenueConfig config(bool fetch) {
    GateUsdtVenueConfig c = test::rig_order_config();
    c.rest_url = server.url();
    c.fetch_fees = fetch;
    return c;
  }
  ::quovix::test::FakeHttpServer server;
};

TEST_F(GateFees, TheAccountsRatesBecomeRowsInMillionths) {
  ::quovix::test::FakeReply reply;
  reply.body = R"({"btc_usdt":{"maker_fee":"0.00075","taker_fee":"-0.00025"},)"
               R"("ETH_USDT":{"maker_fee":"0.0002"},"SOL_USDT":{"maker_fee":"0","taker_fee":"0"}})";
  server.on("GET", "/api/v4/futures/usdt/fee", reply);
  make(config(true));
  const VenueOutcome<std::vector<FeeRow>> out = venue->fetch_fees(*table);
  ASSERT_TRUE(out.ok) << out.error;
  // ETH_USDT lacks a taker rate: it keeps its configured fees.
  ASSERT_EQ(out.value.size(), 1u);
  EXPECT_EQ(out.value[0].instrument, kOrdBtc);
  EXPECT_EQ(out.value[0].maker, 750);
  EXPECT_EQ(out.value[0].taker, -250);
  const std::vector<::quovix::test::FakeRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v4/futures/usdt/fee");
  EXPECT_NE(seen[0].head.find("KEY: gate-test-key\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("SIGN: "), std::string::npos);
}

TEST_F(GateFees, NoQueryWhenFeesAreNotAskedFor) {
  struct Case {
    const char* what;
    bool fetch;
    bool dry_run;
    bool key;
  } const cases[] = {
      {"fetch_fees off", false, false, true},
      {"a dry run", true, true, true},
      {"no key", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GateUsdtVenueConfig cfg = config(c.fetch);
    cfg.dry_run = c.dry_run;
    if (!c.key) cfg.api_key.clear();
    make(std::move(cfg));
    const VenueOutcome<std::vector<FeeRow>> out = venue->fetch_fees(*table);
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.value.empty());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GateFees, AFailedQueryIsAnErrorText) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {401, std::string(kGrcHtml401), "gt: GET fee failed: HTTP 401 " + std::string(kGrcHtml401)},
      {200, R"({"label":"INVALID_SIGNATURE","message":"Signature mismatch"})",
       "gt: fee: INVALID_SIGNATURE Signature mismatch"},
      {200, "[1]", "gt: fee: not an object"},
      {200, "{", "gt: fee: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ::quovix::test::FakeReply reply;
    reply.status = c.status;
    reply.body = c.body;
    server.on("GET", "/api/v4/futures/usdt/fee", reply);
    make(config(true));
    const VenueOutcome<std::vector<FeeRow>> out = venue->fetch_fees(*table);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
    EXPECT_TRUE(out.value.empty());
  }
  GateUsdtVenueConfig bad = config(true);
  bad.rest_url = "ftp://127.0.0.1:1";
  make(std::move(bad));
  const VenueOutcome<std::vector<FeeRow>> out = venue->fetch_fees(*table);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error.rfind("gt: fee query failed: BlockingHttp: ", 0), 0u) << out.error;
}

}  // namespace
}  // namespace quovix::venues::gate
