// The trade channel and the order replies: link states, auth, frames of the trade API and
// REST replies into events and shadow changes, rate figures and the unknown outcomes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bybit_order_rig.hpp"

namespace quovix::venues::bybit::test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

using BybitTrade = OrderRig;

TEST_F(BybitTrade, ConfirmedAmendAliasesTheLinkIdAndAcksWithTheAmendFlag) {
  trade_live();
  send(new_order(1));
  send(amend(2, 1));
  trade_frame(R"({"reqId":"rqv000000000002","retCode":0,"retMsg":"OK","op":"order.amend",)"
              R"("data":{"orderId":"1321003749386327552","orderLinkId":"qv000000000001"},)"
              R"("header":{"X-Bapi-Limit":"10","X-Bapi-Limit-Status":"9",)"
              R"("Timenow":"1700000000123"},"connId":"x"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 2u);
  EXPECT_EQ(ev[0].amend, 1);
  EXPECT_EQ(ev[0].venue_id, "1321003749386327552");
  EXPECT_EQ(ev[0].venue_ns, 1'700'000'000'123'000'000);
  EXPECT_EQ(ev[0].instrument, 0u);
  // The stream names the order by its first link id: it reaches the newest client id.
  EXPECT_EQ(venue->order_table().current_id(1), 2u);
  EXPECT_FALSE(has_shadow(1));
  EXPECT_TRUE(has_shadow(2));
  // A second confirmed amend moves the alias on and removes the entry before it.
  send(amend(3, 2));
  trade_frame(R"({"reqId":"rqv000000000003","retCode":0,"retMsg":"OK","op":"order.amend"})");
  EXPECT_EQ(venue->order_table().current_id(1), 3u);
  EXPECT_FALSE(has_shadow(2));
  venue->drop_shadow(3);
  EXPECT_EQ(venue->order_table().current_id(1), 1u);
  EXPECT_EQ(venue->order_table().size(), 0u);
}

TEST_F(BybitTrade, RefusedAmendRemovesOnlyTheNewId) {
  trade_live();
  send(new_order(1));
  send(amend(2, 1));
  trade_frame(R"({"reqId":"rqv000000000002","retCode":110001,"retMsg":"order not exists",)"
              R"("op":"order.amend"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 68);
  EXPECT_EQ(ev[0].venue_code, 110001);
  EXPECT_EQ(ev[0].text, "order not exists");
  EXPECT_TRUE(has_shadow(1));
  EXPECT_FALSE(has_shadow(2));
  EXPECT_EQ(venue->order_table().current_id(1), 1u);
}

TEST_F(BybitTrade, CreateRepliesAckOrRejectAndSettleTheMark) {
  trade_live();
  send(new_order(1));
  send(new_order(2));
  trade_frame(R"({"reqId":"nqv000000000001","retCode":0,"retMsg":"OK","op":"order.create",)"
              R"("data":{"orderId":"abc"},"header":{"Timenow":"1700000000000"}})");
  trade_frame(R"({"reqId":"nqv000000000002","retCode":110007,"retMsg":"ab not enough",)"
              R"("op":"order.create"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].amend, 0);
  EXPECT_EQ(ev[0].venue_id, "abc");
  EXPECT_EQ(ev[1].type, 6);
  EXPECT_EQ(ev[1].client, 2u);
  EXPECT_EQ(ev[1].reason, 66);
  EXPECT_EQ(ev[1].venue_code, 110007);
  EXPECT_TRUE(has_shadow(1));
  EXPECT_FALSE(has_shadow(2));
  EXPECT_EQ(venue->marks().at(0).answered, 1);
  EXPECT_EQ(venue->marks().at(1).answered, 1);
  // A reply whose order has no shadow any more names no instrument.
  trade_frame(R"({"reqId":"nqv000000000009","retCode":10001,"retMsg":"params error",)"
              R"("op":"order.create"})");
  const std::vector<OrderEvent> late = events();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].instrument, UINT32_MAX);
}

TEST_F(BybitTrade, WithoutAcksFromRepliesACreateIsLeftToTheStreamButAnAmendIsNot) {
  BybitVenueConfig c = order_config();
  c.emit_ack_from_response = false;
  make(std::move(c));
  trade_live();
  send(new_order(1));
  trade_frame(R"({"reqId":"nqv000000000001","retCode":0,"retMsg":"OK","op":"order.create"})");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->marks().at(0).answered, 1);
  send(amend(2, 1));
  trade_frame(R"({"reqId":"rqv000000000002","retCode":0,"retMsg":"OK","op":"order.amend"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].amend, 1);
}

TEST_F(BybitTrade, ConfirmedCancelIsLeftToALivePrivateStream) {
  trade_live();
  send(new_order(1));
  send(cancel(1));
  const uint64_t before = venue->status_counts().order_events;
  venue->status_counts().user_state = kLinkLive;  // the private stream runs
  trade_frame(R"({"reqId":"cqv000000000001","retCode":0,"retMsg":"OK","op":"order.cancel"})");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(1));
  EXPECT_EQ(venue->status_counts().order_events, static_cast<int64_t>(before));

  venue->status_counts().user_state = kLinkDown;
  trade_frame(R"({"reqId":"cqv000000000001","retCode":0,"retMsg":"OK","op":"order.cancel",)"
              R"("data":{"orderId":"abc"}})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 7);
  EXPECT_EQ(ev[0].venue_id, "abc");
  EXPECT_FALSE(has_shadow(1));
}

TEST_F(BybitTrade, RefusedCancelKeepsTheShadowAndAsksTheClassesAction) {
  trade_live();
  send(new_order(1));
  send(cancel(1));
  trade_frame(R"({"reqId":"cqv000000000001","retCode":170213,"retMsg":"Order does not exist.",)"
              R"("op":"order.cancel"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].reason, 68);
  EXPECT_EQ(ev[0].venue_code, 170213);
  EXPECT_TRUE(has_shadow(1));
}

TEST_F(BybitTrade, EveryCancelOfAnOrderCarriesItsOwnReqId) {
  trade_live();
  send(new_order(1));
  send(cancel(1));
  send(cancel(1));
  ASSERT_EQ(wire.written.size(), 3u);
  EXPECT_EQ(wire.written[1].rfind(R"({"reqId":"cqv000000000001-2",)", 0), 0u);
  EXPECT_EQ(wire.written[2].rfind(R"({"reqId":"cqv000000000001-3",)", 0), 0u);
}

// "If passed, it can't be duplicated, otherwise you will get 20006"
// (https://bybit-exchange.github.io/docs/v5/websocket/trade/guideline); 20006 "reqId is
// duplicated" (https://bybit-exchange.github.io/docs/v5/error).
TEST_F(BybitTrade, CancelRefusedAsARepeatedReqIdGoesAgainOverRest) {
  trade_live();
  send(new_order(1));
  send(cancel(1));
  trade_frame(R"({"reqId":"cqv000000000001-2","retCode":20006,"retMsg":"reqId is duplicated",)"
              R"("op":"order.cancel","data":{},"retExtInfo":{},"header":{},"connId":"x"})");
  EXPECT_TRUE(events().empty());  // no cancel reject: the order is not put back
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/v5/order/cancel");
  EXPECT_EQ(rest[0].body,
            R"({"category":"linear","symbol":"BTCUSDT","orderLinkId":"qv000000000001"})");
  rest[0].reply(http_reply(
      200,
      R"({"retCode":0,"retMsg":"OK","result":{"orderId":"abc","orderLinkId":"qv000000000001"},)"
      R"("time":1700000000000})"));
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 7);
  EXPECT_EQ(ev[0].client, 1u);
  EXPECT_FALSE(has_shadow(1));

  // An order with no shadow cannot be named again: the refusal reaches the engine.
  trade_frame(R"({"reqId":"cqv000000000009-5","retCode":20006,"retMsg":"reqId is duplicated",)"
              R"("op":"order.cancel"})");
  const std::vector<OrderEvent> late = events();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].type, 8);
  EXPECT_EQ(late[0].reason, 35);  // DuplicateId
  EXPECT_EQ(rest.size(), 1u);
}

