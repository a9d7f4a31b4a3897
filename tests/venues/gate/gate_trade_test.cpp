// The trade channel as its connection reports it (what Live publishes, what a loss
// answers), its frames (the login reply, malformed and foreign frames), how every order
// reply becomes events, shadows and aliases, and what the error classes and the
// rate-limit figures do to the venue.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate::test {
namespace {

using GateTrade = GateOrderRig;

constexpr uint8_t kTrdConnIdle = 0;
constexpr uint8_t kTrdConnConnecting = 2;
constexpr uint8_t kTrdConnUpgraded = 5;
constexpr uint8_t kTrdConnLive = 7;
constexpr uint8_t kTrdConnStale = 8;
constexpr uint8_t kTrdConnBackoff = 10;
// The rig's venue clock is this far before 1,700,000,000,000 ms.
constexpr int64_t kTrdToResetMs = 1'700'000'000'000 - kOrdWallMs;

bool trd_has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

std::vector<RigOrderEvent> trd_of_type(const std::vector<RigOrderEvent>& ev, int type) {
  std::vector<RigOrderEvent> out;
  for (const RigOrderEvent& e : ev) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// The order events (5 to 8) of ev.
std::vector<RigOrderEvent> trd_orders(const std::vector<RigOrderEvent>& ev) {
  std::vector<RigOrderEvent> out;
  for (const RigOrderEvent& e : ev) {
    if (e.type >= 5 && e.type <= 8) out.push_back(e);
  }
  return out;
}

// A trade-channel reply to request id, with the header members and the data text.
std::string trd_frame(std::string_view id, std::string_view header, std::string_view data) {
  return R"({"request_id":")" + std::string(id) + R"(","ack":false,"header":{)" +
         std::string(header) + R"(},"data":)" + std::string(data) + "}";
}

// An order object of a result with that size and left (contracts).
std::string trd_result(int size, int left) {
  return R"({"result":{"id":74046514,"user":6790020,"status":"open","contract":"BTC_USDT",)"
         R"("size":)" +
         std::to_string(size) + R"(,"price":"31403.5","tif":"gtc","left":)" + std::to_string(left) +
         R"(,"text":"t-qv00000000002a"}})";
}

WorkingOrder trd_shadow(uint32_t instrument, uint64_t venue_client_id, uint64_t replaced = 0) {
  WorkingOrder w;
  w.instrument = instrument;
  w.venue_client_id = venue_client_id;
  w.replaced_id = replaced;
  w.quantity = 10 * kOrdE8;
  return w;
}

net::HttpResponse trd_http(int status, std::vector<net::HttpHeader> headers) {
  net::HttpResponse r;
  r.status = status;
  for (const net::HttpHeader& h : headers) r.headers[r.header_count++] = h;
  return r;
}

// ---- link states ----

TEST_F(GateTrade, LiveIsPublishedOnceAndALossAnswersOnlyWebSocketRequests) {
  venue->on_trade_state(kTrdConnConnecting);
  EXPECT_EQ(venue->trade_link(), 1);
  venue->on_trade_state(kTrdConnLive);
  EXPECT_EQ(venue->trade_link(), 2);
  std::vector<RigOrderEvent> links = trd_of_type(events(), 14);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].link, 2);   // Live
  EXPECT_EQ(links[0].klass, 1);  // the order connection's class
  EXPECT_TRUE(trd_has(log(), "gt: trade channel -> Live"));
  venue->publish_status();
  venue->marks().note_sent(42, mono_ns);
  venue->marks().note_sent(43, mono_ns);
  venue->marks().note_rest(43);
  EXPECT_EQ(venue->read_status().order_state, 2);

  // A repeated Live, and a silence, say nothing; a silence still shows as live.
  venue->on_trade_state(kTrdConnLive);
  venue->on_trade_state(kTrdConnStale);
  EXPECT_EQ(venue->trade_link(), 3);
  venue->on_trade_state(kTrdConnLive);
  EXPECT_EQ(venue->trade_link(), 2);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log(), "");

  venue->on_trade_state(kTrdConnBackoff);
  EXPECT_EQ(venue->trade_link(), 0);
  links = trd_of_type(events(), 14);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].link, 0);
  EXPECT_TRUE(trd_has(log(), "gt: trade channel lost"));
  const OrderMarks& marks = venue->marks();
  ASSERT_EQ(marks.count, 2u);
  EXPECT_EQ(marks.at(0).answered, 1);
  EXPECT_EQ(marks.at(1).answered, 0);  // over REST: its reply may still come
  venue->publish_status();
  EXPECT_EQ(venue->read_status().order_state, 0);
}

