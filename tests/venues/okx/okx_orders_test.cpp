// Order entry: the local refusals and what they leave behind, the op frames on the corked
// trade wire and their rounds, the fall-back to signed REST (checked by the loopback
// exchange), and the answers to REST order replies.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quovix/net/net_error.hpp"
#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx::test {
namespace {

using OkxOrders = OkxOrderRig;

bool ord_has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// The order events (types 5 to 8) among ev: a venue halt may come beside them.
std::vector<RigOrderEvent> ord_orders_only(const std::vector<RigOrderEvent>& ev) {
  std::vector<RigOrderEvent> out;
  for (const RigOrderEvent& e : ev) {
    if (e.type >= 5 && e.type <= 8) out.push_back(e);
  }
  return out;
}

// A reconcile round was asked (the driver is replaying fills or has a snapshot out).
bool ord_reconcile_asked(OkxVenue& v) {
  const ReconcileDriver& d = v.reconcile_driver();
  return d.replaying() || d.in_flight() || d.round() > 0;
}

// ---- refusals ----

TEST_F(OkxOrders, LocalRefusalsAnswerAtOnceWithTheirReasonAndText) {
  struct Case {
    const char* name;
    std::function<void(OkxOrders&)> setup;
    std::function<OrderCommand()> command;
    int type;  // -1: no event, the command went out over REST
    int reason;
    const char* text;
  };
  const auto none = [](OkxOrders&) {};
  const auto dry = [](OkxOrders& r) {
    OkxVenueConfig c = rig_order_config();
    c.dry_run = true;
    r.make(c);
  };
  const auto with_order_42 = [](OkxOrders& r) {
    r.send(new_order(42));
    r.rest.clear();
  };
  const auto fatal = [with_order_42](OkxOrders& r) {
    with_order_42(r);
    r.venue->apply_error_class(ErrorClass::fatal, 50113, "Invalid Sign");
    (void)r.events();
  };
  const auto hard_stop = [with_order_42](OkxOrders& r) {
    with_order_42(r);
    r.venue->apply_error_class(ErrorClass::hard_stop, 50007, "account blocked");
    (void)r.events();
  };
  const auto queue_full = [with_order_42](OkxOrders& r) {
    with_order_42(r);
    r.rest_accepts = false;
  };
  const auto no_channel = [with_order_42](OkxOrders& r) {
    with_order_42(r);
    r.venue->set_rest_body_sender_for_test(nullptr);
  };
  const auto new43 = [] { return new_order(43); };
  const auto cancel42 = [] { return cancel(42); };
  const auto amend43 = [] { return amend(43, 42); };
  const Case cases[] = {
      {"dry run, new", dry, new43, 6, 2, "dry-run: orders disabled"},
      {"dry run, cancel", dry, cancel42, 8, 2, "dry-run: orders disabled"},
      {"venue fatal, new", fatal, new43, 6, 2, "venue fatal"},
      {"venue fatal, amend", fatal, amend43, 6, 2, "venue fatal"},
      {"venue fatal, cancel goes", fatal, cancel42, -1, 0, ""},
      {"hard stop, new", hard_stop, new43, 6, 67, "local rate limit"},
      {"hard stop, amend", hard_stop, amend43, 6, 67, "local rate limit"},
      {"hard stop, cancel goes", hard_stop, cancel42, -1, 0, ""},
      {"amend of an unknown order", none, amend43, 6, 33, "amend: original unknown"},
      {"rest queue full, new", queue_full, new43, 6, 36, "rest queue full"},
      {"rest queue full, cancel", queue_full, cancel42, 8, 36, "rest queue full"},
      {"no REST road, new", no_channel, new43, 6, 64, "no order channel"},
      {"no REST road, cancel", no_channel, cancel42, 8, 64, "no order channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    c.setup(*this);
    const OrderCommand cmd = c.command();
    const int64_t answered = venue->status_counts().order_events;
    send(cmd);
    const std::vector<RigOrderEvent> ev = events();
    if (c.type < 0) {
      EXPECT_TRUE(ev.empty());
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(rest[0].target, "/api/v5/trade/cancel-order");
      EXPECT_EQ(rest[0].body, R"({"instId":"BTC-USDT-SWAP","clOrdId":"qv00000000002a"})");
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_EQ(ev[0].venue_code, 0);
    EXPECT_EQ(ev[0].instrument, kOrdSwap);
    EXPECT_EQ(venue->status_counts().order_events, answered + 1);
    EXPECT_TRUE(rest.empty());
    // A refused new order or amend leaves no shadow for its id.
    if (c.type == 6) {
      EXPECT_FALSE(has_shadow(43));
    }
  }
}

TEST_F(OkxOrders, AnAmendOfAnUnknownOrderUsesNoRate) {
  OkxVenueConfig c = rig_order_config();
  c.orders_per_second = 1;
  c.rate_share = 1.0;
  make(c);
  send(amend(43, 42));
  send(new_order(44));  // the window's one order
  send(new_order(45));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].reason, 33);
  EXPECT_EQ(ev[1].client, 45u);
  EXPECT_EQ(ev[1].reason, 67);
  EXPECT_EQ(ev[1].text, "local rate limit");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/api/v5/trade/order");
  EXPECT_EQ(venue->order_counters().rate_refusals, 1u);
}

TEST_F(OkxOrders, SevenThousandOneHundredSixtyEightShadowsRefuseNewIdsButNotCancels) {
  constexpr uint64_t kLive = 7168;
  for (uint64_t id = 1; id <= kLive; ++id) send(new_order(id));
  ASSERT_TRUE(events().empty());
  EXPECT_EQ(venue->status_counts().shadows, static_cast<int64_t>(kLive));
  rest.clear();
  send(new_order(kLive + 1));
  send(amend(kLive + 2, 1));
  send(cancel(1));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  for (const RigOrderEvent& e : ev) {
    EXPECT_EQ(e.type, 6);
    EXPECT_EQ(e.reason, 39);
    EXPECT_EQ(e.text, "order table full");
  }
  EXPECT_EQ(ev[0].client, kLive + 1);
  EXPECT_EQ(ev[1].client, kLive + 2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/api/v5/trade/cancel-order");
  EXPECT_EQ(venue->status_counts().refused, 2);
  EXPECT_TRUE(ord_has(log(), "order table full"));
}

TEST_F(OkxOrders, AQueueRefusalErasesTheShadowItHadJustMade) {
  rest_accepts = false;
  send(new_order(42));
  EXPECT_FALSE(has_shadow(42));
  EXPECT_EQ(venue->status_counts().shadows, 0);
  EXPECT_EQ(venue->status_counts().send_failures, 1);
  EXPECT_EQ(venue->status_counts().orders, 0);
}

// ---- the trade wire ----

class OkxOrderFrames : public OkxOrderRig {
 public:
  void SetUp() override {
    make(rig_order_config(), /*codes=*/true, "okx-test-key", "okx-test-secret", "okx-test-pass");
  }
};

TEST_F(OkxOrderFrames, EachKindIsOneOpFrameWithItsRequestId) {
  ASSERT_EQ(venue->instrument_code(kOrdSwap), 10459);
  trade_live();
  struct Case {
    OrderCommand command;
    const char* frame;
  };
  const Case cases[] = {
      {new_order(42),
       R"({"id":"nqv00000000002a","op":"order","args":[{"instIdCode":10459,"tdMode":"cross",)"
       R"("clOrdId":"qv00000000002a","side":"buy","ordType":"limit","px":"50000","sz":"1"}]})"},
      {amend(43, 42),
       R"({"id":"rqv00000000002b","op":"amend-order","args":[{"instIdCode":10459,)"
       R"("clOrdId":"qv00000000002a","reqId":"qv00000000002b","newSz":"2","newPx":"50100"}]})"},
      {cancel(42), R"({"id":"cqv00000000002a","op":"cancel-order","args":[{"instIdCode":10459,)"
                   R"("clOrdId":"qv00000000002a"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    wire.written.clear();
    send(c.command);
    ASSERT_EQ(wire.written.size(), 1u);
    EXPECT_EQ(wire.written[0], c.frame);
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->status_counts().orders, 1);
  EXPECT_EQ(venue->status_counts().replaces, 1);
  EXPECT_EQ(venue->status_counts().cancels, 1);
}

TEST_F(OkxOrderFrames, SixtyFourCommandsLeaveInOneFlushSixtyFiveInTwo) {
  trade_live();
  for (uint64_t id = 1; id <= 65; ++id) push(new_order(id));
  venue->drain_commands();
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(wire.corks, 2);
  EXPECT_EQ(order_ring->front(), nullptr);

  wire.batch_sizes.clear();
  std::vector<OrderCommand> round;
  for (uint64_t id = 101; id <= 164; ++id) round.push_back(new_order(id));
  send_all(round);
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64}));
  EXPECT_EQ(venue->status_counts().orders, 129);
  EXPECT_TRUE(rest.empty());
}

