// The order path: the trade-API frame and the signed REST request, the drain's batches,
// the local refusals and the corked batch that did not leave.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bybit_order_rig.hpp"
#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues::bybit::test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

// The linear post-only buy of 0.001 at 60,000 under client id 1.
constexpr const char* kGoldenBody =
    R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Limit",)"
    R"("qty":"0.001","price":"60000","timeInForce":"PostOnly",)"
    R"("orderLinkId":"qv000000000001","positionIdx":0})";

using BybitOrders = OrderRig;

TEST_F(BybitOrders, TradeApiFrameIsTheGoldenCreate) {
  trade_live();
  send(new_order(1));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(
      wire.written[0],
      std::string(R"({"reqId":"nqv000000000001-1","header":{"X-BAPI-TIMESTAMP":"1699999998500",)"
                  R"("X-BAPI-RECV-WINDOW":"3000"},"op":"order.create","args":[)") +
          kGoldenBody + "]}");
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(events().empty());
  const OrderShadow* s = venue->order_table().find(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->link_id, 1u);
  EXPECT_EQ(s->order_type, 2);
  EXPECT_EQ(s->mark_seq, venue->marks().last_sequence);
  EXPECT_EQ(venue->status_counts().orders, 1);
}

// A linear market order above lotSizeFilter.maxMktOrderQty is one the venue refuses: it
// is refused here, before the wire; a limit order of that size and a market order at the
// limit go out.
TEST_F(BybitOrders, MarketOrderAboveTheVenuesMarketLimitIsRefusedLocally) {
  trade_live();
  venue->set_max_market_qty_for_test(0, kOrdE8 / 100);  // 0.01
  send(new_order(1, 1, 0, kOrdE8 / 100 + kOrdE8 / 1000));
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 10);  // MaxOrderQty
  EXPECT_EQ(ev[0].text, "market order above maxMktOrderQty");
  EXPECT_FALSE(has_shadow(1));
  EXPECT_TRUE(wire.written.empty());
  send(new_order(2, 0, 60000 * kOrdE8, kOrdE8 / 100 + kOrdE8 / 1000));
  send(new_order(3, 1, 0, kOrdE8 / 100));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(wire.written.size(), 2u);
}

TEST_F(BybitOrders, AmendAndCancelFramesNameTheFirstIdOrTheVenueId) {
  trade_live();
  send(new_order(1));
  send(amend(2, 1));
  send(amend(3, 2));  // a second amend still names the order's first id
  send(cancel(3, "1321003749386327552"));
  ASSERT_EQ(wire.written.size(), 4u);
  const std::string head = R"(","header":{"X-BAPI-TIMESTAMP":"1699999998500",)"
                           R"("X-BAPI-RECV-WINDOW":"3000"},"op":")";
  EXPECT_EQ(wire.written[1],
            R"({"reqId":"rqv000000000002-2)" + head +
                R"(order.amend","args":[{"category":"linear","symbol":"BTCUSDT",)"
                R"("orderLinkId":"qv000000000001","qty":"0.01","price":"60100"}]})");
  EXPECT_NE(wire.written[2].find(R"("orderLinkId":"qv000000000001")"), std::string::npos);
  EXPECT_EQ(wire.written[3], R"({"reqId":"cqv000000000003-4)" + head +
                                 R"(order.cancel","args":[{"category":"linear","symbol":"BTCUSDT",)"
                                 R"("orderId":"1321003749386327552"}]})");
  const OrderShadow* s = venue->order_table().find(3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->link_id, 1u);
  EXPECT_EQ(s->prev_client_id, 2u);
  EXPECT_TRUE(has_shadow(1));  // until the amend is confirmed
}

TEST_F(BybitOrders, RestCreateIsSignedOverTheGoldenBody) {
  send(new_order(1));  // the trade channel is not live: REST
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(rest[0].target, "/v5/order/create");
  EXPECT_EQ(rest[0].body, kGoldenBody);
  // HMAC-SHA256 of "1699999998500bybit-test-key3000" and the body under
  // "bybit-test-secret", computed with python3's hmac module.
  EXPECT_EQ(rest[0].headers,
            "X-BAPI-API-KEY: bybit-test-key\r\n"
            "X-BAPI-TIMESTAMP: 1699999998500\r\n"
            "X-BAPI-RECV-WINDOW: 3000\r\n"
            "X-BAPI-SIGN: 6b546c70ca383c8de80b863c438a727a675783d991a5f8767ec4a63474be3077\r\n"
            "Content-Type: application/json\r\n");
  // The REST road marks its request, so the trade channel's loss leaves it unanswered.
  ASSERT_EQ(venue->marks().count, 1u);
  EXPECT_EQ(venue->marks().at(0).sent_over_rest, 1);
  send(amend(2, 1));
  send(cancel(2));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[1].target, "/v5/order/amend");
  EXPECT_EQ(rest[2].target, "/v5/order/cancel");
  EXPECT_EQ(rest[2].body,
            R"({"category":"linear","symbol":"BTCUSDT","orderLinkId":"qv000000000001"})");
}