TEST_F(GateTrade, ALossFromStaleIsReportedAndOneThatNeverCameUpIsNot) {
  struct Case {
    const char* name;
    std::vector<uint8_t> states;
    bool lost;
  };
  const Case cases[] = {
      {"never up", {kTrdConnConnecting, kTrdConnBackoff, kTrdConnIdle}, false},
      {"stale, then down", {kTrdConnLive, kTrdConnStale, kTrdConnIdle}, true},
      {"live, then reconnecting", {kTrdConnLive, kTrdConnConnecting}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    for (const uint8_t s : c.states) venue->on_trade_state(s);
    const std::vector<RigOrderEvent> links = trd_of_type(events(), 14);
    EXPECT_EQ(!links.empty() && links.back().link == 0, c.lost);
    EXPECT_EQ(trd_has(log(), "gt: trade channel lost"), c.lost);
  }
}

TEST_F(GateTrade, AnUpgradeSendsTheLoginAndCountsAsConnecting) {
  trade_live();
  (void)log();
  venue->on_trade_state(kTrdConnUpgraded);
  EXPECT_EQ(venue->trade_link(), 1);
  // No connection in the rig: the login cannot go out, and that is said.
  const std::string text = log();
  EXPECT_TRUE(trd_has(text, "gt: could not send the login request"));
  EXPECT_TRUE(trd_has(text, "gt: trade channel lost"));
  venue->publish_status();
  EXPECT_EQ(venue->read_status().order_state, 1);
}

TEST_F(GateTrade, TheFirstLiveDrainsAndALaterOneAlsoReconciles) {
  struct Case {
    bool dry_run;
    uint64_t asks_on_second;
  };
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.dry_run);
    GateUsdtVenueConfig config = rig_order_config();
    config.dry_run = c.dry_run;
    make(config);
    push(new_order(42));
    venue->on_trade_state(kTrdConnLive);
    EXPECT_EQ(order_ring->front(), nullptr);
    EXPECT_EQ(venue->order_counters().reconcile_asks, 0u);
    venue->on_trade_state(kTrdConnConnecting);
    push(new_order(43));
    venue->on_trade_state(kTrdConnLive);
    EXPECT_EQ(order_ring->front(), nullptr);
    EXPECT_EQ(venue->order_counters().reconcile_asks, c.asks_on_second);
  }
}