TEST_F(OkxOrderFrames, ARoundNotWrittenAnswersItsWebSocketCommands) {
  trade_live();
  send(new_order(42));
  wire.written.clear();
  wire.batch_sizes.clear();
  wire.next_outcome = venues::kBatchNotWritten;
  send_all({new_order(50), amend(43, 42), cancel(42)});
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(types(ev), (std::vector<int>{6, 6, 8}));
  for (const RigOrderEvent& e : ev) {
    EXPECT_EQ(e.reason, 36);
    EXPECT_EQ(e.text, "order batch not written");
  }
  EXPECT_FALSE(has_shadow(50));
  EXPECT_FALSE(has_shadow(43));
  EXPECT_TRUE(has_shadow(42));  // a cancel that did not leave keeps its order
  EXPECT_EQ(venue->status_counts().orders, 1);
  EXPECT_EQ(venue->status_counts().replaces, 0);
  EXPECT_EQ(venue->status_counts().cancels, 0);
  EXPECT_EQ(venue->status_counts().send_failures, 3);
  EXPECT_TRUE(wire.written.empty());
}

TEST_F(OkxOrderFrames, ARoundCutInItsFlushLeavesItsNewOrdersInDoubt) {
  venue->reconcile_driver().set_enabled(true);
  trade_live();
  // The second frame is refused behind the first: the flush then breaks the session.
  wire.refuse_after = 1;
  wire.next_outcome = venues::kBatchNotWritten;
  send_all({new_order(42), new_order(43)});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(42));
  EXPECT_TRUE(has_shadow(43));
  // The refused one went over REST and stays there untouched.
  ASSERT_GE(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/api/v5/trade/order");
  EXPECT_TRUE(ord_has(rest[0].body, "qv00000000002b"));
  EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
  EXPECT_EQ(venue->order_counters().ws_fallbacks, 1u);
  EXPECT_TRUE(ord_has(log(),
                      "okx1: order qv00000000002a outcome unknown (order batch cut in its flush); "
                      "asking the venue to reconcile"));
  EXPECT_TRUE(ord_reconcile_asked(*venue));
}

