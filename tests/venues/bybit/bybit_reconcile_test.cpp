// Reconcile rounds of a trading venue: the open orders paged per settle coin (spot: in
// all, 50 a page, 40 pages at most), the positions after them, the wallet after a
// completed round; replies that fail the whole round and publish nothing of it; a
// hedge-mode row that stops the venue; and the shadows listed from the order table.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/bybit/bybit_account_rig.hpp"

namespace quovix::venues::bybit {
namespace {

using test::AccountRig;
using test::drain;
using test::log_lines;
using test::page_body;
using test::RingEvent;

constexpr std::string_view kOrdersPath = "/v5/order/realtime";
constexpr std::string_view kPositionsPath = "/v5/position/list";
constexpr std::string_view kWalletPath = "/v5/account/wallet-balance";

std::string order_entry(int n, const std::string& link = "", const char* price = "\"100.5\"",
                        const char* symbol = "BTCUSDT") {
  return R"({"orderId":"o)" + std::to_string(n) + R"(","orderLinkId":")" + link +
         R"(","symbol":")" + symbol + R"(","price":)" + price +
         R"(,"qty":"2","side":"Sell","orderStatus":"PartiallyFilled","cumExecQty":"0.5"})";
}

std::string orders_page(int first, int count, const std::string& cursor) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + order_entry(first + i);
  return page_body(list, cursor);
}

struct Records {
  std::vector<RingEvent> orders;
  std::vector<RingEvent> positions;
  int begins = 0;
  int ends = 0;
};

Records records(MsgRing& ring) {
  Records r;
  for (RingEvent& e : drain(ring)) {
    if (e.type() != 15) continue;
    switch (e.bytes[kReconcileSubtypeAt]) {
      case kReconcileStart:
        ++r.begins;
        break;
      case kReconcileOpenOrder:
        r.orders.push_back(e);
        break;
      case kReconcilePosition:
        r.positions.push_back(e);
        break;
      case kReconcileEnd:
        ++r.ends;
        break;
      default:
        break;
    }
  }
  return r;
}

// Starts a round; the executions replay that runs first is answered with empty pages.
void start_round(AccountRig& rig) {
  rig.venue->reconcile_driver().request(kReconcileOrdinary);
  for (int i = 0; i < 8 && rig.answer("/v5/execution/list", 200, page_body("")); ++i) {
  }
}

TEST(BybitReconcile, SpotPagesOneHundredTwentyOrdersInThreeRequests) {
  AccountRig rig{BybitCategory::Spot, {{"BTCUSDT", "BTC", "USDT"}}};
  start_round(rig);
  ASSERT_TRUE(rig.answer(kOrdersPath, 200, orders_page(0, 50, "p2")));
  ASSERT_TRUE(rig.answer(kOrdersPath, 200, orders_page(50, 50, "p3")));
  ASSERT_TRUE(rig.answer(kOrdersPath, 200, orders_page(100, 20, "")));
  EXPECT_EQ(rig.targets(kOrdersPath),
            (std::vector<std::string>{"/v5/order/realtime?category=spot&limit=50",
                                      "/v5/order/realtime?category=spot&limit=50&cursor=p2",
                                      "/v5/order/realtime?category=spot&limit=50&cursor=p3"}));
  EXPECT_TRUE(rig.targets(kPositionsPath).empty());
  EXPECT_EQ(rig.venue->reconcile_driver().rounds_completed(), 1u);
  const Records r = records(*rig.ev_ring);
  EXPECT_EQ(r.begins, 1);
  EXPECT_EQ(r.ends, 1);
  ASSERT_EQ(r.orders.size(), 120u);
  const RingEvent& last = r.orders.back();
  EXPECT_EQ(last.bytes[65], 1);  // sell
  EXPECT_EQ(last.bytes[66], 2);  // partially filled
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.bytes.data() + kReconcileVenueIdAt),
                        last.bytes[kReconcileVenueIdLenAt]),
            "o119");
  EXPECT_EQ(last.at<int64_t>(128), 10'050'000'000);
  EXPECT_EQ(last.at<int64_t>(136), 200'000'000);
  EXPECT_EQ(last.at<int64_t>(kReconcileFilledAt), 50'000'000);
}