// 10016 "1. internal server error; 2. Service is restarting"; 10019 "ws trade service is
// restarting, do not accept new request" (https://bybit-exchange.github.io/docs/v5/error).
TEST_F(BybitTrade, CreateAnsweredServerErrorIsAnUnknownOutcome) {
  for (const bool over_rest : {false, true}) {
    SCOPED_TRACE(over_rest ? "REST" : "trade API");
    make(order_config());
    if (!over_rest) trade_live();
    send(new_order(1));
    venue->reconcile_driver().set_enabled(true);
    const uint64_t rounds = venue->reconcile_driver().round();
    if (over_rest) {
      ASSERT_EQ(rest.size(), 1u);
      rest[0].reply(http_reply(200, R"({"retCode":10016,"retMsg":"Server error.","result":{},)"
                                    R"("retExtInfo":{},"time":1700000000000})"));
    } else {
      trade_frame(R"({"reqId":"nqv000000000001-1","retCode":10016,"retMsg":"Server error.",)"
                  R"("op":"order.create","data":{},"retExtInfo":{},"header":{},"connId":"x"})");
    }
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(has_shadow(1));
    // Settled: no unanswered mark is left (the round drops the answered ones).
    const OrderMarks& m = venue->marks();
    for (uint64_t i = 0; i < m.count; ++i) EXPECT_EQ(m.at(i).answered, 1);
    EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
    EXPECT_EQ(count_of(drain_log(), "order qv000000000001 outcome unknown (Server error.)"), 1u);
    EXPECT_GT(venue->reconcile_driver().round(), rounds);
    // The 1 s back-off: the next order is refused locally, and taken a second later.
    send(new_order(2));
    std::vector<OrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].reason, 67);
    mono_ns += 1'000'000'001;
    send(new_order(3));
    EXPECT_TRUE(events().empty());
  }

  make(order_config());
  trade_live();
  send(new_order(1));
  trade_frame(R"({"reqId":"nqv000000000001-1","retCode":10019,)"
              R"("retMsg":"ws trade service is restarting, do not accept new request",)"
              R"("op":"order.create"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].venue_code, 10019);
  EXPECT_FALSE(has_shadow(1));
}

