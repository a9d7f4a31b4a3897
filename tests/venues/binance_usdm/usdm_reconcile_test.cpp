// USD-M reconcile rounds: a round waits for the execution replay, then asks for open
// orders and positions and publishes them once both are in (open orders of this system
// mapped to their current ids, less what earlier ids of the order reported; positions
// only from "BOTH" rows, a hedge-mode row logged); failures fail the round whole; the
// balance round's figures as the account reports them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quovix/venues/replay/reconcile_types.hpp"
#include "venues/binance_usdm/usdm_replay_rig.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

constexpr int64_t kE8v = 100'000'000;

struct Published {
  std::vector<ReconcileRecord> rows;   // type 15
  std::vector<BalanceRecord> balances;  // type 28
};

Published published(MsgRing& ring) {
  Published out;
  while (const uint8_t* p = ring.front()) {
    if (p[4] == 15) {
      ReconcileRecord r;
      std::memcpy(&r, p, sizeof r);
      out.rows.push_back(r);
    } else if (p[4] == 28) {
      BalanceRecord b;
      std::memcpy(&b, p, sizeof b);
      out.balances.push_back(b);
    }
    ring.pop();
  }
  return out;
}

// A rig whose driver round is running: the replay ran (empty), both snapshot requests out.
struct RoundRig : ReplayRig {
  RoundRig() {
    connect();
    (void)log_lines();
    venue->request_reconcile();
    EXPECT_TRUE(answer("/fapi/v1/userTrades", 200, "[]"));
    if (!pending("/fapi/v1/income").empty()) answer("/fapi/v1/income", 200, "[]");
    EXPECT_TRUE(venue->reconcile_driver().in_flight());
  }
};

const char* kBothHalf = R"({"symbol":"BTCUSDT","positionSide":"BOTH","positionAmt":"0.5",)"
                        R"("entryPrice":"42000","markPrice":"42010"})";

std::string open_order(const std::string& client_id, int64_t order_id, const char* orig,
                       const char* executed, const char* status = "NEW",
                       const char* symbol = "BTCUSDT", const char* price = "41000.5") {
  return R"({"orderId":)" + std::to_string(order_id) + R"(,"symbol":")" + symbol +
         R"(","status":")" + status + R"(","clientOrderId":")" + client_id + R"(","price":")" +
         price + R"(","origQty":")" + orig + R"(","executedQty":")" + executed +
         R"(","type":"LIMIT","side":"SELL","timeInForce":"GTX","reduceOnly":false})";
}

TEST(UsdmReconcileTest, SnapshotRequestsWaitForTheReplay) {
  ReplayRig rig;
  rig.connect();
  rig.venue->request_reconcile();
  EXPECT_TRUE(rig.pending("/fapi/v1/openOrders").empty()) << "the replay runs first";
  EXPECT_EQ(rig.pending("/fapi/v1/income").size(), 1u) << "the funding replay is kicked too";
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[]"));
  ASSERT_EQ(rig.pending("/fapi/v1/openOrders").size(), 1u);
  ASSERT_EQ(rig.pending("/fapi/v3/positionRisk").size(), 1u);
  const std::string target = rig.last_target("/fapi/v1/openOrders");
  EXPECT_EQ(target.substr(0, target.find("&signature=")),
            "/fapi/v1/openOrders?recvWindow=3000&timestamp=" + std::to_string(kWallMs));
}

