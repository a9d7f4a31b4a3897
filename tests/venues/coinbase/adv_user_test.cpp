// The user channel's handler, driven as the connection would drive it: the subscription
// of an open session, the link states and the reconcile rounds they start, the sequence
// rule, refusals, and the order events with what they do to the shadows, the order ids,
// the engine's ring, the fill fetch and the fill replay.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adv_user_rig.hpp"
#include "quovix/core/events.hpp"
#include "quovix/net/base64.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "venues/coinbase/advanced_user_frames.hpp"

namespace quovix::venues::coinbase::test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr std::string_view kAutUserAck =
    R"({"channel":"subscriptions","client_id":"","timestamp":"2024-01-02T03:04:05.6Z",)"
    R"("sequence_num":0,"events":[{"subscriptions":{"user":["BTC-USD","ETH-USD"]}}]})";

// The private link states (role 1) the venue told the engine, in order.
std::vector<int> aut_links(AdvUserRig& rig) {
  std::vector<int> out;
  for (const auto& e : rig.events()) {
    if (e.type() != static_cast<uint8_t>(EventType::LinkState)) continue;
    EXPECT_EQ(e.at<uint8_t>(offsetof(LinkStateEvent, link_class)), 1);
    out.push_back(static_cast<int>(e.at<LinkState>(offsetof(LinkStateEvent, state))));
  }
  return out;
}

TEST(AdvUser, AnOpenSessionSubscribesEveryProductWithAChannelToken) {
  AdvUserRig rig;
  rig.venue->on_user_open();
  // No session to write on: the first text is tried, nothing after it.
  ASSERT_EQ(rig.sends.size(), 1u);
  const std::string& s = rig.sends[0];
  const std::string head = R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
                           R"("channel":"user","jwt":")";
  ASSERT_EQ(s.compare(0, head.size(), head), 0) << s;
  ASSERT_EQ(s.substr(s.size() - 2), "\"}");
  const std::string token = s.substr(head.size(), s.size() - head.size() - 2);
  // The key's token for the venue clock of now, and no request line in it.
  const std::string now = std::to_string(kAurWallMs / 1000);
  const std::string claims = net::base64url_encode(
      std::string(R"({"sub":")") + ::quovix::test::kCoinbaseAdvFakeKeyName +
      R"(","iss":"cdp","nbf":)" + now + R"(,"exp":)" + std::to_string(kAurWallMs / 1000 + 120) +
      "}");
  const std::size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos) << token;
  EXPECT_EQ(token.substr(dot + 1, claims.size() + 1), claims + ".") << token;
  EXPECT_EQ(count_of(drain_log(), "g: could not subscribe the user channel"), 1u);
  // Each session gets a fresh one.
  rig.venue->on_user_open();
  ASSERT_EQ(rig.sends.size(), 2u);
  EXPECT_NE(rig.sends[1], rig.sends[0]);
  (void)drain_log();

  // Without a token to give there is nothing to send.
  AdvancedVenueConfig c;
  c.name = "g";
  c.api_key = ::quovix::test::kCoinbaseAdvFakeKeyName;
  CoinbaseAdvancedVenue unsigned_venue(VenueId{0}, c);
  std::vector<std::string> sends;
  unsigned_venue.record_user_sends_for_test(&sends);
  unsigned_venue.on_user_open();
  EXPECT_TRUE(sends.empty());
  EXPECT_EQ(count_of(drain_log(), "g: could not subscribe the user channel"), 1u);
}

// The user channel carries the fills: its loss owes the replay until a run after its
// return, so that a stop while it is down replays or records the window.
TEST(AdvUser, ALossOwesTheFillsReplayUntilTheChannelIsBack) {
  AdvUserRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  v.on_user_state(6);
  v.on_user_state(7);
  EXPECT_FALSE(v.fills_replay().owed());
  v.on_user_state(10);
  EXPECT_TRUE(v.fills_replay().owed());
  v.on_user_state(6);
  v.on_user_state(7);
  EXPECT_TRUE(v.fills_replay().owed()) << "until a run after the return completes";
  (void)drain_log();
}