// 110008 "The order has been completed or cancelled"
// (https://bybit-exchange.github.io/docs/v5/error).
TEST_F(BybitTrade, CancelOfAFinishedOrderIsAnUnknownOrderAndAsksAReconcile) {
  trade_live();
  send(new_order(1));
  send(cancel(1));
  venue->reconcile_driver().set_enabled(true);
  const uint64_t rounds = venue->reconcile_driver().round();
  trade_frame(R"({"reqId":"cqv000000000001-2","retCode":110008,)"
              R"("retMsg":"The order has been completed or cancelled","op":"order.cancel"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].reason, 68);  // VenueUnknownOrder
  EXPECT_GT(venue->reconcile_driver().round(), rounds);
}

TEST_F(BybitTrade, PriceCodesReadTheMessageThroughTheVenue) {
  trade_live();
  send(new_order(1));
  send(new_order(2));
  trade_frame(R"({"reqId":"nqv000000000001","retCode":170130,)"
              R"("retMsg":"Order Price has too many decimals.","op":"order.create"})");
  trade_frame(R"({"reqId":"nqv000000000002","retCode":170130,)"
              R"("retMsg":"Data sent for paramter 'qty' is not valid.","op":"order.create"})");
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].reason, 4);   // InvalidTick
  EXPECT_EQ(ev[1].reason, 64);  // VenueReject
}

TEST_F(BybitTrade, RateLimitCoolsDownUntilTheVenueWindowResets) {
  struct Case {
    const char* header;  // the reply's "header" members
    const char* logged;
  };
  const Case cases[] = {
      {R"("X-Bapi-Limit-Reset-Timestamp":"RESET+2500")", "cooling down 2500 ms"},
      {R"("X-Bapi-Limit-Reset-Timestamp":"RESET-1")", "cooling down 0 ms"},
      {R"("X-Bapi-Limit":"10")", "cooling down 10000 ms"},
      // A reset further out than a ban is not believed.
      {R"("X-Bapi-Limit-Reset-Timestamp":"RESET+86400000")", "cooling down 600000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    make(order_config());
    trade_live();
    send(new_order(1));
    std::string header = c.header;
    for (const char* sign : {"+", "-"}) {
      const std::size_t at = header.find(std::string("RESET") + sign);
      if (at == std::string::npos) continue;
      const std::size_t end = header.find('"', at);
      const int64_t delta = std::stoll(header.substr(at + 6, end - at - 6));
      const int64_t reset = *sign == '+' ? wall_ms + delta : wall_ms - delta;
      header.replace(at, end - at, std::to_string(reset));
    }
    trade_frame(R"({"reqId":"nqv000000000001","retCode":10006,"retMsg":"Too many visits!",)"
                R"("op":"order.create","header":{)" +
                header + "}}");
    (void)events();
    EXPECT_EQ(count_of(drain_log(), c.logged), 1u);
    EXPECT_EQ(venue->order_counters().rate_limited, 1u);
  }
}

TEST_F(BybitTrade, FatalAndRateLimitClassesActOnTheVenue) {
  trade_live();
  send(new_order(1));
  trade_frame(R"({"reqId":"nqv000000000001","retCode":10006,"retMsg":"Too many visits!",)"
              R"("op":"order.create"})");
  (void)events();
  // The limiter is paused: the next order is refused locally.
  send(new_order(2));
  std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, 67);
  EXPECT_EQ(count_of(drain_log(), "rate limited (10006 Too many visits!); cooling down 10000 ms"),
            1u);

  make(order_config());
  trade_live();
  send(new_order(1));
  trade_frame(R"({"reqId":"nqv000000000001","retCode":10003,"retMsg":"Invalid api key",)"
              R"("op":"order.create"})");
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[1].type, 13);  // the venue kill the engine is asked for
  EXPECT_TRUE(venue->venue_fatal());
  send(new_order(2));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "venue fatal");
}

