// The trade channel as its connection reports it: what becoming Live drains and asks,
// what a loss answers and cancels, the login reply and error events, and how every order
// reply becomes events, shadows and the origin map.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx::test {
namespace {

using OkxTrade = OkxOrderRig;

constexpr uint8_t kTrdConnIdle = 0;
constexpr uint8_t kTrdConnConnecting = 2;
constexpr uint8_t kTrdConnUpgraded = 5;
constexpr uint8_t kTrdConnLive = 7;
constexpr uint8_t kTrdConnStale = 8;

bool trd_has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

bool trd_reconcile_asked(OkxVenue& v) {
  const ReconcileDriver& d = v.reconcile_driver();
  return d.replaying() || d.in_flight() || d.round() > 0;
}

std::vector<RigOrderEvent> trd_links(const std::vector<RigOrderEvent>& ev) {
  std::vector<RigOrderEvent> out;
  for (const RigOrderEvent& e : ev) {
    if (e.type == 14) out.push_back(e);
  }
  return out;
}

class OkxTradeCodes : public OkxOrderRig {
 public:
  void SetUp() override {
    make(rig_order_config(), /*codes=*/true, "okx-test-key", "okx-test-secret", "okx-test-pass");
  }
};

// ---- link states ----

TEST_F(OkxTradeCodes, TheFirstLiveDrainsOnlyALaterOneAlsoReconciles) {
  struct Case {
    bool dry_run;
    bool reconcile_second;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.dry_run);
    OkxVenueConfig config = rig_order_config();
    config.dry_run = c.dry_run;
    make(config, true, "okx-test-key", "okx-test-secret", "okx-test-pass");
    venue->reconcile_driver().set_enabled(true);
    push(new_order(42));
    venue->on_trade_state(kTrdConnConnecting);
    EXPECT_EQ(venue->trade_link(), 1);
    venue->on_trade_state(kTrdConnLive);
    EXPECT_EQ(venue->trade_link(), 2);
    std::vector<RigOrderEvent> ev = events();
    const std::vector<RigOrderEvent> links = trd_links(ev);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].link, 2);   // Live
    EXPECT_EQ(links[0].klass, 1);  // the order/account class
    EXPECT_EQ(order_ring->front(), nullptr);
    EXPECT_EQ(wire.written.size(), c.dry_run ? 0u : 1u);
    EXPECT_FALSE(trd_reconcile_asked(*venue));
    EXPECT_TRUE(trd_has(log(), "okx1: trade channel -> Live"));

    venue->on_trade_state(kTrdConnConnecting);
    ev = events();
    ASSERT_EQ(trd_links(ev).size(), 1u);
    EXPECT_EQ(trd_links(ev)[0].link, 0);  // Disconnected
    EXPECT_TRUE(trd_has(log(), "okx1: trade channel lost"));
    push(new_order(43));
    venue->on_trade_state(kTrdConnLive);
    EXPECT_EQ(order_ring->front(), nullptr);
    EXPECT_EQ(trd_reconcile_asked(*venue), c.reconcile_second);
  }
}

TEST_F(OkxTradeCodes, StaleThenLiveOnlyDrains) {
  trade_live();
  (void)log();
  venue->on_trade_state(kTrdConnStale);
  EXPECT_EQ(venue->trade_link(), 3);
  EXPECT_TRUE(venue->trade_up());
  push(new_order(42));
  venue->on_trade_state(kTrdConnLive);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log(), "");
  EXPECT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(order_ring->front(), nullptr);
}