// The REST road writes its request in one pass into kept texts: each must be the request
// the general builder makes of the trade API's args (the same body), signed the general
// way at the same clock, one after another so that a short request follows a long one.
TEST_F(BybitOrders, RestRequestsAreTheGeneralBuildersOverTheTradeApiArgs) {
  struct Case {
    const char* name;
    char kind;  // n new, a amend, c cancel
    uint8_t side;
    uint8_t order_type;
    uint8_t tif;
    uint8_t reduce_only;
    const char* venue_id;
    const char* path;
  };
  const Case cases[] = {
      {"post-only buy", 'n', 0, 2, 0, 0, "", "/v5/order/create"},
      {"limit sell", 'n', 1, 0, 0, 0, "", "/v5/order/create"},
      {"ioc buy", 'n', 0, 0, 1, 0, "", "/v5/order/create"},
      {"market sell reduce-only", 'n', 1, 1, 0, 1, "", "/v5/order/create"},
      {"limit buy reduce-only", 'n', 0, 0, 0, 1, "", "/v5/order/create"},
      {"amend", 'a', 0, 0, 0, 0, "", "/v5/order/amend"},
      {"cancel by link id", 'c', 0, 0, 0, 0, "", "/v5/order/cancel"},
      {"cancel by venue id", 'c', 0, 0, 0, 0, "1321003749386327552", "/v5/order/cancel"},
  };
  // Each case's args as the trade API writes them, then its REST request.
  std::vector<std::string> args;
  for (int road = 0; road < 2; ++road) {
    make(order_config());
    if (road == 0) trade_live();
    uint64_t id = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      wall_ms = kOrdWallMs + static_cast<int64_t>(id) * 997;
      NewOrderCommand n = new_order(id, c.order_type);
      n.side = c.side;
      n.tif = c.tif;
      n.reduce_only = c.reduce_only;
      send(n);
      if (c.kind == 'a') send(amend(id + 1, id));
      if (c.kind == 'c') send(cancel(id, c.venue_id));
      id += 2;
    }
    EXPECT_TRUE(events().empty());
    if (road == 0) {
      ASSERT_TRUE(rest.empty());
      for (const std::string& frame : wire.written) {
        const std::size_t at = frame.find(R"("args":[)");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(frame.compare(frame.size() - 2, 2, "]}"), 0);
        args.push_back(frame.substr(at + 8, frame.size() - 2 - (at + 8)));
      }
      continue;
    }
    ASSERT_TRUE(wire.written.empty());
    ASSERT_EQ(rest.size(), args.size());
    // Every request in the order sent: an amend's or cancel's case also checks its new order.
    std::size_t r = 0;
    uint64_t case_id = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.kind != 'n') {
        // The new order before it, checked the same way.
        RestCall call{"POST", "/v5/order/create", {}, args[r]};
        EXPECT_EQ(rest[r].target, rest_target(call));
        EXPECT_EQ(rest[r].body, call.body);
        EXPECT_EQ(rest[r].headers, sign_request(venue->request_context(), call,
                                                kOrdWallMs + static_cast<int64_t>(case_id) * 997));
        ++r;
      }
      RestCall call{"POST", c.path, {}, args[r]};
      EXPECT_EQ(rest[r].method, call.method);
      EXPECT_EQ(rest[r].target, rest_target(call));
      EXPECT_EQ(rest[r].body, call.body);
      EXPECT_EQ(rest[r].headers, sign_request(venue->request_context(), call,
                                              kOrdWallMs + static_cast<int64_t>(case_id) * 997));
      ++r;
      case_id += 2;
    }
    EXPECT_EQ(r, rest.size());
  }
}

TEST_F(BybitOrders, LinearNewOrdersAreOneWaySpotSendsNeither) {
  trade_live();
  NewOrderCommand reduce = new_order(1, 0);
  reduce.reduce_only = 1;
  send(reduce);
  send(new_order(2, 0));
  ASSERT_EQ(wire.written.size(), 2u);
  EXPECT_NE(wire.written[0].find(R"("positionIdx":0,"reduceOnly":true})"), std::string::npos);
  EXPECT_NE(wire.written[1].find(R"("positionIdx":0})"), std::string::npos);
  EXPECT_EQ(wire.written[1].find("reduceOnly"), std::string::npos);

  BybitVenueConfig spot = order_config();
  spot.category = BybitCategory::Spot;
  make(std::move(spot));
  trade_live();
  send(reduce);
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_NE(wire.written[0].find(R"("category":"spot")"), std::string::npos);
  EXPECT_EQ(wire.written[0].find("reduceOnly"), std::string::npos);
  EXPECT_EQ(wire.written[0].find("positionIdx"), std::string::npos);
}