TEST_F(GateTrade, ALossCancelsTheAccountsOrdersOnlyWhenConfiguredAndConnected) {
  struct Case {
    const char* name;
    bool cancel_on_loss;
    bool connected;
    bool cancels;
  };
  const Case cases[] = {
      {"configured and connected", true, true, true},
      {"configured off", false, true, false},
      {"the venue's own stop", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateUsdtVenueConfig config = rig_order_config();
    config.cancel_on_order_channel_loss = c.cancel_on_loss;
    make(config);
    venue->set_connected_for_test(c.connected);
    trade_live();
    rest.clear();
    venue->on_trade_state(kTrdConnBackoff);
    std::vector<std::string> cancels;
    for (const RigRest& r : rest) {
      if (r.method == "DELETE") cancels.push_back(r.target);
    }
    if (c.cancels) {
      EXPECT_EQ(cancels,
                (std::vector<std::string>{"/api/v4/futures/usdt/orders?contract=BTC_USDT",
                                          "/api/v4/futures/usdt/orders?contract=ETH_USDT"}));
    } else {
      EXPECT_TRUE(cancels.empty());
    }
  }
}

// ---- frames ----

TEST_F(GateTrade, TheLoginReplyOpensTheSessionOrStopsTheVenue) {
  struct Case {
    const char* name;
    std::string frame;
    bool fatal;
    const char* log;
  };
  const Case cases[] = {
      {"accepted",
       trd_frame("login-t", R"("status":"200","channel":"futures.login")",
                 R"({"result":{"api_key":"k","uid":"6790020"}})"),
       false, "gt: trade stream logged in"},
      {"refused",
       trd_frame("login-t", R"("status":"401","channel":"futures.login")",
                 R"({"errs":{"label":"INVALID_KEY","message":"Invalid key provided"}})"),
       true, "gt: trade login failed: INVALID_KEY Invalid key provided"},
      {"a receipt only",
       R"({"request_id":"login-t","ack":true,"header":{"status":"200"},"data":{"result":{}}})",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    trade_frame(c.frame);
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    const std::string text = log();
    if (*c.log != '\0') {
      EXPECT_TRUE(trd_has(text, c.log)) << text;
    }
    const std::vector<RigOrderEvent> kills = trd_of_type(events(), 13);
    ASSERT_EQ(kills.size(), c.fatal ? 1u : 0u);
    if (c.fatal) {
      EXPECT_EQ(kills[0].bytes[kKillReasonAt], static_cast<uint8_t>(KillReason::VenueFatal));
      EXPECT_TRUE(trd_has(text, "gt: fatal venue error (INVALID_KEY Invalid key provided)"));
    }
  }
}

TEST_F(GateTrade, MalformedFramesAreCountedAndBrokenOrAnonymousOnesDropped) {
  trade_frame("[1,2]");
  trade_frame("futures.pong");
  EXPECT_EQ(venue->order_counters().malformed_frames, 2u);
  EXPECT_EQ(::quovix::test::count_of(log(), "gt: malformed trade frame"), 2u);
  // Cut short, or without a request id: no reply to apply, nothing to say.
  trade_frame(R"({"request_id":"nqv00000000002a","header":{"status":"200"})");
  trade_frame(R"({"header":{"status":"400"},"data":{"errs":{"label":"X"}}})");
  EXPECT_EQ(venue->order_counters().malformed_frames, 2u);
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(events().empty());
}

TEST_F(GateTrade, AFailedReplyToAForeignRequestIsOnlyLogged) {
  ASSERT_TRUE(venue->order_table().upsert(42, trd_shadow(kOrdBtc, 42)));
  // Another program's id, one of ours with a prefix the venue never sends, and a success.
  trade_frame(trd_frame("abc1", R"("status":"400")",
                        R"({"errs":{"label":"INVALID_PARAM_VALUE","message":"bad size"}})"));
  trade_frame(trd_frame("xqv00000000002a", R"("status":"400")",
                        R"({"errs":{"label":"ORDER_NOT_FOUND","message":"gone"}})"));
  trade_frame(trd_frame("abc2", R"("status":"200")", trd_result(1, 1)));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(42));
  EXPECT_EQ(venue->order_counters().foreign_errors, 2u);
  EXPECT_EQ(venue->order_counters().events_emitted, 0u);
  const std::string text = log();
  EXPECT_TRUE(trd_has(text, "gt: trade error for 'abc1': INVALID_PARAM_VALUE bad size"));
  EXPECT_TRUE(trd_has(text, "gt: trade error for 'xqv00000000002a': ORDER_NOT_FOUND gone"));
  EXPECT_FALSE(trd_has(text, "abc2"));
}

// ---- order replies ----

TEST_F(GateTrade, OrderRepliesBecomeEventsShadowsAndAliases) {
  struct Case {
    const char* name;
    bool ack_from_response;
    std::string frame;
    int type;  // -1: no event
    uint64_t client;
    int reason;
    int32_t code;
    const char* text;
    const char* venue_id;
    int amend_flag;
    int64_t late_qty;  // type 7
    bool shadow41, shadow42, shadow43;
    uint64_t current_of_41;  // the engine's id the venue's 41 now names
  };
  // 42 is an amend of 41 the venue confirmed (alias 41 -> 42); 43 amends 42 in flight.
  const Case cases[] = {
      {"new acknowledged", true,
       trd_frame("nqv00000000002a", R"("status":"200","response_time":"1700000000123")",
                 trd_result(-10, -10)),
       5, 42, -1, 0, "", "74046514", 0, 0, false, true, true, 42},
      {"new acknowledged, acks from the private channel", false,
       trd_frame("nqv00000000002a", R"("status":200)", trd_result(1, 1)), -1, 0, -1, 0, "", "", -1,
       0, false, true, true, 42},
      {"new refused", true,
       trd_frame("nqv00000000002a", R"("status":"400")",
                 R"({"errs":{"label":"BALANCE_NOT_ENOUGH","message":"balance not enough"}})"),
       6, 42, static_cast<int>(RejectReason::InsufficientBalance), 400, "balance not enough", "",
       -1, 0, false, false, true, 41},
      {"new refused by errs without a label", true,
       trd_frame("nqv00000000002a", R"("status":400)", R"({"errs":{"message":"who knows"}})"), 6,
       42, static_cast<int>(RejectReason::VenueReject), 400, "who knows", "", -1, 0, false, false,
       true, 41},
      {"new refused under a status 200", true,
       trd_frame("nqv00000000002a", R"("status":"200")",
                 R"({"errs":{"label":"SIZE_TOO_LARGE","message":"too large"}})"),
       6, 42, static_cast<int>(RejectReason::MaxOrderQty), 200, "too large", "", -1, 0, false,
       false, true, 41},
      {"amend confirmed", true,
       trd_frame("rqv00000000002b", R"("status":"200","response_time":1700000000200)",
                 trd_result(2, 2)),
       5, 43, -1, 0, "", "74046514", 1, 0, false, false, true, 43},
      {"amend refused", true,
       trd_frame("rqv00000000002b", R"("status":"400")",
                 R"({"errs":{"label":"INVALID_PARAM_VALUE","message":"bad price"}})"),
       6, 43, static_cast<int>(RejectReason::VenueReject), 400, "bad price", "", -1, 0, false, true,
       false, 42},
      {"cancel confirmed", true,
       trd_frame("cqv00000000002a", R"("status":"200","response_time":1700000000300)",
                 trd_result(10, 4)),
       7, 42, -1, 0, "", "74046514", -1, 6 * kOrdE8, false, false, true, 41},
      {"cancel refused", true,
       trd_frame("cqv00000000002a", R"("status":"400")",
                 R"({"errs":{"label":"ORDER_FINISHED","message":"finished"}})"),
       8, 42, static_cast<int>(RejectReason::VenueUnknownOrder), 400, "finished", "", -1, 0, false,
       true, true, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateUsdtVenueConfig config = rig_order_config();
    config.emit_ack_from_response = c.ack_from_response;
    make(config);
    GateUsdtVenue::OrderTable& t = venue->order_table();
    ASSERT_TRUE(t.upsert(42, trd_shadow(kOrdEth, 41)));
    ASSERT_TRUE(t.index(41, 42));
    ASSERT_TRUE(t.upsert(43, trd_shadow(kOrdEth, 41, 42)));
    trade_frame(c.frame);
    const std::vector<RigOrderEvent> ev = trd_orders(events());
    if (c.type < 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type, c.type);
      EXPECT_EQ(ev[0].client, c.client);
      EXPECT_EQ(ev[0].instrument, kOrdEth);
      if (c.type == 6 || c.type == 8) {
        EXPECT_EQ(ev[0].reason, c.reason);
        EXPECT_EQ(ev[0].venue_code, c.code);
        EXPECT_EQ(ev[0].text, c.text);
      } else {
        EXPECT_EQ(ev[0].venue_id, c.venue_id);
        EXPECT_GE(ev[0].venue_ns, 1'700'000'000'123'000'000);
      }
      if (c.type == 5) {
        EXPECT_EQ(ev[0].amend, c.amend_flag);
      }
      if (c.type == 7) {
        EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), kCanceledLateQtyAt), c.late_qty);
      }
    }
    EXPECT_EQ(venue->order_counters().events_emitted, 1u);
    EXPECT_EQ(has_shadow(41), c.shadow41);
    EXPECT_EQ(has_shadow(42), c.shadow42);
    EXPECT_EQ(has_shadow(43), c.shadow43);
    EXPECT_EQ(venue->current_client_id(41), c.current_of_41);
  }
}