TEST_F(OkxTradeCodes, ALossAnswersWebSocketRequestsOnlyAndCancelsPendingOrders) {
  struct Case {
    const char* name;
    bool cancel_on_loss;
    bool connected;
    uint8_t to;  // the connection state reported
    bool cancels;
  };
  const Case cases[] = {
      {"back-off while connected", true, true, 10, true},
      {"reconnecting while connected", true, true, kTrdConnConnecting, true},
      {"configured off", false, true, 10, false},
      {"the venue's own stop", true, false, kTrdConnIdle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OkxVenueConfig config = rig_order_config();
    config.cancel_on_order_channel_loss = c.cancel_on_loss;
    make(config, true, "okx-test-key", "okx-test-secret", "okx-test-pass");
    venue->set_connected_for_test(c.connected);
    trade_live();
    send(new_order(42));  // over the wire
    wire.refuse_after = wire.taken;
    send(new_order(43));  // refused there: over REST
    ASSERT_EQ(rest.size(), 1u);
    rest.clear();
    const OrderMarks& marks = venue->marks();
    ASSERT_EQ(marks.count, 2u);
    venue->on_trade_state(c.to);
    EXPECT_EQ(venue->trade_link(), c.to == kTrdConnConnecting ? 1 : 0);
    EXPECT_EQ(marks.at(0).client_order_id, 42u);
    EXPECT_EQ(marks.at(0).answered, 1);
    EXPECT_EQ(marks.at(1).client_order_id, 43u);
    EXPECT_EQ(marks.at(1).answered, 0);
    const std::vector<RigOrderEvent> links = trd_links(events());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].link, 0);
    bool listed = false;
    for (const RigRest& r : rest) {
      listed =
          listed || (r.method == "GET" && r.target.rfind("/api/v5/trade/orders-pending", 0) == 0);
    }
    EXPECT_EQ(listed, c.cancels);
    EXPECT_TRUE(trd_has(log(), "okx1: trade channel lost"));
    // The shadows stay: the venue still has those orders.
    EXPECT_TRUE(has_shadow(42));
    EXPECT_TRUE(has_shadow(43));
  }
}

TEST_F(OkxTrade, ALinkThatNeverCameUpIsNotReportedLost) {
  venue->set_connected_for_test(true);
  venue->on_trade_state(kTrdConnConnecting);
  venue->on_trade_state(10);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(rest.empty());
  EXPECT_FALSE(trd_has(log(), "trade channel lost"));
}

TEST_F(OkxTrade, AnUpgradeWithoutAConnectionLogsTheLoginNotSent) {
  venue->on_trade_state(kTrdConnUpgraded);
  EXPECT_EQ(venue->trade_link(), 1);
  EXPECT_TRUE(trd_has(log(), "okx1: could not send the login request"));
}

// ---- the login reply and error events ----

TEST_F(OkxTrade, ALoginRefusedBeforeLiveTakesItsClassOrFatal) {
  struct Case {
    const char* name;
    const char* frame;
    bool live_first;
    bool fatal;
    uint64_t rate_limited;
    bool clock_suspect;
    const char* log;
  };
  const Case cases[] = {
      {"accepted", R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})", false, false, 0,
       false, "okx1: trade connection logged in"},
      {"listed as fatal", R"({"event":"login","code":"60009","msg":"Login failed.","connId":"1"})",
       false, true, 0, false, "okx1: trade connection login: 60009 Login failed."},
      {"unclassified", R"({"event":"error","code":"60012","msg":"Invalid request","connId":"1"})",
       false, true, 0, false, "okx1: trade connection error: 60012 Invalid request"},
      {"a rate limit", R"({"event":"error","code":"60014","msg":"Too many requests","connId":"1"})",
       false, false, 1, false, "okx1: trade connection error: 60014 Too many requests"},
      {"the clock", R"({"event":"error","code":"60004","msg":"Invalid timestamp","connId":"1"})",
       false, false, 0, true, "okx1: trade connection error: 60004 Invalid timestamp"},
      {"once Live only logged", R"({"event":"error","code":"60012","msg":"Invalid","connId":"1"})",
       true, false, 0, false, "okx1: trade connection error: 60012 Invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    if (c.live_first) trade_live();
    trade_frame(c.frame);
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    EXPECT_EQ(venue->rate_limited(), c.rate_limited);
    EXPECT_EQ(venue->clock_suspect(), c.clock_suspect);
    EXPECT_TRUE(trd_has(log(), c.log));
  }
}

TEST_F(OkxTrade, PongIsSilentAndAMalformedFrameIsCounted) {
  trade_frame("pong");
  EXPECT_EQ(log(), "");
  trade_frame(R"({"id":"nqv00000000002a","op":"order","code":0})");
  trade_frame("[1,2");
  EXPECT_EQ(venue->order_counters().malformed_frames, 2u);
  EXPECT_EQ(venue->status_counts().malformed, 2);
  EXPECT_EQ(::quovix::test::count_of(log(), "okx1: malformed trade frame"), 2u);
  EXPECT_TRUE(events().empty());
}