TEST(AdvUser, TheFirstLiveSweepsEveryOrderAndALaterOneAsksAnOrdinaryRound) {
  AdvUserRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  ReconcileDriver& d = v.reconcile_driver();
  d.set_enabled(true);
  // The venue's word that it holds the subscription changes nothing without a session.
  rig.frame(kAutUserAck);
  EXPECT_EQ(v.user_link(), kLinkDown);
  for (uint8_t s = 1; s <= 6; ++s) v.on_user_state(s);
  EXPECT_TRUE(aut_links(rig).empty());
  EXPECT_EQ(d.rounds_failed(), 0u);
  v.on_user_state(7);
  EXPECT_EQ(aut_links(rig), std::vector<int>{2});
  EXPECT_TRUE(v.user_ever_live());
  // No REST channel: the round could not be asked for, and kept its start-up reason.
  EXPECT_EQ(d.rounds_failed(), 1u);
  EXPECT_EQ(d.retry_reason(), kReconcileStartupSweep);
  std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: user channel -> Live"), 1u);

  // A silence and its end say nothing to anyone; the status keeps showing it live.
  v.on_user_state(8);
  EXPECT_EQ(v.user_link(), kLinkStale);
  v.publish_status();
  EXPECT_EQ(v.read_status().user_state, kLinkLive);
  EXPECT_EQ(v.read_status().order_state, kLinkLive);
  v.on_user_state(7);
  EXPECT_TRUE(aut_links(rig).empty());
  EXPECT_EQ(d.rounds_failed(), 1u);

  // A loss from Live or Stale is told once; the way back up says nothing until Live.
  v.on_user_state(8);
  v.on_user_state(10);
  v.on_user_state(1);
  v.on_user_state(0);
  EXPECT_EQ(aut_links(rig), std::vector<int>{0});
  log = drain_log();
  EXPECT_EQ(count_of(log, "g: user channel lost"), 1u);
  v.publish_status();
  EXPECT_EQ(v.read_status().user_state, kLinkDown);
  v.on_user_state(7);
  EXPECT_EQ(aut_links(rig), std::vector<int>{2});
  EXPECT_EQ(d.rounds_failed(), 2u);
  EXPECT_EQ(d.retry_reason(), kReconcileOrdinary);
}

TEST(AdvUser, ASequenceGapAsksOneRoundAndANewSessionStartsAfresh) {
  AdvUserRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  v.reconcile_driver().set_enabled(true);
  const std::string hb = R"({"channel":"heartbeats","client_id":"","timestamp":"t",)"
                         R"("sequence_num":11,"events":[{"current_time":"t"}]})";
  rig.frame(aur_frame({}, 10));
  rig.frame(hb);
  EXPECT_EQ(v.reconcile_driver().rounds_failed(), 0u);
  EXPECT_EQ(count_of(drain_log(), "sequence_num went"), 0u);
  rig.frame(aur_frame({}, 13));
  EXPECT_EQ(count_of(drain_log(), "g: user channel sequence_num went from 11 to 13; reconciling"),
            1u);
  EXPECT_EQ(v.reconcile_driver().rounds_failed(), 1u);
  // A frame that does not read is no number; the next one is compared with 13.
  rig.frame("{\"channel\":\"user\",\"sequence_num\":14,");
  rig.frame(aur_frame({}, 14));
  EXPECT_EQ(count_of(drain_log(), "sequence_num went"), 0u);
  v.on_user_open();
  rig.frame(aur_frame({}, 0));
  EXPECT_EQ(count_of(drain_log(), "sequence_num went"), 0u);
  EXPECT_EQ(v.reconcile_driver().rounds_failed(), 1u);
  EXPECT_EQ(v.user_frames(), 6u);
}

TEST(AdvUser, ARefusalBeforeLiveStopsOrderEntryAndOnceLiveIsOnlyLogged) {
  const struct {
    const char* what;
    uint8_t state;  // the connection state reported before the refusal
    bool fatal;
  } cases[] = {{"subscribing", 6, true}, {"stale", 8, true}, {"live", 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdvUserRig rig;
    CoinbaseAdvancedVenue& v = *rig.venue;
    v.on_user_state(7);
    v.on_user_state(c.state);
    (void)rig.events();
    (void)drain_log();
    rig.frame(R"({"type":"error","message":"authentication failure"})");
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "g: user channel refused: authentication failure"), 1u) << log;
    EXPECT_EQ(v.order_entry_disabled(), c.fatal);
    std::vector<int> kills;
    for (const auto& e : rig.events()) {
      if (e.type() == static_cast<uint8_t>(EventType::Control)) kills.push_back(e.bytes[72]);
    }
    EXPECT_EQ(kills, c.fatal ? std::vector<int>{static_cast<int>(KillReason::VenueFatal)}
                             : std::vector<int>{});
  }
}