TEST(BybitReconcile, LinearPagesEachSettleCoinThenThePositions) {
  AccountRig rig{
      BybitCategory::Linear,
      {{"BTCUSDT", "BTC", "USDT"}, {"ETHPERP", "ETH", "USDC"}, {"SOLUSDT", "SOL", "USDT"}}};
  // An amended order, reported under its first link id, and one of someone else's.
  rig.venue->order_table().index(0x1a, 0x2b);
  start_round(rig);
  ASSERT_TRUE(rig.answer(
      kOrdersPath, 200,
      page_body(order_entry(1, std::string(format_client_order_id(ClientOrderId{0x1a}).view())) +
                "," + order_entry(2, "qv0000000000AB") + "," +
                order_entry(3, "", "\"1\"", "XRPUSDT"))));
  ASSERT_TRUE(rig.answer(kOrdersPath, 200, page_body("")));
  ASSERT_TRUE(rig.answer(
      kPositionsPath, 200,
      page_body(
          R"({"symbol":"BTCUSDT","positionIdx":0,"side":"Sell","size":"0.5","avgPrice":"42000"})")));
  ASSERT_TRUE(rig.answer(
      kPositionsPath, 200,
      page_body(
          R"({"symbol":"ETHPERP","positionIdx":0,"side":"Buy","size":"2","avgPrice":"3000"})")));
  EXPECT_EQ(
      rig.targets(kOrdersPath),
      (std::vector<std::string>{"/v5/order/realtime?category=linear&settleCoin=USDT&limit=50",
                                "/v5/order/realtime?category=linear&settleCoin=USDC&limit=50"}));
  EXPECT_EQ(
      rig.targets(kPositionsPath),
      (std::vector<std::string>{"/v5/position/list?category=linear&settleCoin=USDT&limit=200",
                                "/v5/position/list?category=linear&settleCoin=USDC&limit=200"}));
  const Records r = records(*rig.ev_ring);
  ASSERT_EQ(r.orders.size(), 2u);  // XRPUSDT is not the venue's
  EXPECT_EQ(r.orders[0].at<uint64_t>(kReconcileClientIdAt), 0x2bu);
  EXPECT_EQ(r.orders[1].at<uint64_t>(kReconcileClientIdAt), 0u);  // upper-case hex: not ours
  ASSERT_EQ(r.positions.size(), 3u);
  EXPECT_EQ(r.positions[0].at<int64_t>(kReconcilePositionAt), -50'000'000);
  EXPECT_EQ(r.positions[0].at<int64_t>(kReconcileEntryAt), 4'200'000'000'000);
  EXPECT_EQ(r.positions[1].at<int64_t>(kReconcilePositionAt), 200'000'000);
  EXPECT_EQ(r.positions[2].at<int64_t>(kReconcilePositionAt), 0);
  const BybitVenue::PositionWatch* w = rig.venue->position_watch(0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->fills_position, -50'000'000);
  EXPECT_EQ(w->stream_position, -50'000'000);
  EXPECT_FALSE(rig.venue->account_fatal());
}

TEST(BybitReconcile, AFortyFirstPageFailsTheRound) {
  AccountRig rig{BybitCategory::Spot, {{"BTCUSDT", "BTC", "USDT"}}};
  start_round(rig);
  for (int page = 0; page < 40; ++page) {
    ASSERT_TRUE(rig.answer(kOrdersPath, 200, orders_page(page, 1, "more")));
  }
  EXPECT_TRUE(rig.pending(kOrdersPath).empty());  // the 41st is never asked for
  EXPECT_EQ(rig.targets(kOrdersPath).size(), 40u);
  EXPECT_EQ(rig.venue->reconcile_driver().rounds_failed(), 1u);
  EXPECT_NE(log_lines().find("more than 40 pages of open orders"), std::string::npos);
  EXPECT_TRUE(records(*rig.ev_ring).orders.empty());
}

struct BadReply {
  const char* name;
  int status;
  std::string body;
};

