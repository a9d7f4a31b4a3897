// The USD-M order replies: WebSocket API frames and REST replies rewritten into their
// form, the order table they keep in step, the REST road's failures and its signed
// target, and the IP ban's closed road.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/net/net_error.hpp"
#include "venues/binance_common/binance_test_keys.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"
#include "venues/binance_usdm/usdm_order_rig.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

using UsdmOrderRepliesTest = UsdmOrderRig;

TEST_F(UsdmOrderRepliesTest, ACancelAfterAModifyCountsOnlyTheNewIdsShare) {
  order_live();
  send(new_order(1));
  order_frame(R"({"id":"nqv000000000001","status":200,"result":{"orderId":77,"symbol":"BTCUSDT",)"
              R"("status":"NEW","executedQty":"0","updateTime":1700000000100}})");
  std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].venue_id, "77");
  EXPECT_EQ(ev[0].venue_ns, 1700000000100LL * 1000000);

  send(modify(2, 1));
  EXPECT_NE(wire.written.back().find(R"("origClientOrderId":"qv000000000001")"), std::string::npos);
  order_frame(R"({"id":"rqv000000000002","status":200,"result":{"orderId":77,"symbol":"BTCUSDT",)"
              R"("status":"PARTIALLY_FILLED","executedQty":"2","updateTime":1700000000200}})");
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 2u);
  EXPECT_FALSE(has_shadow(1));
  ASSERT_TRUE(has_shadow(2));
  EXPECT_EQ(venue->order_table().find(2)->reported_filled, 2 * kE8);
  EXPECT_EQ(venue->order_table().current_id(1), 2u);

  send(cancel(2));
  EXPECT_NE(wire.written.back().find(R"("origClientOrderId":"qv000000000001")"), std::string::npos);
  order_frame(R"({"id":"cqv000000000002","status":200,"result":{"orderId":77,"symbol":"BTCUSDT",)"
              R"("status":"CANCELED","executedQty":"5","updateTime":1700000000300}})");
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 7);
  EXPECT_EQ(ev[0].client, 2u);
  EXPECT_EQ(ev[0].qty, 3 * kE8);
  EXPECT_FALSE(has_shadow(2));
  EXPECT_EQ(venue->order_table().index_size(), 0u);
}

TEST_F(UsdmOrderRepliesTest, AModifyTheVenueCancelledEndsBothIds) {
  struct Case {
    const char* name;
    uint8_t order_type;
    const char* status;
    int reason;
  };
  const Case cases[] = {
      {"post-only, EXPIRED", 2, "EXPIRED", 65},
      {"limit, CANCELED", 0, "CANCELED", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire = ScriptedOrderWire{};
    make(order_config());
    order_live();
    send(new_order(1, c.order_type));
    send(modify(2, 1));
    order_frame(std::string(R"({"id":"rqv000000000002","status":200,"result":{"orderId":77,)") +
                R"("symbol":"BTCUSDT","status":")" + c.status + R"(","executedQty":"0"}})");
    const std::vector<OrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, 7);
    EXPECT_EQ(ev[0].client, 1u);
    EXPECT_EQ(ev[0].qty, 0);
    EXPECT_EQ(ev[1].type, 6);
    EXPECT_EQ(ev[1].client, 2u);
    EXPECT_EQ(ev[1].reason, c.reason);
    EXPECT_EQ(ev[1].text, "modify cancelled the order");
    EXPECT_EQ(venue->order_table().size(), 0u);
  }
}