TEST_F(OkxOrderFrames, ADownTradeLinkSendsOverSignedRestTheExchangeAccepts) {
  // Below the book: the order rests.
  send(new_order(42, kOrdSwap, 49000 * kOrdE8));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(wire.written.empty());
  const RigRest& r = rest[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v5/trade/order");
  EXPECT_EQ(r.body, R"({"instId":"BTC-USDT-SWAP","tdMode":"cross","clOrdId":"qv00000000002a",)"
                    R"("side":"buy","ordType":"limit","px":"49000","sz":"1"})");
  EXPECT_EQ(rig_header(r.headers, "OK-ACCESS-KEY"), "okx-test-key");
  EXPECT_EQ(rig_header(r.headers, "OK-ACCESS-PASSPHRASE"), "okx-test-pass");
  EXPECT_EQ(rig_header(r.headers, "x-simulated-trading"), "1");
  // The exchange checks the signature, the time stamp and the body, and takes the order.
  const std::size_t signed_before = fake->signed_requests();
  const HttpReply placed = replay_on_fake(r);
  ASSERT_EQ(placed.status, 200) << placed.error << placed.body;
  EXPECT_EQ(fake->signed_requests(), signed_before + 1);
  ASSERT_EQ(fake->open_orders("BTC-USDT-SWAP").size(), 1u);
  const ::quovix::test::OkxFakeOrder order = fake->open_orders("BTC-USDT-SWAP")[0];
  EXPECT_EQ(order.cl_ord_id, "qv00000000002a");
  // Its reply is the acknowledgement.
  rest[0].reply(rig_http(200, placed.body));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 42u);
  EXPECT_EQ(ev[0].venue_id, std::to_string(order.ord_id));
  EXPECT_EQ(venue->status_counts().rest_replies, 1);
}

TEST_F(OkxOrders, AnInstrumentWithoutInstIdCodeGoesOverRestWhileTheTradeLinkIsLive) {
  trade_live();
  send(new_order(42));
  EXPECT_TRUE(wire.written.empty());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/api/v5/trade/order");
  EXPECT_EQ(venue->order_counters().ws_fallbacks, 0u);
  EXPECT_EQ(venue->status_counts().send_failures, 0);
  EXPECT_EQ(venue->status_counts().orders, 1);
}

// ---- REST order replies ----

struct OrdReplyCase {
  const char* name;
  char kind;  // n, c, r: the command replied to
  int status;
  const char* body;
  net::NetError error;
  int type;  // -1: no event
  int32_t code;
  const char* text;
  bool shadow_after;  // of the command's id
  bool reconcile;
  const char* warn = nullptr;  // a WARN the reply logs
};