TEST_F(BybitOrders, DrainOfSixtyFiveIsOneBatchOfSixtyFourAndOneOfOne) {
  trade_live();
  for (uint64_t id = 1; id <= 65; ++id) push(new_order(id));
  venue->drain_commands();
  EXPECT_EQ(wire.corks, 2);
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(wire.written.size(), 65u);
  EXPECT_EQ(order_ring->front(), nullptr);
  EXPECT_EQ(venue->order_table().size(), 65u);
  EXPECT_EQ(venue->marks().count, 65u);
  EXPECT_TRUE(events().empty());
}

TEST_F(BybitOrders, FrameTheWireRefusesGoesOverRest) {
  trade_live();
  wire.refuse_after = 0;
  send(new_order(1));
  EXPECT_TRUE(wire.written.empty());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body, kGoldenBody);
  EXPECT_EQ(venue->order_counters().ws_fallbacks, 1u);
  EXPECT_EQ(venue->status_counts().send_failures, 1);
  EXPECT_TRUE(events().empty());
}

// Every local refusal: one event of the right type, reason and text, and the shadow of a
// refused new order or amend gone.
TEST_F(BybitOrders, LocalRefusalTable) {
  struct Case {
    const char* name;
    std::function<void(OrderRig&)> setup;
    int kind;  // 0 new, 1 cancel, 2 amend
    int type;
    int reason;
    const char* text;
  };
  const auto dry = [](OrderRig& r) {
    BybitVenueConfig c = order_config();
    c.dry_run = true;
    r.make(std::move(c));
  };
  const auto fatal = [](OrderRig& r) {
    r.venue->apply_error_class(ErrorClass::fatal, 10003, "Invalid api key", -1);
    (void)r.events();
  };
  const auto limited = [](OrderRig& r) {
    BybitVenueConfig c = order_config();
    c.orders_per_second = 1;
    c.order_rate_threshold = 1.0;
    r.make(std::move(c));
    r.send(r.new_order(99));  // the second's second is refused
    ASSERT_EQ(r.rest.size(), 1u);
    ASSERT_TRUE(r.events().empty());
    r.rest.clear();
  };
  const auto full = [](OrderRig& r) {
    for (uint64_t id = 1000; r.venue->order_table().size() < BybitOrderTable::kCeiling; ++id) {
      ASSERT_TRUE(r.venue->order_table().upsert(id, OrderShadow{}));
    }
  };
  const auto no_rest = [](OrderRig& r) { r.venue->set_order_rest_for_test(nullptr); };
  const auto paused = [](OrderRig& r) {
    r.venue->apply_error_class(ErrorClass::hard_stop, 10004, "sign error", -1);
    r.venue->rate().halted = 0;  // the REST check alone, not the stopped limiter
    (void)r.events();
  };
  const auto queue_full = [](OrderRig& r) { r.rest_accepts = false; };
  const auto none = [](OrderRig&) {};
  const Case cases[] = {
      {"dry run new", dry, 0, 6, 2, "dry-run: orders disabled"},
      {"dry run cancel", dry, 1, 8, 2, "dry-run: orders disabled"},
      {"venue fatal new", fatal, 0, 6, 2, "venue fatal"},
      {"venue fatal amend", fatal, 2, 6, 2, "venue fatal"},
      {"amend of an unknown original", none, 2, 6, 33, "amend: original unknown"},
      {"local rate limit", limited, 0, 6, 67, "local rate limit"},
      {"order table full", full, 0, 6, 39, "order table full"},
      {"no REST channel, new", no_rest, 0, 6, 64, "no order channel"},
      {"no REST channel, cancel", no_rest, 1, 8, 64, "no order channel"},
      {"REST suspended, new", paused, 0, 6, 64, "no order channel"},
      {"REST queue full, new", queue_full, 0, 6, 36, "rest queue full"},
      {"REST queue full, cancel", queue_full, 1, 8, 36, "rest queue full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(order_config());
    c.setup(*this);
    const uint64_t before = venue->status_counts().order_events;
    if (c.kind == 0) send(new_order(7));
    if (c.kind == 1) send(cancel(7));
    if (c.kind == 2) send(amend(7, 6));
    const std::vector<OrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].client, 7u);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_EQ(venue->status_counts().order_events, static_cast<int64_t>(before + 1));
    EXPECT_FALSE(has_shadow(7));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(wire.written.empty());
  }
}