TEST_F(BybitTrade, FramesThatAreNoOrderReplies) {
  trade_live();
  send(new_order(1));
  trade_frame(R"({"op":"pong","args":["1700000000000"],"conn_id":"x"})");
  trade_frame(R"({"success":true,"ret_msg":"pong","op":"ping","conn_id":"x"})");
  trade_frame("not json at all");
  trade_frame(R"({"reqId":"someone-else","retCode":10001,"retMsg":"params error",)"
              R"("op":"order.create"})");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->order_counters().malformed_frames, 1u);
  EXPECT_EQ(venue->order_counters().foreign_errors, 1u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "by: malformed trade frame"), 1u);
  EXPECT_EQ(count_of(log, "by: trade error for 'someone-else': 10001 params error"), 1u);
  EXPECT_EQ(venue->marks().at(0).answered, 0);
}

TEST_F(BybitTrade, AuthFailureWithoutAClassIsFatal) {
  trade_frame(R"({"retCode":10001,"retMsg":"bad sign","op":"auth","connId":"x"})");
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_EQ(count_of(drain_log(), "by: trade auth failed: 10001 bad sign"), 1u);
  trade_frame(R"({"retCode":0,"retMsg":"OK","op":"auth","connId":"x"})");
  EXPECT_EQ(count_of(drain_log(), "by: trade stream authenticated"), 1u);
}

TEST_F(BybitTrade, LinkStatesPublishDrainAndSettle) {
  venue->on_trade_state(5);  // upgraded: auth goes out, still connecting
  EXPECT_EQ(venue->trade_link(), kLinkConnecting);
  push(new_order(1));
  venue->on_trade_state(7);
  std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 14);
  EXPECT_EQ(ev[0].link, 2);
  EXPECT_EQ(ev[0].klass, 1);
  EXPECT_EQ(wire.written.size(), 1u);  // the ring was drained on Live
  EXPECT_EQ(count_of(drain_log(), "by: trade channel -> Live"), 1u);

  // A REST request and a frame are in flight when the channel goes.
  wire.refuse_after = wire.taken;
  send(new_order(2));
  ASSERT_EQ(rest.size(), 1u);
  venue->on_trade_state(8);  // stale: nothing but the state
  EXPECT_TRUE(events().empty());
  push(new_order(3));
  venue->on_trade_state(7);  // stale -> live drains quietly
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(order_ring->front(), nullptr);
  EXPECT_EQ(count_of(drain_log(), "trade channel -> Live"), 0u);

  venue->on_trade_state(10);  // back-off: lost
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 14);
  EXPECT_EQ(ev[0].link, 0);
  EXPECT_EQ(count_of(drain_log(), "by: trade channel lost"), 1u);
  const OrderMarks& m = venue->marks();
  ASSERT_EQ(m.count, 3u);
  EXPECT_EQ(m.at(0).answered, 1);  // the frame's
  EXPECT_EQ(m.at(1).answered, 0);  // the REST request's
  EXPECT_EQ(venue->trade_link(), kLinkDown);
  // Down, new orders take REST.
  send(new_order(4));
  EXPECT_EQ(rest.size(), 3u);
}