TEST(BybitReconcile, ABadReplyFailsTheRoundAndPublishesNothing) {
  const std::vector<BadReply> cases = {
      {"html 502", 502, "<html>502 Bad Gateway</html>"},
      {"retCode 0 under 400", 400, orders_page(0, 2, "")},
      {"numeric price", 200, page_body(order_entry(1) + "," + order_entry(2, "", "100.5"))},
      {"retCode != 0", 200, R"({"retCode":10006,"retMsg":"too many visits","result":{}})"},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
    start_round(rig);
    ASSERT_TRUE(rig.answer(kOrdersPath, c.status, c.body));
    EXPECT_TRUE(rig.pending(kPositionsPath).empty());
    EXPECT_EQ(rig.venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_EQ(rig.venue->status_counts().rest_errors, 1);
    EXPECT_TRUE(records(*rig.ev_ring).orders.empty());
  }
}

TEST(BybitReconcile, APositionReplyThatDoesNotReadFailsTheRound) {
  const std::vector<BadReply> cases = {
      {"positionIdx as text", 200,
       page_body(R"({"symbol":"BTCUSDT","positionIdx":"0","side":"Buy","size":"1"})")},
      {"html 502", 502, "<html></html>"},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
    start_round(rig);
    ASSERT_TRUE(rig.answer(kOrdersPath, 200, page_body("")));
    ASSERT_TRUE(rig.answer(kPositionsPath, c.status, c.body));
    EXPECT_EQ(rig.venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_TRUE(records(*rig.ev_ring).positions.empty());
    EXPECT_NE(log_lines().find("GET position/list failed"), std::string::npos);
  }
}

TEST(BybitReconcile, AHedgeModeRowStopsTheVenue) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  start_round(rig);
  ASSERT_TRUE(rig.answer(kOrdersPath, 200, page_body("")));
  ASSERT_TRUE(rig.answer(
      kPositionsPath, 200,
      page_body(R"({"symbol":"BTCUSDT","positionIdx":1,"side":"Buy","size":"1","avgPrice":"1"})")));
  EXPECT_TRUE(rig.venue->account_fatal());
  EXPECT_NE(log_lines().find("position/list reports a hedge-mode position"), std::string::npos);
  int halts = 0;
  for (const RingEvent& e : drain(*rig.ev_ring)) {
    if (e.type() == 13 && e.bytes[kKillCommandAt] == kControlKillVenue) {
      ++halts;
      EXPECT_EQ(e.at<uint64_t>(kKillReasonAt), static_cast<uint64_t>(KillReason::VenueFatal));
    }
  }
  EXPECT_EQ(halts, 1);
  // No further snapshot is asked for.
  EXPECT_FALSE(rig.venue->fetch_snapshot(99));
}

TEST(BybitReconcile, TheWalletFollowsACompletedRound) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  start_round(rig);
  ASSERT_TRUE(rig.answer(kOrdersPath, 200, page_body("")));
  ASSERT_TRUE(rig.answer(kPositionsPath, 200, page_body("")));
  (void)drain(*rig.ev_ring);
  ASSERT_EQ(rig.targets(kWalletPath),
            (std::vector<std::string>{"/v5/account/wallet-balance?accountType=UNIFIED"}));
  ASSERT_TRUE(
      rig.answer(kWalletPath, 200,
                 R"({"retCode":0,"retMsg":"OK","result":{"list":[{"accountType":"UNIFIED",)"
                 R"("totalEquity":"120","totalWalletBalance":"110","totalInitialMargin":"30",)"
                 R"("totalAvailableBalance":"80","totalMaintenanceMargin":"3","coin":[)"
                 R"({"coin":"USDT","walletBalance":"100","locked":"10","totalOrderIM":"5",)"
                 R"("totalPositionIM":"20","bonus":"1","equity":"101","totalPositionMM":"2"},)"
                 R"({"coin":"DOGE","walletBalance":"7"}]}]},"time":1700000000123})"));
  EXPECT_EQ(rig.venue->reconcile_driver().balance_rounds_published(), 1u);
  std::vector<RingEvent> rows;
  for (RingEvent& e : drain(*rig.ev_ring)) {
    if (e.type() == 28) rows.push_back(e);
  }
  ASSERT_EQ(rows.size(), 2u);  // DOGE is none of the venue's assets
  auto name = [](const RingEvent& e) {
    return std::string(reinterpret_cast<const char*>(e.bytes.data() + 104), e.bytes[112]);
  };
  EXPECT_EQ(name(rows[0]), "USDT");
  EXPECT_EQ(rows[0].at<int64_t>(64), 6'400'000'000);  // free: 100 - 35 - bonus 1
  EXPECT_EQ(rows[0].at<int64_t>(72), 3'500'000'000);  // locked: 10 + 5 + 20
  EXPECT_EQ(rows[0].at<int64_t>(80), 10'000'000'000);
  EXPECT_EQ(rows[0].at<int64_t>(88), 10'100'000'000);
  EXPECT_EQ(rows[0].at<int64_t>(96), 200'000'000);
  EXPECT_EQ(name(rows[1]), "USD");  // the cross-margin account row
  EXPECT_EQ(rows[1].at<int64_t>(64), 8'000'000'000);
  EXPECT_EQ(rows[1].at<int64_t>(80), 11'000'000'000);
}

TEST(BybitReconcile, AWalletReplyThatDoesNotReadPublishesNothing) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  start_round(rig);
  ASSERT_TRUE(rig.answer(kOrdersPath, 200, page_body("")));
  ASSERT_TRUE(rig.answer(kPositionsPath, 200, page_body("")));
  (void)drain(*rig.ev_ring);
  ASSERT_TRUE(rig.answer(kWalletPath, 400,
                         R"({"retCode":0,"retMsg":"OK","result":{"list":[{"coin":[]}]}})"));
  EXPECT_EQ(rig.venue->reconcile_driver().balance_rounds_failed(), 1u);
  for (const RingEvent& e : drain(*rig.ev_ring)) EXPECT_NE(e.type(), 28);
}

TEST(BybitReconcile, ShadowsAreListedFromTheOrderTable) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  OrderShadow s;
  s.mark_seq = 7;
  ASSERT_TRUE(rig.venue->order_table().upsert(0x31, s));
  s.mark_seq = 9;
  ASSERT_TRUE(rig.venue->order_table().upsert(0x32, s));
  std::vector<ShadowRef> out;
  rig.venue->list_shadows(out);
  ASSERT_EQ(out.size(), 2u);
  std::sort(out.begin(), out.end(), [](const ShadowRef& a, const ShadowRef& b) {
    return a.client_order_id < b.client_order_id;
  });
  EXPECT_EQ(out[0].client_order_id, 0x31u);
  EXPECT_EQ(out[0].sequence, 7u);
  EXPECT_EQ(out[1].sequence, 9u);
  rig.venue->drop_shadow(0x31);
  out.clear();
  rig.venue->list_shadows(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].client_order_id, 0x32u);
}

}  // namespace
}  // namespace quovix::venues::bybit