TEST_F(GateTrade, ACancelConfirmedWhileThePrivateChannelRunsIsLeftToIt) {
  venue->on_private_state(kTrdConnLive);
  ASSERT_TRUE(venue->private_up());
  ASSERT_TRUE(venue->order_table().upsert(42, trd_shadow(kOrdBtc, 42)));
  (void)events();
  const uint64_t emitted = venue->order_counters().events_emitted;
  trade_frame(trd_frame("cqv00000000002a", R"("status":"200")", trd_result(10, 4)));
  EXPECT_TRUE(trd_orders(events()).empty());
  EXPECT_TRUE(has_shadow(42));
  EXPECT_EQ(venue->order_counters().events_emitted, emitted);
  // A refused cancel is still the reply's to report.
  trade_frame(trd_frame("cqv00000000002a", R"("status":"400")",
                        R"({"errs":{"label":"ORDER_NOT_FOUND","message":"gone"}})"));
  const std::vector<RigOrderEvent> ev = trd_orders(events());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_TRUE(has_shadow(42));
}

// An order_place or order_amend the venue failed inside: nothing booked, both shadows kept,
// the marks settled, WARN, a reconcile round and a second's cool-down.
TEST_F(GateTrade, AServerErrorToAnOrderOrAmendIsAnUnknownOutcome) {
  struct Case {
    const char* name;
    std::string frame;
    uint64_t client;
  };
  const Case cases[] = {
      {"new, SERVER_ERROR",
       trd_frame("nqv00000000002a", R"("status":"500","channel":"futures.order_place")",
                 R"({"errs":{"label":"SERVER_ERROR","message":"internal error"}})"),
       42},
      {"new, INTERNAL under a 200",
       trd_frame("nqv00000000002a", R"("status":"200","channel":"futures.order_place")",
                 R"({"errs":{"label":"INTERNAL","message":"internal"}})"),
       42},
      {"amend, SERVER_TIMEOUT",
       trd_frame("rqv00000000002b", R"("status":"504","channel":"futures.order_amend")",
                 R"({"errs":{"label":"SERVER_TIMEOUT","message":"timeout"}})"),
       43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    GateUsdtVenue::OrderTable& t = venue->order_table();
    ASSERT_TRUE(t.upsert(42, trd_shadow(kOrdEth, 42)));
    ASSERT_TRUE(t.upsert(43, trd_shadow(kOrdEth, 42, 42)));
    venue->marks().note_sent(c.client, mono_ns);
    (void)log();
    trade_frame(c.frame);
    EXPECT_TRUE(trd_orders(events()).empty());
    EXPECT_TRUE(has_shadow(42));
    EXPECT_TRUE(has_shadow(43));
    EXPECT_EQ(venue->marks().at(0).answered, 1);
    EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
    EXPECT_EQ(venue->order_counters().reconcile_asks, 1u);
    EXPECT_EQ(venue->rate().penalties, 1u);
    EXPECT_TRUE(trd_has(log(), "outcome unknown")) << c.name;
  }
}

// "Not login" on an order_place: the order was not placed (a reject with its text), the
// trade stream logs in again and orders go over REST until its login is answered.
TEST_F(GateTrade, AnOrderRefusedForALostLoginLogsTheStreamInAgain) {
  venue->set_trade_link_for_test(2);
  ASSERT_TRUE(venue->order_table().upsert(42, trd_shadow(kOrdBtc, 42)));
  (void)log();
  trade_frame(trd_frame("nqv00000000002a", R"("status":"401","channel":"futures.order_place")",
                        R"({"errs":{"label":"AUTHENTICATION_FAILED","message":"Not login"}})"));
  const std::vector<RigOrderEvent> ev = trd_orders(events());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].text, "Not login");
  EXPECT_FALSE(has_shadow(42));
  EXPECT_FALSE(venue->venue_fatal());
  EXPECT_TRUE(trd_has(log(), "gt: trade stream not logged in (AUTHENTICATION_FAILED Not login); "
                             "logging in again, orders over REST meanwhile"));
  EXPECT_FALSE(venue->trade_road_open());
  const std::size_t written = wire.written.size();
  send(new_order(50));
  EXPECT_EQ(wire.written.size(), written);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/api/v4/futures/usdt/orders");
  // The login's answer opens the stream's road again.
  trade_frame(trd_frame("login-t", R"("status":"200","channel":"futures.login")",
                        R"({"result":{"api_key":"k","uid":"6790020"}})"));
  EXPECT_TRUE(venue->trade_road_open());
  send(new_order(51));
  EXPECT_EQ(wire.written.size(), written + 1);
  EXPECT_EQ(rest.size(), 1u);
}