TEST_F(BybitTrade, LossCancelsEverySymbolOverRestOnlyWhenItMay) {
  struct Sent {
    std::string target;
  };
  std::vector<Sent> sent;
  const auto sender = [&sent](std::string_view, std::string_view target, std::string_view,
                              std::function<void(const net::HttpResponse&)>) {
    sent.push_back({std::string(target)});
    return true;
  };
  const uint32_t ids[] = {0};
  struct Case {
    const char* name;
    bool dry_run;
    bool secret;
    bool cancel_on_loss;
    std::size_t expected;
  };
  const Case cases[] = {
      {"keys, not a dry run", false, true, true, 1},
      {"no secret", false, false, true, 0},
      {"switched off", false, true, false, 0},
      {"dry run", true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    BybitVenueConfig config = order_config();
    config.dry_run = c.dry_run;
    config.cancel_on_order_channel_loss = c.cancel_on_loss;
    if (!c.secret) config.api_secret.clear();
    make(std::move(config));
    venue->set_rest_sender_for_test(sender);
    venue->subscribe(ids, 1);
    venue->set_connected_for_test(true);
    trade_live();
    venue->on_trade_state(0);
    EXPECT_EQ(sent.size(), c.expected);
    if (c.expected == 1) {
      EXPECT_EQ(sent[0].target, "/v5/order/cancel-all");
    }
    venue->set_connected_for_test(false);
  }
}

TEST_F(BybitTrade, RestRepliesOfUnknownOutcomeKeepTheOrder) {
  struct Case {
    const char* name;
    net::HttpResponse reply;
    const char* why;
    bool backs_off;  // a busy venue: the next order waits
  };
  net::HttpResponse broken;
  broken.error = net::NetError::closed;
  broken.error_text = "closed";
  const Case cases[] = {
      {"HTML 502", http_reply(502, "<html><body>502 Bad Gateway</body></html>"),
       "(unreadable reply)", true},
      {"transport failure", broken, "outcome unknown", false},
      {"unreadable body under 200", http_reply(200, "{\"retCode\":"), "(unreadable reply)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(order_config());
    send(new_order(1));
    ASSERT_EQ(rest.size(), 1u);
    rest[0].reply(c.reply);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(has_shadow(1));
    EXPECT_EQ(venue->marks().at(0).answered, 1);
    EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "order qv000000000001 outcome unknown"), 1u);
    EXPECT_EQ(count_of(log, c.why), 1u);
    send(new_order(2));
    const std::vector<OrderEvent> ev = events();
    if (c.backs_off) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].reason, 67);  // VenueRateLimit, refused locally
    } else {
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(rest.size(), 2u);
    }
  }
}

// A cancel or amend the venue may have applied (no answer, a gateway's page, a success
// status over an unreadable body): no refusal, both shadows stay, a round tells.
TEST_F(BybitTrade, RestCancelOrAmendOfUnknownOutcomeKeepsTheOrders) {
  net::HttpResponse broken;
  broken.error = net::NetError::closed;
  broken.error_text = "closed";
  const struct {
    const char* name;
    bool cancel;
    net::HttpResponse reply;
    const char* warn;
  } cases[] = {
      {"cancel, transport failure", true, broken, "cancel of order qv000000000001 outcome unknown"},
      {"cancel, HTML 502", true, http_reply(502, "<html>502</html>"),
       "cancel of order qv000000000001 outcome unknown (unreadable reply)"},
      {"cancel, unreadable under 200", true, http_reply(200, "{\"retCode\":"),
       "cancel of order qv000000000001 outcome unknown (unreadable reply)"},
      {"amend, transport failure", false, broken, "amend of order qv000000000002 outcome unknown"},
      {"amend, unreadable under 200", false, http_reply(200, "{\"retCode\":"),
       "amend of order qv000000000002 outcome unknown (unreadable reply)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(order_config());
    send(new_order(1));
    if (c.cancel) {
      send(cancel(1));
    } else {
      send(amend(2, 1));
    }
    ASSERT_EQ(rest.size(), 2u);
    (void)events();
    (void)drain_log();
    rest[1].reply(c.reply);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(has_shadow(1));
    if (!c.cancel) {
      EXPECT_TRUE(has_shadow(2));
    }
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, c.warn), 1u) << log;
  }
}