TEST_F(OkxTrade, AFailedReplyOfSomeoneElsesRequestIsOnlyLogged) {
  send(new_order(42));
  trade_frame(R"({"id":"abc1","op":"order","code":"1","msg":"All operations failed",)"
              R"("data":[{"clOrdId":"","ordId":"","sCode":"51000","sMsg":"Parameter sz error"}]})");
  trade_frame(R"({"id":"abc2","op":"order","code":"0","msg":"","data":[{"sCode":"0"}]})");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(42));
  EXPECT_EQ(venue->order_counters().foreign_errors, 1u);
  const std::string text = log();
  EXPECT_TRUE(trd_has(text, "okx1: trade error for 'abc1': 51000 Parameter sz error"));
  EXPECT_FALSE(trd_has(text, "abc2"));
}

// ---- order replies ----

struct TrdReplyCase {
  const char* name;
  bool amend;   // 43 amends 42 first
  bool cancel;  // a cancel of 42 first
  bool private_up;
  bool ack_from_response;
  const char* frame;
  int type;  // -1: no event
  uint64_t client;
  int reason;
  int32_t code;
  const char* text;
  const char* venue_id;
  int amend_flag;
  bool shadow42;
  bool shadow43;
  uint64_t current_of_42;  // the engine's id the venue's clOrdId 42 now names
};