TEST_F(GateTrade, ANewOrdersReplyIsAcknowledgedOnceAndKeepsTheVenueId) {
  ASSERT_TRUE(venue->order_table().upsert(42, trd_shadow(kOrdBtc, 42)));
  venue->marks().note_sent(42, mono_ns);
  const std::string reply = trd_frame(
      "nqv00000000002a", R"("status":"200","response_time":"1700000000123")", trd_result(1, 1));
  // The venue's receipt first: nothing happens until the result.
  trade_frame(R"({"request_id":"nqv00000000002a","ack":true,"header":{"status":"200"},)"
              R"("data":{"result":{"req_id":"nqv00000000002a"}}})");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->marks().at(0).answered, 0);
  trade_frame(reply);
  trade_frame(reply);
  const std::vector<RigOrderEvent> acks = trd_of_type(events(), 5);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].venue_ns, 1'700'000'000'123'000'000);
  const WorkingOrder* w = venue->order_table().find(42);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ack_emitted, 1);
  EXPECT_EQ(std::string_view(w->venue_order_id, w->venue_order_id_len), "74046514");
  EXPECT_EQ(venue->marks().at(0).answered, 1);
}

TEST_F(GateTrade, ARestReplyWithoutAShadowStillPostsItsEvent) {
  GateTradeReply r;
  r.ok = true;
  r.status = 201;
  r.order_id = "58828";
  venue->handle_order_reply('n', 99, r);
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 99u);
  EXPECT_EQ(ev[0].instrument, 0xFFFFFFFFu);
  EXPECT_EQ(ev[0].venue_id, "58828");
  EXPECT_EQ(ev[0].venue_ns, 0);
}

