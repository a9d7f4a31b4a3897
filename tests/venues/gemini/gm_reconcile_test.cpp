// Reconcile rounds of the Gemini venue: the fill audit first, then /v1/orders and, for a
// perpetual account, /v1/positions into the driver's rows, the shadows the venue no longer
// holds dropped; /v1/balances and /v1/margin into balance rows; failed replies failing
// their round; a reply of a round gone by changing nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gm_account_test_rig.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::RigEvent;

// Event types the two helpers below filter on.
constexpr uint8_t kGrtReconcile = 15;
constexpr uint8_t kGrtBalance = 28;

// Picks the reconcile records of one kind out of the raw events, in the order they came. The kind
// is read at byte 64 before the copy, so that offset must follow the layout of ReconcileRecord.
// The bytes are copied into a real record and not cast in place, which avoids alignment trouble.
std::vector<ReconcileRecord> grt_rows(const std::vector<RigEvent>& events, uint8_t kind) {
  std::vector<ReconcileRecord> out;
  for (const RigEvent& e : events) {
    if (e.type() != kGrtReconcile || e.bytes[64] != kind) continue;
    ReconcileRecord r;
    std::memcpy(&r, e.bytes.data(), sizeof r);
    out.push_back(r);
  }
  return out;
}

// Keeps the order of the events, which the margin test relies on when it compares rows by index.
std::vector<BalanceRecord> grt_balances(const std::vector<RigEvent>& events) {
  std::vector<BalanceRecord> out;
  for (const RigEvent& e : events) {
    if (e.type() != kGrtBalance) continue;
    BalanceRecord r;
    std::memcpy(&r, e.bytes.data(), sizeof r);
    out.push_back(r);
  }
  return out;
}

// The order round asked and its fill audit answered: /v1/orders is pending.
void grt_start_round(GmAccountRig& rig) {
  // The asserts in this helper end only the helper when they fail. The calling test runs on, and
  // its own asserts have to catch the missing request.
  rig.venue->request_reconcile();
  EXPECT_FALSE(rig.pending("/v1/mytrades").empty());  // the audit goes first
  EXPECT_TRUE(rig.pending("/v1/orders").empty());
  // Answers the fill audit. Only then may /v1/orders go out, so that fills are known before the
  // open orders are compared.
  rig.finish_replays();
  ASSERT_EQ(rig.pending("/v1/orders").size(), 1u);
}

// Three shapes of order: one with this system's client id and a partial fill, one with a numeric
// order_id, an upper-case symbol and a foreign client id, and one in a symbol the rig does not
// trade, without a client id or executed amount.
constexpr const char* kGrtOrders =
    R"([{"order_id":"11","client_order_id":"qv0000000000aa","symbol":"btcusd","side":"sell",)"
    R"("price":"100","original_amount":"2","executed_amount":"0.5"},)"
    R"({"order_id":12,"client_order_id":"theirs","symbol":"ETHUSD","side":"buy","price":"50",)"
    R"("original_amount":"1","executed_amount":"0"},)"
    R"({"order_id":"13","symbol":"dogeusd","side":"buy","price":"1","original_amount":"1"}])";