TEST_F(BybitOrders, CancelsPassWhatRefusesNewOrders) {
  // Fatal, a full table and suspended REST hold new orders back, never a cancel.
  venue->apply_error_class(ErrorClass::fatal, 10003, "Invalid api key", -1);
  for (uint64_t id = 1000; venue->order_table().size() < BybitOrderTable::kCeiling; ++id) {
    ASSERT_TRUE(venue->order_table().upsert(id, OrderShadow{}));
  }
  venue->apply_error_class(ErrorClass::hard_stop, 10004, "sign error", -1);
  (void)events();
  send(cancel(1000));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/v5/order/cancel");
  EXPECT_TRUE(events().empty());
}

TEST_F(BybitOrders, TableFullSettlesTheMarkAndCountsTheRefusal) {
  for (uint64_t id = 1000; venue->order_table().size() < BybitOrderTable::kCeiling; ++id) {
    ASSERT_TRUE(venue->order_table().upsert(id, OrderShadow{}));
  }
  push(new_order(7));
  venue->drain_commands();
  ASSERT_EQ(venue->marks().count, 1u);
  EXPECT_EQ(venue->marks().at(0).answered, 1);
  EXPECT_EQ(venue->status_counts().refused, 1);
  EXPECT_EQ(count_of(drain_log(), "order table full"), 1u);
}

TEST_F(BybitOrders, BatchWhoseSessionWentBeforeTheFlushRefusesEveryCommand) {
  trade_live();
  send(new_order(5));  // written: its shadow stands
  wire.next_outcome = venues::kBatchNotWritten;
  push(new_order(1));
  push(cancel(5));
  push(amend(2, 5));
  venue->drain_commands();
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  const int types[] = {6, 8, 6};
  const uint64_t ids[] = {1, 5, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].type, types[i]);
    EXPECT_EQ(ev[i].client, ids[i]);
    EXPECT_EQ(ev[i].reason, 36);
    EXPECT_EQ(ev[i].text, "order batch not written");
  }
  EXPECT_FALSE(has_shadow(1));
  EXPECT_FALSE(has_shadow(2));
  EXPECT_TRUE(has_shadow(5));  // a cancel keeps the shadow
  EXPECT_EQ(venue->status_counts().orders, 1);
  EXPECT_EQ(venue->status_counts().cancels, 0);
  EXPECT_EQ(venue->status_counts().replaces, 0);
  EXPECT_EQ(venue->status_counts().send_failures, 3);
}

TEST_F(BybitOrders, BatchCutInItsFlushLeavesNewOrdersToAReconcile) {
  trade_live();
  send(new_order(5));
  wire.next_outcome = venues::kBatchCutInFlush;
  push(new_order(1));
  push(cancel(5));
  venue->drain_commands();
  const std::vector<OrderEvent> ev = events();
  // The new order may be working: no event, its shadow kept, its mark settled.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].client, 5u);
  EXPECT_EQ(ev[0].text, "order batch not written");
  EXPECT_TRUE(has_shadow(1));
  EXPECT_TRUE(has_shadow(5));
  const OrderMarks& m = venue->marks();
  ASSERT_EQ(m.count, 2u);
  EXPECT_EQ(m.at(1).client_order_id, 1u);
  EXPECT_EQ(m.at(1).answered, 1);
  EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "order qv000000000001 outcome unknown (order batch cut in its flush)"),
            1u);
}

TEST_F(BybitOrders, AmendCutInItsFlushIsRefusedAndAsksAReconcile) {
  trade_live();
  send(new_order(5));
  venue->reconcile_driver().set_enabled(true);
  const uint64_t rounds = venue->reconcile_driver().round();
  wire.next_outcome = venues::kBatchCutInFlush;
  push(amend(6, 5));
  venue->drain_commands();
  const std::vector<OrderEvent> ev = events();
  // The engine keeps the old order; the venue may have the new price, so a round looks.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 6u);
  EXPECT_EQ(ev[0].text, "order batch not written");
  EXPECT_FALSE(has_shadow(6));
  EXPECT_TRUE(has_shadow(5));
  EXPECT_GT(venue->reconcile_driver().round(), rounds);
}

TEST_F(BybitOrders, ReconcileRequestsOnTheRingAreNoOrders) {
  VenueControlCommand c{};
  c.head.length = kControlBytes;
  c.head.type = kTypeControl;
  c.kind = kControlReconcile;
  push(c);
  NewOrderCommand odd = new_order(1);
  odd.head.type = 42;
  push(odd);
  venue->drain_commands();
  EXPECT_EQ(venue->order_counters().skipped, 1u);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quovix::venues::bybit::test