TEST_F(GateTrade, AnAmendConfirmedAfterAnAmendFollowsTheFirstId) {
  GateUsdtVenue::OrderTable& t = venue->order_table();
  ASSERT_TRUE(t.upsert(42, trd_shadow(kOrdBtc, 42)));
  ASSERT_TRUE(t.upsert(43, trd_shadow(kOrdBtc, 42, 42)));
  GateTradeReply ok;
  ok.ok = true;
  ok.order_id = "1";
  venue->handle_order_reply('r', 43, ok);
  ASSERT_TRUE(t.upsert(44, trd_shadow(kOrdBtc, 42, 43)));
  venue->handle_order_reply('r', 44, ok);
  EXPECT_FALSE(has_shadow(42));
  EXPECT_FALSE(has_shadow(43));
  ASSERT_TRUE(has_shadow(44));
  EXPECT_EQ(t.find(44)->replaced_id, 0u);
  EXPECT_EQ(venue->current_client_id(42), 44u);
  // The order's end takes its alias with it.
  GateTradeReply canceled = ok;
  venue->handle_order_reply('c', 44, canceled);
  EXPECT_FALSE(has_shadow(44));
  EXPECT_EQ(venue->current_client_id(42), 42u);
}

// ---- the rate-limit figures ----

TEST_F(GateTrade, TheVenuesCountsSetTheRequestWindow) {
  struct Case {
    const char* name;
    int64_t limit;
    int64_t remaining;
    uint32_t want_limit;
    uint32_t want_used;
  };
  const Case cases[] = {
      {"some used", 100, 40, 100, 60},
      {"more left than the limit", 100, 120, 100, 0},
      {"none left", 200, 0, 200, 200},
  };
  for (const bool rest_headers : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rest_headers ? " (REST)" : " (reply)"));
      make(rig_order_config());
      RateWindow& w = venue->rate().weight_windows[0];
      ASSERT_EQ(w.active, 1);
      // A window long past: it starts again at the current aligned second.
      w.start = mono_ns - 5'500'000'000;
      w.pending = 7;
      if (rest_headers) {
        const std::string limit = std::to_string(c.limit);
        const std::string remaining = std::to_string(c.remaining);
        venue->note_rest_reply(trd_http(200, {{"x-gate-ratelimit-limit", limit},
                                              {"X-Gate-RateLimit-Requests-Remain", remaining}}));
        EXPECT_EQ(venue->rest_replies(), 1u);
      } else {
        GateTradeReply r;
        r.ok = true;
        r.rate_limit = c.limit;
        r.rate_remaining = c.remaining;
        venue->handle_order_reply('n', 42, r);
      }
      EXPECT_EQ(w.limit, c.want_limit);
      EXPECT_EQ(w.used, c.want_used);
      EXPECT_EQ(w.pending, 0u);
      EXPECT_EQ(w.start, mono_ns);  // the rig's monotonic clock is on a whole second
    }
  }
}