// A full round on a perpetual account: the orders reply gives two rows and leads to the positions
// request, whose reply ends the round. The shadows are then judged against the orders listed.
TEST(GmReconcile, SnapshotRowsReachTheDriverAndShadowsTheVenueNoLongerHoldsAreDropped) {
  GmAccountRig rig(true);
  // 0xaa and 0xbb were answered before the round; 0xcc was sent after its window.
  OrderMarks& marks = rig.venue->marks();
  for (const uint64_t id : {0xaaull, 0xbbull, 0xccull}) marks.note_sent(id, rig.mono_ns);
  // Only 0xaa and 0xbb are marked as answered. 0xcc was noted at the same clock reading but has no
  // answer, so its absence from the snapshot is no proof that it is gone.
  marks.answer(0xaa);
  marks.answer(0xbb);
  uint64_t seq = 0;
  for (const uint64_t id : {0xaaull, 0xbbull, 0xccull}) {
    OrderShadow s;
    s.key = id;
    // Sequences 1, 2 and 3 follow the order in which the ids were noted as sent.
    s.sequence = ++seq;
    ASSERT_NE(rig.venue->shadows().put(s), nullptr);
  }
  grt_start_round(rig);
  ASSERT_TRUE(rig.answer_one("/v1/orders", 200, kGrtOrders));
  ASSERT_EQ(rig.pending("/v1/positions").size(), 1u);
  ASSERT_TRUE(rig.answer_one(
      "/v1/positions", 200,
      R"({"openPositions":[{"symbol":"btcgusdperp","quantity":"-0.5","average_cost":"30000"}]})"));
  const std::vector<RigEvent> events = rig.events();
  const auto orders = grt_rows(events, kReconcileOpenOrder);
  ASSERT_EQ(orders.size(), 2u);  // dogeusd is not traded here
  EXPECT_EQ(orders[0].header.instrument, rig.btc);
  EXPECT_EQ(orders[0].side, 1);
  // Status 2 goes with 0.5 executed out of 2. The second order, with nothing executed, has status
  // 1.
  EXPECT_EQ(orders[0].status, 2);
  EXPECT_EQ(orders[0].client_order_id, 0xaau);
  EXPECT_EQ(std::string(orders[0].venue_order_id, orders[0].venue_order_id_len), "11");
  // Prices and quantities are integers scaled by 1e8: 100 becomes 10'000'000'000, and the executed
  // 0.5 becomes 50'000'000.
  EXPECT_EQ(orders[0].price, 10'000'000'000);
  EXPECT_EQ(orders[0].qty, 200'000'000);
  EXPECT_EQ(orders[0].filled, 50'000'000);
  EXPECT_EQ(orders[1].header.instrument, rig.eth);
  EXPECT_EQ(orders[1].side, 0);
  EXPECT_EQ(orders[1].status, 1);
  // "theirs" does not parse as one of this system's ids. The row is still reported, with client id
  // 0, and can be told apart by its venue order id.
  EXPECT_EQ(orders[1].client_order_id, 0u);  // not one of this system's ids
  EXPECT_EQ(std::string(orders[1].venue_order_id, orders[1].venue_order_id_len), "12");
  const auto positions = grt_rows(events, kReconcilePosition);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].header.instrument, rig.perp);
  // The sign is kept: a short of 0.5 is -0.5 times 1e8. The entry price of 30000 is scaled in the
  // same way.
  EXPECT_EQ(positions[0].position, -50'000'000);
  EXPECT_EQ(positions[0].entry_price, 3'000'000'000'000);
  EXPECT_NE(drain_log().find("g: BTCGUSDPERP position -0.5 @ 30000"), std::string::npos);
  // 0xbb was in the window and is not open any more.
  EXPECT_EQ(rig.venue->reconcile_driver().shadows_dropped(), 1u);
  // Each shadow has its own reason: 0xaa stays because the snapshot lists it, 0xbb goes because it
  // was answered and is not listed, and 0xcc stays because it is unanswered.
  EXPECT_NE(rig.venue->shadows().find(0xaa), nullptr);
  EXPECT_EQ(rig.venue->shadows().find(0xbb), nullptr);
  EXPECT_NE(rig.venue->shadows().find(0xcc), nullptr);
  EXPECT_EQ(rig.venue->reconcile_driver().rounds_completed(), 1u);
}

// A flat perpetual still gives a row, with zero position and entry price, so a position held from
// earlier can be cleared. No row at all would say nothing about it.
TEST(GmReconcile, APerpetualWithoutAnOpenPositionIsReportedFlat) {
  GmAccountRig rig(true);
  grt_start_round(rig);
  ASSERT_TRUE(rig.answer_one("/v1/orders", 200, "[]"));
  // A bare empty array is accepted as "no positions", whereas an object without openPositions
  // fails the round.
  ASSERT_TRUE(rig.answer_one("/v1/positions", 200, "[]"));
  const auto positions = grt_rows(rig.events(), kReconcilePosition);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].position, 0);
  EXPECT_EQ(positions[0].entry_price, 0);
}