TEST(UsdmReconcileTest, OrdersAndPositionsArePublishedOnceBothAreIn) {
  RoundRig rig;
  // Order 0x20 was modified to 0x21, the earlier id having reported 0.3 of it.
  rig.venue->order_table().index(0x20, 0x21);
  OrderShadow shadow;
  shadow.venue_client_id = 0x20;
  shadow.reported_filled = 30'000'000;
  ASSERT_TRUE(rig.venue->order_table().upsert(0x21, shadow));
  const std::string orders = "[" + open_order("qv000000000020", 9001, "1.0", "0.4",
                                              "PARTIALLY_FILLED") +
                             "," + open_order("web_foreign", 9002, "2", "0") + "," +
                             open_order("qv000000000030", 9003, "1", "0", "NEW", "XRPUSDT") + "]";
  ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", 200, orders));
  EXPECT_TRUE(published(*rig.event_ring).rows.empty()) << "nothing before both replies";
  const std::string positions =
      std::string("[") + kBothHalf +
      R"(,{"symbol":"btcusdt","positionSide":"LONG","positionAmt":"1.5","entryPrice":"1"}])";
  ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", 200, positions));
  const Published got = published(*rig.event_ring);
  ASSERT_EQ(got.rows.size(), 5u);
  EXPECT_EQ(got.rows[0].kind, kReconcileStart);
  const ReconcileRecord& mine = got.rows[1];
  EXPECT_EQ(mine.kind, kReconcileOpenOrder);
  EXPECT_EQ(mine.client_order_id, 0x21u);
  EXPECT_EQ(mine.status, 2);
  EXPECT_EQ(mine.side, 1);
  EXPECT_EQ(std::string(mine.venue_order_id, mine.venue_order_id_len), "9001");
  EXPECT_EQ(mine.price, 4'100'050'000'000);
  EXPECT_EQ(mine.qty, 70'000'000);
  EXPECT_EQ(mine.filled, 10'000'000);
  const ReconcileRecord& foreign = got.rows[2];
  EXPECT_EQ(foreign.client_order_id, 0u);
  EXPECT_EQ(foreign.qty, 2 * kE8v);
  EXPECT_EQ(got.rows[3].kind, kReconcilePosition);
  EXPECT_EQ(got.rows[3].position, kE8v / 2);
  EXPECT_EQ(got.rows[3].entry_price, 42'000 * kE8v);
  EXPECT_EQ(got.rows[4].kind, kReconcileEnd);
  const std::string log = log_lines();
  EXPECT_NE(log.find("um: BTCUSDT LONG position 1.5 (hedge mode is not supported)"),
            std::string::npos);
  EXPECT_NE(log.find("um: positions BTCUSDT=0.5"), std::string::npos);
  const UsdmPosition* p = rig.venue->position(0);
  EXPECT_EQ(p->fills, kE8v / 2);
  EXPECT_EQ(p->venue, kE8v / 2);
  EXPECT_EQ(p->entry_price, 42'000 * kE8v);
  const auto known = rig.venue->order_ids().find(9001);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, 0x20u);
  EXPECT_EQ(rig.venue->reconcile_driver().rounds_completed(), 1u);
}

TEST(UsdmReconcileTest, AnInstrumentWithoutAPositionRowIsFlat) {
  RoundRig rig;
  rig.venue->position(0)->fills = 7;
  ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", 200,
                         R"([{"symbol":"BTCUSDT","positionSide":"BOTH","positionAmt":"0",)"
                         R"("entryPrice":"0"},{"symbol":"BTCUSDT","positionSide":"SHORT",)"
                         R"("positionAmt":"0"}])"));
  ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", 200, "[]"));
  const Published got = published(*rig.event_ring);
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[1].position, 0);
  EXPECT_EQ(rig.venue->position(0)->fills, 0);
  const std::string log = log_lines();
  EXPECT_NE(log.find("um: positions BTCUSDT=0"), std::string::npos);
  EXPECT_EQ(log.find("hedge mode"), std::string::npos) << "a flat hedge row says nothing";
}

// Any failed or unreadable reply fails the round whole, whichever comes first.
TEST(UsdmReconcileTest, FailuresFailTheRoundWhole) {
  struct Case {
    const char* what;
    int32_t orders_status;
    std::string orders;
    int32_t positions_status;
    std::string positions;
    bool positions_first;
    const char* log;
  };
  const Case cases[] = {
      {"openOrders refused", 503, "", 200, std::string("[") + kBothHalf + "]", false,
       "um: GET openOrders failed: status=503"},
      {"openOrders refused, answered last", 503, "", 200, std::string("[") + kBothHalf + "]", true,
       "um: GET openOrders failed: status=503"},
      {"positionRisk unreadable", 200, "[]", 200, R"([{"symbol":"BTCUSDT","positionAmt":1}])",
       false, "um: positionRisk: entry without symbol or positionAmt"},
      {"openOrders truncated", 200, "[" + open_order("qv000000000020", 1, "1", "0").substr(0, 40),
       200, "[]", false, "um: open orders reply could not be parsed"},
      {"an open order's price unreadable", 200,
       "[" + open_order("qv000000000020", 1, "1", "0", "NEW", "BTCUSDT", "x") + "]", 200, "[]",
       false, "um: open orders reply could not be parsed"},
  };
  for (const Case& c : cases) {
    RoundRig rig;
    if (c.positions_first) {
      ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", c.positions_status, c.positions));
      ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", c.orders_status, c.orders));
    } else {
      ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", c.orders_status, c.orders));
      ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", c.positions_status, c.positions));
    }
    EXPECT_TRUE(published(*rig.event_ring).rows.empty()) << c.what;
    EXPECT_EQ(rig.venue->reconcile_driver().rounds_failed(), 1u) << c.what;
    EXPECT_NE(log_lines().find(c.log), std::string::npos) << c.what;
    EXPECT_EQ(rig.venue->position(0)->fills, 0) << c.what;
  }
}