TEST_F(OkxOrders, RestRepliesBecomeEventsOrDoubtAndTheirErrorClass) {
  const OrdReplyCase cases[] = {
      {"429 unreadable", 'n', 429, "Too Many Requests", net::NetError::none, 6, 429,
       "unparseable REST reply", false, false},
      {"401 unreadable", 'n', 401, "", net::NetError::none, 6, 401, "unparseable REST reply", false,
       false},
      {"400 readable with code 0", 'n', 400, R"({"code":"0","msg":"","data":[]})",
       net::NetError::none, 6, 400, "", false, false},
      {"refused by sCode", 'n', 200,
       R"({"code":"1","msg":"All operations failed","data":[{"clOrdId":"qv00000000002a",)"
       R"("ordId":"","sCode":"51008","sMsg":"Order failed. Insufficient USDT balance in account"}]})",
       net::NetError::none, 6, 51008, "Order failed. Insufficient USDT balance ", false, false},
      {"503 unreadable, new: in doubt", 'n', 503, "<html>bad gateway</html>", net::NetError::none,
       -1, 0, "", true, true},
      // The cancel or amend may have been applied before the error page: a round tells.
      {"503 unreadable, cancel", 'c', 503, "<html>bad gateway</html>", net::NetError::none, -1, 0,
       "", true, true,
       "okx1: cancel of order qv00000000002a outcome unknown (unparseable REST reply); asking "
       "the venue to reconcile"},
      {"200 unreadable, cancel", 'c', 200, "<html>", net::NetError::none, -1, 0, "", true, true,
       "okx1: cancel of order qv00000000002a outcome unknown (unparseable REST reply); asking "
       "the venue to reconcile"},
      {"502 unreadable, amend", 'r', 502, "<html>bad gateway</html>", net::NetError::none, -1, 0,
       "", true, true,
       "okx1: amend of order qv00000000002b outcome unknown (unparseable REST reply); asking "
       "the venue to reconcile"},
      {"404 unreadable, amend: refused", 'r', 404, "Not Found", net::NetError::none, 6, 404,
       "unparseable REST reply", false, false},
      {"time-out, new: in doubt", 'n', 0, "", net::NetError::timeout, -1, 0, "", true, true},
      // Written, then no answer: the cancel or amend may have been applied.
      {"time-out, cancel", 'c', 0, "", net::NetError::timeout, -1, 0, "", true, true,
       "okx1: cancel of order qv00000000002a outcome unknown (timeout); asking the venue to "
       "reconcile"},
      {"time-out, amend", 'r', 0, "", net::NetError::timeout, -1, 0, "", true, true,
       "okx1: amend of order qv00000000002b outcome unknown (timeout); asking the venue to "
       "reconcile"},
      {"sCode 50004, new: in doubt", 'n', 200,
       R"({"code":"1","msg":"","data":[{"clOrdId":"qv00000000002a","ordId":"",)"
       R"("sCode":"50004","sMsg":"API endpoint request timeout"}]})",
       net::NetError::none, -1, 0, "", true, true},
  };
  for (const OrdReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    venue->reconcile_driver().set_enabled(true);
    send(new_order(42));
    uint64_t id = 42;
    if (c.kind == 'c') send(cancel(42));
    if (c.kind == 'r') {
      send(amend(43, 42));
      id = 43;
    }
    ASSERT_EQ(rest.size(), c.kind == 'n' ? 1u : 2u);
    const uint64_t limited = venue->rate_limited();
    net::HttpResponse response = rig_http(c.status, c.body);
    response.error = c.error;
    rest.back().reply(response);
    const std::vector<RigOrderEvent> ev = ord_orders_only(events());
    const std::string logged = log();
    if (c.warn != nullptr) {
      EXPECT_TRUE(ord_has(logged, c.warn)) << logged;
    }
    if (c.type < 0) {
      EXPECT_TRUE(ev.empty());
      if (c.kind == 'n') {
        EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
        EXPECT_TRUE(ord_has(logged, "okx1: order qv00000000002a outcome unknown ("));
      }
      if (c.kind == 'r') {
        EXPECT_TRUE(has_shadow(42)) << "the amended order stays too";
      }
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type, c.type);
      EXPECT_EQ(ev[0].client, id);
      EXPECT_EQ(ev[0].venue_code, c.code);
      EXPECT_EQ(ev[0].text, c.text);
      EXPECT_EQ(venue->order_counters().unknown_outcomes, 0u);
    }
    EXPECT_EQ(has_shadow(id), c.shadow_after);
    EXPECT_EQ(ord_reconcile_asked(*venue), c.reconcile);
    EXPECT_EQ(venue->status_counts().rest_replies, 1);
    EXPECT_EQ(venue->rate_limited(), limited + (c.status == 429 ? 1 : 0));
    EXPECT_EQ(venue->venue_fatal(), c.status == 401);
  }
}

TEST_F(OkxOrders, ARestReplyAfterTheVenueWentIsDropped) {
  send(new_order(42));
  ASSERT_EQ(rest.size(), 1u);
  auto reply = std::move(rest[0].reply);
  venue.reset();
  reply(rig_http(200, R"({"code":"0","msg":"","data":[{"ordId":"1","sCode":"0"}]})"));
  EXPECT_EQ(events_ring->front(), nullptr);
}

}  // namespace
}  // namespace quovix::venues::okx::test