TEST_F(GateTrade, HalfACountLeavesTheWindowAlone) {
  RateWindow& w = venue->rate().weight_windows[0];
  const RateWindow before = w;
  GateTradeReply r;
  r.ok = true;
  r.rate_limit = 100;
  venue->handle_order_reply('n', 42, r);
  venue->apply_rate_headers(trd_http(200, {{"X-Gate-RateLimit-Requests-Remain", "5"}}));
  venue->apply_rate_headers(trd_http(
      200, {{"X-Gate-RateLimit-Limit", "100"}, {"X-Gate-RateLimit-Requests-Remain", "x"}}));
  EXPECT_EQ(w.limit, before.limit);
  EXPECT_EQ(w.used, before.used);
  EXPECT_EQ(w.start, before.start);
}

TEST_F(GateTrade, ARateLimitedReplyPausesUntilTheVenuesResetTime) {
  struct Case {
    const char* name;
    int64_t reset;  // as the reply carries it; -1 absent
    int64_t wait_ms;
  };
  const Case cases[] = {
      {"reset in seconds", 1'700'000'000, kTrdToResetMs},
      {"reset in ms", 1'700'000'000'000, kTrdToResetMs},
      {"reset already past", 1'600'000'000, 0},
      {"no reset", -1, 10'000},
      {"reset 0", 0, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    ASSERT_TRUE(venue->order_table().upsert(42, trd_shadow(kOrdBtc, 42)));
    GateTradeReply r;
    r.status = 429;
    r.label = "TOO_MANY_REQUESTS";
    r.message = "slow down";
    r.rate_reset_ms = c.reset;
    venue->handle_order_reply('n', 42, r);
    EXPECT_EQ(venue->rate().paused_until, mono_ns + c.wait_ms * 1'000'000);
    EXPECT_EQ(venue->order_counters().rate_limited, 1u);
    EXPECT_TRUE(trd_has(log(), "gt: rate limited (TOO_MANY_REQUESTS slow down); cooling down " +
                                   std::to_string(c.wait_ms) + " ms"));
    const std::vector<RigOrderEvent> ev = trd_orders(events());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].reason, static_cast<int>(RejectReason::VenueRateLimit));
    EXPECT_EQ(ev[0].venue_code, 429);
    EXPECT_FALSE(has_shadow(42));
  }
}

TEST_F(GateTrade, AnHttp429PausesRestUntilItsResetHeader) {
  struct Case {
    const char* name;
    int status;
    const char* reset;  // null: no header
    int64_t wait_ms;    // -1: no pause
  };
  const Case cases[] = {
      {"no reset header", 429, nullptr, 10'000},
      {"reset in seconds", 429, "1700000000", kTrdToResetMs},
      {"reset in ms", 429, "1700000000000", kTrdToResetMs},
      {"reset 0", 429, "0", 10'000},
      {"reset unreadable", 429, "soon", 10'000},
      {"not a 429", 503, "1700000000", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    std::vector<net::HttpHeader> headers;
    if (c.reset != nullptr) headers.push_back({"X-Gate-RateLimit-Reset-Timestamp", c.reset});
    venue->note_rest_reply(trd_http(c.status, headers));
    EXPECT_EQ(venue->rest_replies(), 1u);
    const std::string text = log();
    if (c.wait_ms < 0) {
      EXPECT_EQ(venue->rate().paused_until, 0);
      EXPECT_EQ(venue->order_counters().rate_limited, 0u);
      EXPECT_FALSE(trd_has(text, "HTTP 429"));
    } else {
      EXPECT_EQ(venue->rate().paused_until, mono_ns + c.wait_ms * 1'000'000);
      EXPECT_EQ(venue->order_counters().rate_limited, 1u);
      EXPECT_TRUE(
          trd_has(text, "gt: HTTP 429: REST paused for " + std::to_string(c.wait_ms) + " ms"));
    }
  }
}

// ---- error classes ----

TEST_F(GateTrade, EachErrorClassActsOnTheVenue) {
  struct Case {
    ErrorClass cls;
    int64_t paused_ns;  // the pause from now; 0 none
    bool clock;
    bool reconcile;
    bool halted;
    bool fatal;
    int kill;  // the kill reason posted; -1 none
    const char* log;
  };
  const Case cases[] = {
      {ErrorClass::Reject, 0, false, false, false, false, -1, ""},
      {ErrorClass::ServerError, 1'000'000'000, false, false, false, false, -1, ""},
      {ErrorClass::ClockSkew, 0, true, false, false, false, -1, ""},
      {ErrorClass::UnknownOrder, 0, false, true, false, false, -1, ""},
      {ErrorClass::ContractRule, 0, false, false, false, false, -1,
       "gt: venue rejected a contract rule (CONTRACT_NOT_FOUND no such contract); check the "
       "configuration"},
      {ErrorClass::HardStop, 0, false, false, true, false,
       static_cast<int>(KillReason::VenueHardStop),
       "gt: REST hard stop (CONTRACT_NOT_FOUND no such contract)"},
      {ErrorClass::Fatal, 0, false, false, false, true, static_cast<int>(KillReason::VenueFatal),
       "gt: fatal venue error (CONTRACT_NOT_FOUND no such contract); order entry disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cls));
    make(rig_order_config());
    venue->apply_error_class(c.cls, "CONTRACT_NOT_FOUND", "no such contract", 0);
    EXPECT_EQ(venue->rate().paused_until, c.paused_ns == 0 ? 0 : mono_ns + c.paused_ns);
    EXPECT_EQ(venue->clock_resync_wanted(), c.clock);
    EXPECT_EQ(venue->order_counters().reconcile_asks, c.reconcile ? 1u : 0u);
    EXPECT_EQ(venue->rate().halted != 0, c.halted);
    EXPECT_EQ(venue->rest_hard_stop(), c.halted);
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    const std::vector<RigOrderEvent> kills = trd_of_type(events(), 13);
    ASSERT_EQ(kills.size(), c.kill < 0 ? 0u : 1u);
    if (c.kill >= 0) {
      EXPECT_EQ(kills[0].bytes[kKillReasonAt], c.kill);
    }
    const std::string text = log();
    if (*c.log == '\0') {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(trd_has(text, c.log)) << text;
    }
  }
}

TEST_F(GateTrade, ASecondFatalErrorLogsAgainButAsksNoSecondKill) {
  venue->apply_error_class(ErrorClass::Fatal, "INVALID_KEY", "a", 0);
  venue->apply_error_class(ErrorClass::HardStop, "FORBIDDEN", "b", 0);
  GateTradeReply r;
  r.status = 403;
  r.label = "READ_ONLY";
  r.message = "c";
  venue->handle_order_reply('n', 42, r);
  const std::string text = log();
  EXPECT_EQ(::quovix::test::count_of(text, "order entry disabled"), 2u);
  EXPECT_TRUE(trd_has(text, "gt: REST hard stop (FORBIDDEN b)"));
  EXPECT_EQ(::quovix::test::count_of(text, "asking the engine to kill this venue"), 1u);
  const std::vector<RigOrderEvent> kills = trd_of_type(events(), 13);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].bytes[kKillReasonAt], static_cast<uint8_t>(KillReason::VenueFatal));
}

}  // namespace
}  // namespace quovix::venues::gate::test