// A positionRisk refusal whose code asks for a reconcile (class 4) applies no policy; a
// rate limit (class 2) does.
TEST(UsdmReconcileTest, ARefusedSnapshotAppliesTheErrorPolicyOfItsCode) {
  RoundRig rig;
  ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", 400, R"({"code":-2013,"msg":"no order"})"));
  ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", 200, "[]"));
  EXPECT_EQ(rig.venue->rate_limited_replies(), 0u);
  RoundRig limited;
  ASSERT_TRUE(limited.answer("/fapi/v3/positionRisk", 400, R"({"code":-1003,"msg":"too many"})"));
  EXPECT_EQ(limited.venue->rate_limited_replies(), 1u);
}

std::string account(const std::string& assets) {
  return R"({"totalInitialMargin":"10","totalMaintMargin":"1","totalWalletBalance":"200",)"
         R"("totalMarginBalance":"201","availableBalance":"180","maxWithdrawAmount":"179",)"
         R"("assets":[)" +
         assets + "]}";
}

std::string asset_row(const std::string& name, bool maint = true) {
  return R"({"asset":")" + name +
         R"(","walletBalance":"100","marginBalance":"101","initialMargin":"10",)"
         R"("availableBalance":"90","maxWithdrawAmount":"89")" +
         (maint ? std::string(R"(,"maintMargin":"2")") : std::string()) + "}";
}

TEST(UsdmReconcileTest, BalanceRoundFollowsTheSnapshotWithTheAccountsFigures) {
  RoundRig rig;
  ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", 200, "[]"));
  ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", 200, "[]"));
  (void)published(*rig.event_ring);
  ASSERT_EQ(rig.pending("/fapi/v3/account").size(), 1u);
  const std::string target = rig.last_target("/fapi/v3/account");
  EXPECT_EQ(target.substr(0, target.find("&signature=")),
            "/fapi/v3/account?recvWindow=3000&timestamp=" + std::to_string(kWallMs));
  ASSERT_TRUE(rig.answer("/fapi/v3/account", 200,
                         account(asset_row("USDT") + "," + asset_row("DOGE"))));
  const Published got = published(*rig.event_ring);
  ASSERT_EQ(got.balances.size(), 1u) << "only the venue's own assets; no USD row single-asset";
  const BalanceRecord& b = got.balances[0];
  EXPECT_EQ(std::string(b.name, b.name_len), "USDT");
  EXPECT_EQ(b.free, 90 * kE8v);
  EXPECT_EQ(b.locked, 10 * kE8v);
  EXPECT_EQ(b.total, 100 * kE8v);
  EXPECT_EQ(b.equity, 101 * kE8v);
  EXPECT_EQ(b.maintenance, 2 * kE8v);
  EXPECT_EQ(b.extra, 89 * kE8v);
  EXPECT_NE(b.row_flags & kBalanceRowExtra, 0);
  EXPECT_EQ(rig.venue->reconcile_driver().balance_rounds_published(), 1u);
}

TEST(UsdmReconcileTest, AnUnreadableAssetFailsTheBalanceRoundWhole) {
  RoundRig rig;
  ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", 200, "[]"));
  ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", 200, "[]"));
  (void)published(*rig.event_ring);
  (void)log_lines();
  ASSERT_TRUE(rig.answer("/fapi/v3/account", 200,
                         account(asset_row("USDT") + "," + asset_row("BTC", false))));
  EXPECT_TRUE(published(*rig.event_ring).balances.empty());
  EXPECT_NE(log_lines().find("um: account: unreadable assets[] entry BTC"), std::string::npos);
  EXPECT_EQ(rig.venue->reconcile_driver().balance_rounds_failed(), 1u);
}

TEST(UsdmReconcileTest, RepliesOfAnotherRoundOrAfterDisconnectChangeNothing) {
  RoundRig rig;
  rig.venue->disconnect_replays_for_test();
  const int64_t replies = rig.venue->status_counts().rest_replies;
  ASSERT_TRUE(rig.answer("/fapi/v1/openOrders", 200, "[]"));
  ASSERT_TRUE(rig.answer("/fapi/v3/positionRisk", 200, "[]"));
  EXPECT_TRUE(published(*rig.event_ring).rows.empty());
  EXPECT_EQ(rig.venue->status_counts().rest_replies, replies);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