// Without the perpetual flag, the orders reply is the last step of a reconcile round and the
// balances reply the last step of a balance round.
TEST(GmReconcile, ASpotAccountEndsItsRoundsWithoutPositionsOrMargin) {
  GmAccountRig rig;
  grt_start_round(rig);
  ASSERT_TRUE(rig.answer_one("/v1/orders", 200, kGrtOrders));
  EXPECT_TRUE(rig.pending("/v1/positions").empty());
  EXPECT_EQ(grt_rows(rig.events(), kReconcileOpenOrder).size(), 2u);
  EXPECT_EQ(rig.venue->reconcile_driver().rounds_completed(), 1u);
  // Balances run as their own round, started by this tick and not by the reconcile round that has
  // just completed.
  rig.venue->reconcile_driver().balance_tick();
  ASSERT_TRUE(rig.answer_one("/v1/balances", 200,
                             R"([{"currency":"BTC","amount":"1","available":"1"}])"));
  EXPECT_TRUE(rig.pending("/v1/margin").empty());
  EXPECT_EQ(grt_balances(rig.events()).size(), 1u);
}

// Covers an HTTP error without a body, a good status with a body of the wrong shape, a bad field
// within a row, and an error reply with a reason. Each must fail the round once and count one REST
// error, even when the status was 200.
TEST(GmReconcile, AFailedReplyFailsItsRound) {
  struct Case {
    const char* target;  // the step that fails
    int32_t status;
    const char* body;
    const char* log;
    uint64_t rest_errors;
  };
  const Case cases[] = {
      {"/v1/orders", 503, "", "g: orders failed: HTTP 503", 1},
      {"/v1/orders", 200, R"({"x":1})", "g: orders failed (orders: not an array)", 1},
      {"/v1/orders", 200, R"([{"order_id":"1","symbol":"btcusd","price":"x"}])",
       "g: orders failed (orders: bad price for 1)", 1},
      {"/v1/positions", 200, R"({"positions":[]})",
       "g: positions failed (positions: no openPositions)", 1},
      {"/v1/positions", 400, R"({"result":"error","reason":"InvalidNonce","message":"m"})",
       "g: positions failed: InvalidNonce m", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    GmAccountRig rig(true);
    grt_start_round(rig);
    // Positions are asked for only after the orders reply, so these cases first need a good, empty
    // one.
    if (std::string_view(c.target) == "/v1/positions") {
      ASSERT_TRUE(rig.answer_one("/v1/orders", 200, "[]"));
    }
    (void)drain_log();
    ASSERT_TRUE(rig.answer_one(c.target, c.status, c.body));
    EXPECT_EQ(rig.venue->reconcile_driver().rounds_failed(), 1u);
    // A failed round must not stay in flight, or it would look as if a reply were still awaited.
    EXPECT_FALSE(rig.venue->reconcile_driver().in_flight());
    // In the bad price case this means the unreadable order does not reach the driver as a
    // half-filled row.
    EXPECT_TRUE(grt_rows(rig.events(), kReconcileOpenOrder).empty());
    EXPECT_EQ(rig.venue->rest_errors(), c.rest_errors);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// One balance round with two requests: the wallet rows are held back until the margin reply is in,
// and then all rows are published together.
TEST(GmReconcile, BalancesAndTheMarginAccountBecomeBalanceRows) {
  GmAccountRig rig(true);
  rig.venue->reconcile_driver().balance_tick();
  // BTC has more available than its amount, and DOGE is not an asset of this rig, so it gives no
  // row.
  ASSERT_TRUE(rig.answer_one("/v1/balances", 200,
                             R"([{"currency":"BTC","amount":"10","available":"12"},)"
                             R"({"currency":"usd","amount":"100","available":"40"},)"
                             R"({"currency":"DOGE","amount":"5","available":"5"}])"));
  const auto margin = rig.pending("/v1/margin");
  ASSERT_EQ(margin.size(), 1u);
  // The margin request names the perpetual's symbol as the last field of its payload.
  EXPECT_NE(rig.sent[margin[0]].payload.find(R"(,"symbol":"btcgusdperp"})"), std::string::npos)
      << rig.sent[margin[0]].payload;
  EXPECT_TRUE(grt_balances(rig.events()).empty());  // the round waits for the margin
  rig.answer(margin[0], 200,
             R"({"margin_assets_value":"1000","initial_margin":"200","available_margin":"800",)"
             R"("margin_maintenance_limit":"50"})");
  const auto rows = grt_balances(rig.events());
  // BTC and USD from the wallet and one more USD row from the margin account. The size must be
  // asserted before the loop, which uses it to index the three expected rows.
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    const char* asset;
    int64_t free;
    int64_t locked;
    int64_t total;
    int64_t maintenance;
  };
  // Scaled by 1e8. For BTC the available 12 exceeds the amount 10, so the total is raised to 12
  // and locked is 0 instead of -2. For USD, 100 less 40 available leaves 60 locked. The margin row
  // takes 800 free, 200 initial margin as locked, 1000 as total and 50 as maintenance.
  const Want want[] = {{"BTC", 1'200'000'000, 0, 1'200'000'000, 0},
                       {"USD", 4'000'000'000, 6'000'000'000, 10'000'000'000, 0},
                       {"USD", 80'000'000'000, 20'000'000'000, 100'000'000'000, 5'000'000'000}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(rows[i].name, rows[i].name_len), want[i].asset);
    EXPECT_EQ(rows[i].free, want[i].free);
    EXPECT_EQ(rows[i].locked, want[i].locked);
    EXPECT_EQ(rows[i].total, want[i].total);
    EXPECT_EQ(rows[i].maintenance, want[i].maintenance);
    // No row carried a time: the venue clock's.
    EXPECT_EQ(rows[i].venue_ns, rig.wall_ms * 1'000'000);
  }
  // Two rows are named USD, so the name alone does not tell them apart. The row built from the
  // margin reply has this bit set.
  EXPECT_NE(rows[2].row_flags & 4, 0);
}

// The refusal is remembered across rounds: the first asks for margin and is told there is no such
// account, the second ends with the balances reply.
TEST(GmReconcile, AnAccountWithoutDerivativesIsNotAskedForMarginAgain) {
  GmAccountRig rig(true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rig.mono_ns += 2'000'000'000;
    rig.venue->reconcile_driver().balance_tick();
    ASSERT_TRUE(rig.answer_one("/v1/balances", 200,
                               R"([{"currency":"BTC","amount":"1","available":"1"}])"));
    if (round == 0) {
      // An error reply, but one that does not fail the round: the wallet balances already received
      // are still published.
      ASSERT_TRUE(rig.answer_one(
          "/v1/margin", 400,
          R"({"result":"error","reason":"AccountNotOfTypeRequired","message":"spot only"})"));
      EXPECT_NE(drain_log().find("g: no derivatives account (AccountNotOfTypeRequired: spot "
                                 "only); balances without margin"),
                std::string::npos);
    }
    // In the first round this is empty because the request was answered, in the second because
    // none was made.
    EXPECT_TRUE(rig.pending("/v1/margin").empty());
    EXPECT_EQ(grt_balances(rig.events()).size(), 1u);
  }
  // Both rounds count as published, including the one whose margin request was refused.
  EXPECT_EQ(rig.venue->reconcile_driver().balance_rounds_published(), 2u);
}

TEST(GmReconcile, AReplyOfARoundGoneByChangesNothing) {
  GmAccountRig rig;
  grt_start_round(rig);
  // The positions in rig.sent are taken while the request is still pending, so that it can be
  // answered after the round has been given up.
  const auto orders = rig.pending("/v1/orders");
  rig.venue->stop_account_side();  // disconnect: the round is given up
  rig.answer(orders[0], 200, kGrtOrders);
  // The reply is well formed and would have given two order rows in a live round. Here it is only
  // counted as stale.
  EXPECT_TRUE(rig.events().empty());
  EXPECT_EQ(rig.venue->account_side().counters.stale_replies, 1u);
}

// Both fetches are called directly, without the driver. They must return false and send nothing,
// so the caller knows that no reply will come.
TEST(GmReconcile, NoRoundIsAskedWhileDisconnected) {
  GmAccountRig rig;
  rig.venue->set_connected_for_test(false);
  EXPECT_FALSE(rig.venue->fetch_snapshot(1));
  EXPECT_FALSE(rig.venue->fetch_balances(1));
  EXPECT_TRUE(rig.sent.empty());
}

}  // namespace
}  // namespace quovix::venues::gemini