TEST_F(BybitTrade, RestRepliesBookedLikeTradeReplies) {
  send(new_order(1));
  send(new_order(2));
  send(cancel(1));
  ASSERT_EQ(rest.size(), 3u);
  rest[0].reply(http_reply(
      200,
      R"({"retCode":0,"retMsg":"OK","result":{"orderId":"abc","orderLinkId":"qv000000000001"},)"
      R"("time":1700000000000})"));
  // retCode 0 under a refusing status is a refusal, not an ack.
  rest[1].reply(http_reply(400, R"({"retCode":0,"retMsg":"OK","result":{},"time":1})"));
  rest[2].reply(http_reply(200, R"({"retCode":0,"retMsg":"OK","result":{"orderId":"abc"}})"));
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].venue_id, "abc");
  EXPECT_EQ(ev[0].venue_ns, 1'700'000'000'000'000'000);
  EXPECT_EQ(ev[1].type, 6);
  EXPECT_EQ(ev[1].client, 2u);
  EXPECT_EQ(ev[1].venue_code, 400);
  EXPECT_EQ(ev[2].type, 7);
  EXPECT_FALSE(has_shadow(1));
  EXPECT_FALSE(has_shadow(2));
  EXPECT_EQ(venue->status_counts().rest_replies, 3);
}

TEST_F(BybitTrade, RateHeadersMoveTheOrderWindowAnd403PausesIt) {
  BybitVenueConfig c = order_config();
  c.orders_per_second = 50;
  make(std::move(c));
  send(new_order(1));
  net::HttpResponse r = http_reply(200, R"({"retCode":0,"retMsg":"OK","result":{}})");
  r.headers[0] = {"X-Bapi-Limit", "20"};
  r.headers[1] = {"X-Bapi-Limit-Status", "15"};
  r.header_count = 2;
  rest[0].reply(r);
  EXPECT_EQ(venue->rate().order_windows[0].limit, 20u);
  EXPECT_EQ(venue->rate().order_windows[0].used, 5u);
  (void)events();
  // A window whose interval has passed starts again on the interval grid, empty of what
  // this limiter booked.
  mono_ns += 2'500'000'000;
  venue->apply_rate_headers(r, true);
  const RateWindow& win = venue->rate().order_windows[0];
  EXPECT_EQ(win.pending, 0u);
  EXPECT_LE(win.start, mono_ns);
  EXPECT_LT(mono_ns - win.start, win.interval);
  EXPECT_EQ((win.start + win.offset) % win.interval, 0);
  // Another endpoint's budget (a reconcile page's) says nothing of the orders'.
  net::HttpResponse page = r;
  page.headers[0] = {"X-Bapi-Limit", "50"};
  page.headers[1] = {"X-Bapi-Limit-Status", "49"};
  venue->apply_rate_headers(page, false);
  EXPECT_EQ(win.limit, 20u);
  EXPECT_EQ(win.used, 5u);

  // A 403 from any endpoint pauses order entry.
  venue->apply_rate_headers(http_reply(403, "forbidden"), false);
  EXPECT_EQ(count_of(drain_log(), "by: HTTP 403 (IP rate limit): REST paused for 10 minutes"), 1u);
  send(new_order(2));
  const std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, 67);
  mono_ns += 601'000'000'000;  // ten minutes on, the limiter admits again
  send(new_order(3));
  EXPECT_TRUE(events().empty());
}

TEST_F(BybitTrade, TickPingsALiveTradeChannelAndReopensAFullTable) {
  venue->send_trade_ping();  // not live: nothing
  EXPECT_TRUE(wire.written.empty());
  trade_live();
  venue->send_trade_ping();
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(wire.written[0], R"({"req_id":"ping","op":"ping"})");
  wire.refuse_after = wire.taken;
  venue->send_trade_ping();
  EXPECT_EQ(venue->status_counts().send_failures, 1);

  for (uint64_t id = 1000; venue->order_table().size() < BybitOrderTable::kCeiling; ++id) {
    ASSERT_TRUE(venue->order_table().upsert(id, OrderShadow{}));
  }
  send(new_order(1));
  send(new_order(2));
  venue->tick_orders();  // still full: the latch stays
  (void)drain_log();
  venue->drop_shadow(1000);
  venue->tick_orders();
  EXPECT_EQ(count_of(drain_log(),
                     "by: order table has room again (7167 orders); 2 order(s) were refused"),
            1u);
  venue->tick_orders();
  EXPECT_EQ(count_of(drain_log(), "has room again"), 0u);
}

}  // namespace
}  // namespace quovix::venues::bybit::test