TEST(AdvUser, OrderEventsReachTheEngineAndMoveTheShadows) {
  AdvUserRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  for (uint64_t n = 1; n <= 4; ++n) {
    rig.shadow(n);
    v.marks().note_sent(n, rig.mono);
  }
  rig.frame(aur_frame(
      {
          aur(1),                                           // working: acknowledged
          aur(2, "FAILED", "0", "GOOD_UNTIL_CANCELLED", "INSUFFICIENT_FUNDS"),
          aur(3, "CANCELLED"),                              // nothing filled: done at once
          aur(4, "CANCELLED", "0.5", "IMMEDIATE_OR_CANCEL"),  // its fill is still to book
          aur(5, "OPEN", "0.25"),                           // no shadow: the replay's
      },
      1));
  const auto events = rig.events();
  std::vector<int> types;
  for (const auto& e : events) types.push_back(e.type());
  EXPECT_EQ(types, (std::vector<int>{5, 6, 5, 7, 5, 10, 5}));
  for (const auto& e : events) EXPECT_GT(e.at<uint32_t>(offsetof(Event, word)), 0u);
  EXPECT_EQ(v.order_counters().order_events, 7u);
  EXPECT_NE(v.shadows().find(1), nullptr);
  EXPECT_EQ(v.shadows().find(2), nullptr);
  EXPECT_EQ(v.shadows().find(3), nullptr);
  const AdvShadow* ioc = v.shadows().find(4);
  ASSERT_NE(ioc, nullptr);
  EXPECT_EQ(ioc->ended, 1);
  EXPECT_EQ(ioc->reported_filled, kAurOne / 2);
  // Every order that answered has its mark settled.
  for (uint64_t i = 0; i < v.marks().count; ++i) EXPECT_EQ(v.marks().at(i).answered, 1) << i;
  EXPECT_EQ(v.order_ids().find(aur_uuid(5)), 5u);
  EXPECT_EQ(v.fills_replay().rerun_at(), rig.mono + 500'000'000);
  // Once the fill is booked the ended shadow goes.
  AdvShadow* s = v.shadows().find(4);
  s->booked_filled = s->reported_filled;
  v.drop_shadow_if_done(4);
  EXPECT_EQ(v.shadows().find(4), nullptr);
}

TEST(AdvUser, ARiseFillsInTheShadowAndAnEarlierReplayRunStands) {
  AdvUserRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  rig.shadow(1, kAurOne, false);
  rig.frame(aur_frame({aur(1, "OPEN", "0.4")}, 1));
  AdvShadow* s = v.shadows().find(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->order_id_view(), aur_uuid(1));
  EXPECT_EQ(s->reported_filled, 40'000'000);
  // A report that is not higher lowers nothing.
  s->reported_filled = 70'000'000;
  rig.frame(aur_frame({aur(1, "OPEN", "0.6")}, 2));
  EXPECT_EQ(v.shadows().find(1)->reported_filled, 70'000'000);
  EXPECT_EQ(v.fills_replay().rerun_at(), 0);
  rig.frame(aur_frame({aur(7, "OPEN", "0.1")}, 3));
  const int64_t first = v.fills_replay().rerun_at();
  EXPECT_EQ(first, rig.mono + 500'000'000);
  rig.mono += 100'000'000;
  rig.frame(aur_frame({aur(8, "OPEN", "0.1")}, 4));
  EXPECT_EQ(v.fills_replay().rerun_at(), first);
}