TEST_F(OkxTrade, OrderRepliesBecomeEventsShadowsAndTheOriginMap) {
  const TrdReplyCase cases[] = {
      {"new acknowledged", false, false, false, true,
       R"({"id":"nqv00000000002a","op":"order","code":"0","msg":"","data":[{"clOrdId":)"
       R"("qv00000000002a","ordId":"612345678","tag":"","ts":"1700000000123","sCode":"0",)"
       R"("sMsg":""}],"inTime":"1700000000122000","outTime":"1700000000124000"})",
       5, 42, -1, 0, "", "612345678", 0, true, false, 42},
      {"new acknowledged, no ack from responses", false, false, false, false,
       R"({"id":"nqv00000000002a","op":"order","code":"0","msg":"","data":[{"ordId":"1",)"
       R"("sCode":"0","sMsg":""}]})",
       -1, 0, -1, 0, "", "", -1, true, false, 42},
      {"new refused", false, false, false, true,
       R"({"id":"nqv00000000002a","op":"order","code":"1","msg":"All operations failed",)"
       R"("data":[{"clOrdId":"qv00000000002a","ordId":"","sCode":"51008",)"
       R"("sMsg":"Order failed. Insufficient USDT balance in account"}]})",
       6, 42, 66, 51008, "Order failed. Insufficient USDT balance ", "", -1, false, false, 42},
      {"amend acknowledged, private down", true, false, false, true,
       R"({"id":"rqv00000000002b","op":"amend-order","code":"0","msg":"","data":[{"clOrdId":)"
       R"("qv00000000002a","ordId":"612345678","reqId":"qv00000000002b","ts":"1700000000200",)"
       R"("sCode":"0","sMsg":""}]})",
       5, 43, -1, 0, "", "612345678", 1, false, true, 43},
      {"amend acknowledged, private up", true, false, true, true,
       R"({"id":"rqv00000000002b","op":"amend-order","code":"0","msg":"","data":[{"ordId":)"
       R"("612345678","sCode":"0","sMsg":""}]})",
       -1, 0, -1, 0, "", "", -1, true, true, 42},
      {"amend refused", true, false, false, true,
       R"({"id":"rqv00000000002b","op":"amend-order","code":"1","msg":"","data":[{"ordId":)"
       R"("612345678","sCode":"51503","sMsg":"Order modification failed as the order does not exist."}]})",
       6, 43, 68, 51503, "Order modification failed as the order d", "", -1, true, false, 42},
      {"cancel acknowledged, private down", false, true, false, true,
       R"({"id":"cqv00000000002a","op":"cancel-order","code":"0","msg":"","data":[{"clOrdId":)"
       R"("qv00000000002a","ordId":"612345678","ts":"1700000000300","sCode":"0","sMsg":""}]})",
       7, 42, -1, 0, "", "612345678", -1, false, false, 42},
      {"cancel acknowledged, private up", false, true, true, true,
       R"({"id":"cqv00000000002a","op":"cancel-order","code":"0","msg":"","data":[{"ordId":)"
       R"("612345678","sCode":"0","sMsg":""}]})",
       -1, 0, -1, 0, "", "", -1, true, false, 42},
      {"cancel refused", false, true, false, true,
       R"({"id":"cqv00000000002a","op":"cancel-order","code":"1","msg":"","data":[{"ordId":)"
       R"("","sCode":"51400","sMsg":"Order cancellation failed as the order does not exist"}]})",
       8, 42, 68, 51400, "Order cancellation failed as the order d", "", -1, true, false, 42},
  };
  for (const TrdReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    OkxVenueConfig config = rig_order_config();
    config.emit_ack_from_response = c.ack_from_response;
    make(config);
    if (c.private_up) {
      venue->on_private_state(kTrdConnLive);
      ASSERT_TRUE(venue->private_up());
    }
    send(new_order(42));
    if (c.amend) send(amend(43, 42));
    if (c.cancel) send(cancel(42));
    (void)events();
    (void)log();
    const uint64_t answered = venue->order_counters().answered;
    trade_frame(c.frame);
    std::vector<RigOrderEvent> ev;
    for (RigOrderEvent& e : events()) {
      if (e.type >= 5 && e.type <= 8) ev.push_back(std::move(e));
    }
    if (c.type < 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type, c.type);
      EXPECT_EQ(ev[0].client, c.client);
      EXPECT_EQ(ev[0].instrument, kOrdSwap);
      if (c.type == 6 || c.type == 8) {
        EXPECT_EQ(ev[0].reason, c.reason);
        EXPECT_EQ(ev[0].venue_code, c.code);
        EXPECT_EQ(ev[0].text, c.text);
      } else {
        EXPECT_EQ(ev[0].venue_id, c.venue_id);
        EXPECT_GT(ev[0].venue_ns, 1'700'000'000'000'000'000);
      }
      if (c.type == 5) {
        EXPECT_EQ(ev[0].amend, c.amend_flag);
      }
    }
    const bool private_reports = c.private_up && c.type < 0;
    EXPECT_EQ(venue->order_counters().answered, answered + (private_reports ? 0 : 1));
    EXPECT_EQ(has_shadow(42), c.shadow42);
    EXPECT_EQ(has_shadow(43), c.shadow43);
    EXPECT_EQ(venue->current_client_id(42), c.current_of_42);
  }
}

TEST_F(OkxTrade, AReplyForAnOrderWithoutShadowStillPostsItsEvent) {
  trade_frame(R"({"id":"nqv000000000063","op":"order","code":"0","msg":"","data":[{"ordId":"7",)"
              R"("ts":"1700000000000","sCode":"0","sMsg":""}]})");
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 99u);
  EXPECT_EQ(ev[0].instrument, 0xFFFFFFFFu);
  EXPECT_EQ(ev[0].venue_ns, 1'700'000'000'000'000'000);
}

TEST_F(OkxTrade, AnAmendAckedTwiceFollowsTheOriginToTheNewestId) {
  send(new_order(42));
  send(amend(43, 42));
  venue->apply_amend_ack(43);
  send(amend(44, 43));
  venue->apply_amend_ack(44);
  EXPECT_FALSE(has_shadow(42));
  EXPECT_FALSE(has_shadow(43));
  ASSERT_TRUE(has_shadow(44));
  EXPECT_EQ(venue->order_table().find(44)->origin_client_order_id, 42u);
  EXPECT_EQ(venue->current_client_id(42), 44u);
  // The order's end takes its origin entry with it.
  venue->erase_shadow(44);
  EXPECT_EQ(venue->current_client_id(42), 42u);
  EXPECT_EQ(venue->status_counts().shadows, 0);
}

}  // namespace
}  // namespace quovix::venues::okx::test