TEST_F(UsdmOrderRepliesTest, VenueErrorsRejectByTheirClass) {
  order_live();
  send(new_order(1));
  send(new_order(3));
  send(modify(4, 3));
  send(cancel(3));
  order_frame(R"({"id":"nqv000000000001","status":400,"error":{"code":-2019,"msg":"Margin is insufficient."}})");
  order_frame(R"({"id":"rqv000000000004","status":400,"error":{"code":-5022,"msg":"Post Only order will be rejected."}})");
  order_frame(R"({"id":"cqv000000000003","status":400,"error":{"code":-2011,"msg":"Unknown order sent."}})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 66);
  EXPECT_EQ(ev[0].venue_code, -2019);
  EXPECT_EQ(ev[0].text, "Margin is insufficient.");
  EXPECT_EQ(ev[1].type, 6);
  EXPECT_EQ(ev[1].reason, 65);
  EXPECT_EQ(ev[2].type, 8);
  EXPECT_EQ(ev[2].reason, 68);
  EXPECT_EQ(ev[2].venue_code, -2011);
  // The same -2011 answers the cancel of an order that has just filled: left open.
  EXPECT_EQ(ev[2].reject_flags, kRejectOutcomeOpen);
  EXPECT_EQ(ev[0].reject_flags, 0);
  EXPECT_FALSE(has_shadow(1));
  EXPECT_FALSE(has_shadow(4));
  // The original of a refused modify and the order a refused cancel addressed still work.
  EXPECT_TRUE(has_shadow(3));
  // -2011 is class 4: the error policy asks the driver for one round.
  EXPECT_EQ(venue->order_counters().reconcile_requests, 1u);
  EXPECT_EQ(venue->reconcile_requests(), 1u);
}

TEST_F(UsdmOrderRepliesTest, ARepliesOfAnAmendLetterAndStrayErrorsPostNothing) {
  order_live();
  send(new_order(1));
  order_frame(R"({"id":"aqv000000000001","status":200,"result":{"orderId":1}})");
  order_frame(R"({"id":"other","status":400,"error":{"code":-1100,"msg":"bad"}})");
  order_frame(R"({"id":"nqv00000000)");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(1));
  const std::string log = log_lines();
  EXPECT_NE(log.find("WS API error for id 'other'"), std::string::npos);
  EXPECT_NE(log.find("malformed WS API frame"), std::string::npos);
  EXPECT_EQ(venue->order_counters().malformed, 1u);
}

TEST_F(UsdmOrderRepliesTest, RestRepliesBecomeTheSameEvents) {
  struct Case {
    const char* name;
    int kind;  // 0 new, 1 cancel
    int32_t status;
    const char* body;
    int type;  // 0: none
    int reason;
    bool shadow_after;
    uint64_t reconciles;
  };
  const Case cases[] = {
      {"new, 200 empty body: acknowledged", 0, 200, "", 5, -1, true, 0},
      {"new, 200 with its orderId", 0, 200, R"({"orderId":91,"status":"NEW"})", 5, -1, true, 0},
      {"new, 503 empty body: outcome unknown", 0, 503, "", 0, -1, true, 1},
      {"new, 408 empty body: outcome unknown", 0, 408, "", 0, -1, true, 1},
      {"new, -1007: outcome unknown", 0, 400, R"({"code":-1007,"msg":"Timeout waiting"})", 0, -1,
       true, 1},
      {"new, 400 refused", 0, 400, R"({"code":-4164,"msg":"notional too small"})", 6, 6, false, 0},
      {"new, 200 unreadable: outcome unknown", 0, 200, "<html>", 0, -1, true, 1},
      {"cancel, 503 empty body: outcome unknown", 1, 503, "", 0, -1, true, 1},
      {"cancel, 200 unreadable: outcome unknown", 1, 200, "<html>", 0, -1, true, 1},
      {"cancel, 400 unreadable: refused", 1, 400, "<html>", 8, 64, true, 0},
      {"cancel, 200", 1, 200, R"({"orderId":91,"status":"CANCELED","executedQty":"0"})", 7, -1,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest.clear();
    make(order_config());
    if (c.kind == 1) {
      send(new_order(1));
      rest.clear();
      send(cancel(1));
    } else {
      send(new_order(1));
    }
    ASSERT_EQ(rest.size(), 1u);
    rest[0].reply(http_response(c.status, c.body));
    const std::vector<OrderEvent> ev = events();
    if (c.type == 0) {
      EXPECT_TRUE(ev.empty());
      EXPECT_NE(log_lines().find("outcome unknown"), std::string::npos);
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type, c.type);
      EXPECT_EQ(ev[0].client, 1u);
      if (c.reason >= 0) {
      EXPECT_EQ(ev[0].reason, c.reason);
    }
    }
    EXPECT_EQ(has_shadow(1), c.shadow_after);
    EXPECT_EQ(venue->order_counters().reconcile_requests, c.reconciles);
    EXPECT_EQ(venue->status_counts().rest_replies, 1);
    // The new order's mark is settled by any answer.
    if (c.kind == 0) {
      EXPECT_EQ(venue->marks().at(0).answered, 1);
    }
  }
}

TEST_F(UsdmOrderRepliesTest, ATransportFailureLeavesAWrittenNewOrderToTheVenue) {
  struct Case {
    const char* name;
    bool target_ran;
    int kind;
    int type;
    bool shadow_after;
  };
  const Case cases[] = {
      {"new order written, then timed out", true, 0, 0, true},
      {"new order never written", false, 0, 6, false},
      {"cancel written, then timed out: outcome unknown", true, 1, 0, true},
      {"cancel never written", false, 1, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest.clear();
    make(order_config());
    send(new_order(1));
    if (c.kind == 1) {
      rest.clear();
      send(cancel(1));
    }
    ASSERT_EQ(rest.size(), 1u);
    if (c.target_ran) (void)rest[0].target();
    net::HttpResponse failed;
    failed.error = net::NetError::timeout;
    failed.written = c.target_ran;
    rest[0].reply(failed);
    const std::vector<OrderEvent> ev = events();
    if (c.type == 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type, c.type);
      EXPECT_EQ(ev[0].reason, 64);
      EXPECT_EQ(ev[0].text, "timeout");
    }
    EXPECT_EQ(has_shadow(1), c.shadow_after);
    EXPECT_EQ(venue->order_counters().reconcile_requests, 1u);
    EXPECT_EQ(venue->status_counts().rest_errors, 1);
  }
}

TEST_F(UsdmOrderRepliesTest, TheRestTargetIsSignedAgainEachTimeItIsSent) {
  send(new_order(1));
  ASSERT_EQ(rest.size(), 1u);
  for (int run = 0; run < 2; ++run) {
    const std::string target = rest[0].target();
    const std::size_t q = target.find('?');
    const std::size_t sig = target.find("&signature=");
    ASSERT_NE(q, std::string::npos);
    ASSERT_NE(sig, std::string::npos);
    const std::string query = target.substr(q + 1, sig - q - 1);
    // Built at the fixture's clock, sent at the real one.
    EXPECT_EQ(query.find("timestamp=1700000000000"), std::string::npos) << query;
    EXPECT_NE(query.find("&timestamp="), std::string::npos);
    EXPECT_EQ(target.substr(sig + 11), binance::test::hmac_hex("usdm-test-secret", query));
  }
}

TEST_F(UsdmOrderRepliesTest, AfterAnIpBanNewOrdersHaveNoRoadButCancelsGo) {
  send(new_order(1));
  ASSERT_EQ(rest.size(), 1u);
  rest[0].reply(http_response(418, R"({"code":-1003,"msg":"banned"})"));
  EXPECT_TRUE(venue->rest_stopped());
  (void)events();
  send(new_order(2));
  send(modify(3, 1));
  std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  for (const OrderEvent& e : ev) {
    EXPECT_EQ(e.type, 6);
    EXPECT_EQ(e.reason, 64);
    EXPECT_EQ(e.text, "no order channel");
  }
  EXPECT_FALSE(has_shadow(2));
  EXPECT_FALSE(has_shadow(3));
  send(cancel(1));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].method, "DELETE");
  EXPECT_TRUE(events().empty());
}

TEST_F(UsdmOrderRepliesTest, AFullRestQueueRefusesAtOnce) {
  rest_accepts = false;
  send(new_order(1));
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, 36);
  EXPECT_EQ(ev[0].text, "rest queue full");
  EXPECT_FALSE(has_shadow(1));
  EXPECT_EQ(venue->status_counts().send_failures, 1);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