TEST(AdvUser, WhatTheFrameCouldNotCarryAsksARoundOrTheReplay) {
  struct Case {
    const char* what;
    int shadows;  // orders 1..shadows have one
    std::string frame;
    bool reconcile;
    bool replay;
    std::size_t events;  // on the ring
    bool malformed;
  };
  std::vector<AurOrder> rising;
  for (uint64_t n = 1; n <= 65; ++n) rising.push_back(aur(n, "OPEN", "0.1"));
  std::vector<AurOrder> many;
  for (uint64_t n = 1; n <= 260; ++n) many.push_back(aur(n));
  std::string cut_short = aur_frame({aur(1), aur(2)}, 1);
  cut_short.replace(cut_short.find("\"status\":\"OPEN\"", cut_short.find(aur_cid(2))), 15,
                    "\"status\":7");
  const Case cases[] = {
      {"65 rises: the last one is the replay's", 65, aur_frame(rising, 1), false, true, 65, false},
      {"no room for every event", 0, aur_frame(many, 1), true, false, 257, false},
      {"broken after an order was applied", 0, cut_short, true, false, 1, true},
      {"broken before anything", 0, "{\"channel\":\"user\",", false, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdvUserRig rig;
    CoinbaseAdvancedVenue& v = *rig.venue;
    v.reconcile_driver().set_enabled(true);
    for (int n = 1; n <= c.shadows; ++n) rig.shadow(static_cast<uint64_t>(n));
    rig.frame(c.frame);
    EXPECT_EQ(rig.events().size(), c.events);
    EXPECT_EQ(v.reconcile_driver().rounds_failed(), c.reconcile ? 1u : 0u);
    EXPECT_EQ(v.fills_replay().rerun_at() != 0, c.replay);
    EXPECT_EQ(count_of(drain_log(), "g: malformed user frame"), c.malformed ? 1u : 0u);
  }
}

TEST(AdvUser, AnEventTheRingRefusesAsksARound) {
  AdvUserRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  v.reconcile_driver().set_enabled(true);
  rig.shadow(1);
  rig.fill_ring();
  rig.frame(aur_frame({aur(1)}, 1));
  EXPECT_EQ(v.order_counters().order_events, 0u);
  EXPECT_EQ(v.reconcile_driver().rounds_failed(), 1u);
}

TEST(AdvUser, ALostChannelCancelsTheOpenOrdersUnlessTheLossWasOurs) {
  const struct {
    const char* what;
    bool cancel_on_loss;
    bool resubscribe;  // the loss is subscribe replacing the connection
    bool cancels;
  } cases[] = {{"lost", true, false, true},
               {"lost, cancel_on_order_channel_loss off", false, false, false},
               {"replaced by subscribe", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quovix::test::FakeHttpServer server;
    // The reconcile a Live channel starts lists the open orders too; only the cancel-all
    // cancels them.
    server.on("GET", "/api/v3/brokerage/orders/historical/fills",
              quovix::test::fake_json_reply(R"({"fills":[],"cursor":""})"));
    server.on("GET", "/api/v3/brokerage/orders/historical/batch",
              quovix::test::fake_json_reply(
                  R"({"orders":[{"order_id":"o-1","product_id":"BTC-USD","side":"BUY",)"
                  R"("status":"OPEN"}],"has_next":false,"cursor":""})"));
    server.on("POST", "/api/v3/brokerage/orders/batch_cancel",
              quovix::test::fake_json_reply(
                  R"({"results":[{"success":true,"failure_reason":"","order_id":"o-1"}]})"));
    AdvUserRig rig(false, server.url(), c.cancel_on_loss);
    CoinbaseAdvancedVenue& v = *rig.venue;
    v.connect(rig.reactor);
    ASSERT_TRUE(v.user_connection_exists());
    v.on_user_state(7);
    if (c.resubscribe) {
      rig.rings.add("SOL-USD");
      const uint32_t sol = 2;
      v.subscribe(&sol, 1);
      EXPECT_TRUE(v.user_connection_exists());
    } else {
      v.on_user_state(10);
    }
    // The engine hears of the loss either way.
    EXPECT_EQ(aut_links(rig), (std::vector<int>{2, 0}));
    EXPECT_EQ(count_of(drain_log(), "g: user channel lost"), 1u);
    const auto cancels = [&] {
      std::vector<std::string> bodies;
      for (const auto& r : server.requests()) {
        if (r.target == "/api/v3/brokerage/orders/batch_cancel") bodies.push_back(r.body);
      }
      return bodies;
    };
    if (c.cancels) {
      ASSERT_TRUE(rig.pump([&] { return cancels().size() == 1; }));
      EXPECT_EQ(cancels()[0], R"({"order_ids":["o-1"]})");
    } else {
      (void)rig.pump([] { return false; }, 200);
      EXPECT_TRUE(cancels().empty());
    }
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase::test
