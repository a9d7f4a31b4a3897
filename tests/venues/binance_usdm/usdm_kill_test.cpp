// The USD-M guards driven by the tick on a synthetic clock, their requests captured: the
// countdownCancelAll cadence, its loss per symbol and the replies that cannot confirm it,
// the REST cancel-all after the order connection drops with its retries, and the tick's
// position correction from ACCOUNT_UPDATE.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/net/connection.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"
#include "venues/binance_usdm/usdm_kill_rig.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

void answer(GuardRequest& r, int32_t status, std::string_view body = "{}") {
  r.reply(http_response(status, body));
}

// The symbol a captured request names.
std::string symbol_of(const GuardRequest& r) {
  const std::size_t at = r.target.find("symbol=") + 7;
  return r.target.substr(at, r.target.find('&', at) - at);
}

TEST(UsdmCountdown, RefreshesEveryThirdOfTheWindowAtLeastHalfASecond) {
  struct Case {
    const char* what;
    const char* window;  // dead_mans_switch_ms
    bool orders;
    int64_t refresh_ns;  // 0: never sent
  };
  const Case cases[] = {
      {"5 s window", "5000", true, 1'666'666'666},
      {"default window", "60000", true, 20 * kSec},
      {"off", "0", true, 0},
      {"dry run", "5000", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardRig g({"BTCUSDT", "ETHUSDT"}, {{"dead_mans_switch_ms", c.window}}, c.orders);
    EXPECT_EQ(g.venue->countdown_refresh_ns(), c.refresh_ns);
    ASSERT_TRUE(g.venue->rate().install_weight_window(2400, 60 * kSec));
    g.venue->tick(kT0);
    auto round = g.take(kCountdownTarget);
    if (c.refresh_ns == 0) {
      for (int s = 1; s <= 120; ++s) g.venue->tick(kT0 + s * kSec);
      EXPECT_TRUE(g.take(kCountdownTarget).empty());
      EXPECT_FALSE(g.venue->countdown_armed());
      continue;
    }
    ASSERT_EQ(round.size(), 2u);
    const std::string fixed = std::string(kCountdownTarget) + "?countdownTime=" + c.window +
                              "&recvWindow=3000&symbol=";
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(round[i].method, "POST");
      EXPECT_EQ(fixed_part(round[i].target), fixed + (i == 0 ? "BTCUSDT" : "ETHUSDT"));
      EXPECT_TRUE(hmac_signed(round[i].target, kSecret)) << round[i].target;
      EXPECT_EQ(round[i].headers, "X-MBX-APIKEY: key\r\n");
    }
    EXPECT_TRUE(g.venue->countdown_armed());
    EXPECT_EQ(g.venue->countdown_last_send_ns(), kT0);
    EXPECT_EQ(g.venue->rate().weight_windows[0].used, 20u);  // 10 per request
    // Replies keep it alive; the next round goes out once the refresh period has passed.
    for (GuardRequest& r : round) answer(r, 200);
    g.venue->tick(kT0 + c.refresh_ns - 1);
    EXPECT_TRUE(g.take(kCountdownTarget).empty());
    g.venue->tick(kT0 + c.refresh_ns);
    EXPECT_EQ(g.take(kCountdownTarget).size(), 2u);
    EXPECT_EQ(g.venue->countdown_round(), 2u);
  }
}

// A window of 1,000 ms (shorter than the venue takes, so only a record built by hand has
// it) still refreshes no more often than every 500 ms.
TEST(UsdmCountdown, RefreshFloorIsHalfASecond) {
  BinanceUsdmVenueConfig c = parse_venue_config(loopback_table("http://127.0.0.1:1"), {});
  c.dead_mans_switch_ms = 1000;
  EXPECT_EQ(BinanceUsdmVenue(VenueId{0}, c).countdown_refresh_ns(), 500 * kMs);
}

TEST(UsdmCountdown, ARoundNothingCouldBeQueuedForIsStartedAgainAtTheNextTick) {
  GuardRig g;
  g.accept = false;
  g.venue->tick(kT0);
  EXPECT_FALSE(g.venue->countdown_armed());
  EXPECT_EQ(g.venue->countdown_last_send_ns(), 0);
  g.accept = true;
  g.venue->tick(kT0 + kSec);
  EXPECT_EQ(g.take(kCountdownTarget).size(), 2u);
  EXPECT_EQ(g.venue->countdown_last_send_ns(), kT0 + kSec);
}

struct LossCase {
  const char* what;
  // Status of each symbol's reply in the rounds at 0 s, 2 s and from 4 s on (0: ETHUSDT
  // is never queued).
  int32_t btc[3];
  int32_t eth[3];
  int64_t lost_at;  // from kT0
  const char* line =
      "um: countdownCancelAll not refreshed within 5000 ms; the venue has "
      "cancelled this account's orders";
};

// Per symbol: its latest 2xx refresh, else its first refresh, plus the window.
TEST(UsdmCountdown, ASymbolIsLostWhenTheWindowPassesWithoutA2xx) {
  const LossCase cases[] = {
      {"ETHUSDT fails after the first round", {200, 200, 200}, {200, 500, 500}, 5 * kSec},
      {"BTCUSDT fails after the second round", {200, 200, 500}, {200, 200, 200}, 7 * kSec},
      {"ETHUSDT refused from the start",
       {200, 200, 200},
       {400, 400, 400},
       5 * kSec,
       "um: countdownCancelAll never acknowledged within 5000 ms of its first send; orders "
       "would stand unguarded: killing this venue"},
      {"ETHUSDT never queued", {200, 500, 500}, {0, 0, 0}, 5 * kSec},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.what);
    GuardRig g;
    if (c.eth[0] == 0) g.refuse_symbol = "ETHUSDT";
    (void)drain_log();
    int round = 0;
    int64_t t = 0;
    for (; t <= 12 * kSec && !g.venue->countdown_lost(); t += kSec) {
      g.venue->tick(kT0 + t);
      if (!g.venue->countdown_lost()) {
        EXPECT_LT(t, c.lost_at);
      }
      // Rounds at 0, 2, 4 s and on: the last status repeats.
      const int k = round < 2 ? round : 2;
      for (GuardRequest& r : g.take(kCountdownTarget)) {
        answer(r, symbol_of(r) == "BTCUSDT" ? c.btc[k] : c.eth[k], "oops");
      }
      if (t % (2 * kSec) == 0) ++round;
    }
    ASSERT_TRUE(g.venue->countdown_lost());
    EXPECT_EQ(t - kSec, c.lost_at);
    EXPECT_TRUE(g.venue->venue_fatal());
    // Lost once: no further refresh, no second ERROR line or kill request.
    for (int s = 1; s <= 10; ++s) g.venue->tick(kT0 + c.lost_at + s * kSec);
    EXPECT_TRUE(g.take(kCountdownTarget).empty());
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, c.line), 1u) << log;
    std::vector<RingEvent> kills;
    for (const RingEvent& e : drain_ring(*g.event_ring)) {
      if (e.type == 13) kills.push_back(e);
    }
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].word72, 12u);  // DeadMansSwitchLost
  }
}

// One symbol's countdown never queued (the others confirmed on time), or the REST road gone
// altogether: a window after its first round was due, that symbol's orders stand unguarded
// and the venue is lost, once.
TEST(UsdmCountdown, ASymbolNeverQueuedIsLostAWindowAfterItsFirstRound) {
  struct Case {
    const char* what;
    bool btc_queued;
  } const cases[] = {{"ETHUSDT alone never queued", true}, {"nothing queued", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardRig g;
    if (c.btc_queued) {
      g.refuse_symbol = "ETHUSDT";
    } else {
      g.accept = false;
    }
    (void)drain_log();
    for (int64_t t = 0; t < 5 * kSec; t += kSec) {
      g.venue->tick(kT0 + t);
      for (GuardRequest& r : g.take(kCountdownTarget)) answer(r, 200, "{}");
      EXPECT_FALSE(g.venue->countdown_lost());
    }
    g.venue->tick(kT0 + 5 * kSec);
    ASSERT_TRUE(g.venue->countdown_lost());
    EXPECT_TRUE(g.venue->venue_fatal());
    for (int s = 1; s <= 10; ++s) g.venue->tick(kT0 + 5 * kSec + s * kSec);
    EXPECT_TRUE(g.take(kCountdownTarget).empty());
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log,
                       "um: countdownCancelAll never queued within 5000 ms (no connection, "
                       "or a full queue); orders would stand unguarded: killing this venue"),
              1u)
        << log;
    std::vector<RingEvent> kills;
    for (const RingEvent& e : drain_ring(*g.event_ring)) {
      if (e.type == 13) kills.push_back(e);
    }
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].word72, 12u);  // DeadMansSwitchLost
  }
}

// A rate limit is no refusal of the countdown: logged with its body and counted, the
// window keeps running.
TEST(UsdmCountdown, AFailedReplyIsLoggedWithItsBodyAndCounted) {
  GuardRig g;
  g.venue->tick(kT0);
  auto round = g.take(kCountdownTarget);
  ASSERT_EQ(round.size(), 2u);
  (void)drain_log();
  answer(round[0], 200);
  answer(round[1], 429, R"({"code":-1003,"msg":"Too many requests."})");
  EXPECT_NE(drain_log().find(R"(um: countdownCancelAll for ETHUSDT failed: status=429 err=none )"
                             R"(body={"code":-1003,"msg":"Too many requests."})"),
            std::string::npos);
  EXPECT_FALSE(g.venue->countdown_lost());
  EXPECT_FALSE(g.venue->venue_fatal());
  EXPECT_EQ(g.venue->status_counts().rest_replies, 2);
  EXPECT_EQ(g.venue->status_counts().rest_errors, 1);
  EXPECT_EQ(g.venue->countdown_confirmed_ns(0), kT0);
  EXPECT_EQ(g.venue->countdown_confirmed_ns(1), 0);
  EXPECT_EQ(g.venue->countdown_first_send_ns(1), kT0);
}

// A timestamp the venue finds outside recvWindow is no refusal of the countdown either:
// the clock's next measure lets the next refresh through, and the window keeps running.
TEST(UsdmCountdown, AClockSkewIsNoRefusalOfTheCountdown) {
  GuardRig g;
  g.venue->tick(kT0);
  auto round = g.take(kCountdownTarget);
  ASSERT_EQ(round.size(), 2u);
  (void)drain_log();
  answer(round[0], 200);
  // -1021 as "Error Codes" of USDⓈ-M Futures (developers.binance.com) spells it.
  answer(round[1], 400,
         R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})");
  EXPECT_FALSE(g.venue->countdown_lost());
  EXPECT_FALSE(g.venue->venue_fatal());
  const std::string log = drain_log();
  EXPECT_NE(log.find("um: countdownCancelAll for ETHUSDT failed: status=400 err=none "), std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "refused"), 0u) << log;
  for (const RingEvent& e : drain_ring(*g.event_ring)) EXPECT_NE(e.type, 13) << "no kill";
}

// A symbol's countdown the venue refuses loses the venue at that answer: a line naming the
// symbol and the refusal, one kill request, no refresh after it.
TEST(UsdmCountdown, ACountdownTheVenueRefusesIsLostAtOnce) {
  GuardRig g;
  g.venue->tick(kT0);
  auto round = g.take(kCountdownTarget);
  ASSERT_EQ(round.size(), 2u);
  (void)drain_log();
  answer(round[0], 200);
  answer(round[1], 400, R"({"code":-1102,"msg":"bad"})");
  EXPECT_TRUE(g.venue->countdown_lost());
  EXPECT_TRUE(g.venue->venue_fatal());
  std::string log = drain_log();
  EXPECT_EQ(count_of(log, "um: countdownCancelAll refused (ETHUSDT: status=400 code=-1102 bad); "
                          "orders would stand unguarded: killing this venue"),
            1u)
      << log;
  for (int s = 1; s <= 10; ++s) g.venue->tick(kT0 + s * kSec);
  EXPECT_TRUE(g.take(kCountdownTarget).empty());
  std::vector<RingEvent> kills;
  for (const RingEvent& e : drain_ring(*g.event_ring)) {
    if (e.type == 13) kills.push_back(e);
  }
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].word72, 12u);  // DeadMansSwitchLost
  log = drain_log();
  EXPECT_EQ(count_of(log, "countdownCancelAll"), 0u) << log;
}

TEST(UsdmCountdown, AReplyOfAnEarlierRoundConfirmsNothing) {
  GuardRig g({"BTCUSDT"});
  g.venue->tick(kT0);
  auto first = g.take(kCountdownTarget);
  g.venue->tick(kT0 + 2 * kSec);
  auto second = g.take(kCountdownTarget);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  answer(first[0], 200);
  EXPECT_EQ(g.venue->countdown_confirmed_ns(0), 0);
  answer(second[0], 200);
  EXPECT_EQ(g.venue->countdown_confirmed_ns(0), kT0 + 2 * kSec);
  // A reply the closing channel cancels is not a reply at all.
  g.venue->tick(kT0 + 4 * kSec);
  auto third = g.take(kCountdownTarget);
  ASSERT_EQ(third.size(), 1u);
  net::HttpResponse canceled;
  canceled.error = net::NetError::canceled;
  const int64_t replies = g.venue->status_counts().rest_replies;
  third[0].reply(canceled);
  EXPECT_EQ(g.venue->status_counts().rest_replies, replies);
}

// The order connection drops: DELETE allOpenOrders per symbol over REST, a failed symbol
// asked again at the next ticks while the connection stays down, given up after three.
TEST(UsdmCancelAllAsync, DeletesEverySymbolAndRetriesTheFailedOnes) {
  struct Case {
    const char* what;
    std::vector<int32_t> eth;  // ETHUSDT's reply per attempt (0: the queue refuses it)
    std::size_t deletes;
    uint32_t eth_attempts;
    std::size_t failed_lines;
    std::size_t unqueued_lines;
    bool gave_up;
    bool rest_stopped;
  };
  const Case cases[] = {
      {"all clear", {200}, 3, 1, 0, 0, false, false},
      {"one retry", {500, 200}, 4, 2, 1, 0, false, false},
      {"gives up", {500, 500, 500}, 5, 3, 3, 0, true, false},
      {"queue refuses", {0, 0, 0}, 2, 3, 0, 2, true, false},
      {"REST stopped after an IP ban", {500, 200}, 4, 2, 1, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardRig g({"BTCUSDT", "ETHUSDT", "BNBUSDT"});
    if (c.eth[0] == 0) g.refuse_symbol = "ETHUSDT";
    if (c.rest_stopped) {
      g.venue->on_error_reply(6, 0, "ip ban", -1);
      ASSERT_TRUE(g.venue->rest_stopped());
    }
    ReconcileDriver& driver = g.venue->reconcile_driver();
    driver.set_enabled(true);
    (void)drain_log();
    g.venue->cancel_all_async();
    std::size_t deletes = 0;
    std::size_t eth_try = 0;
    for (int t = 0; t < 5; ++t) {
      for (GuardRequest& r : g.take(kAllOpenTarget)) {
        ++deletes;
        EXPECT_EQ(r.method, "DELETE");
        EXPECT_EQ(fixed_part(r.target),
                  std::string(kAllOpenTarget) + "?recvWindow=3000&symbol=" + symbol_of(r));
        EXPECT_TRUE(hmac_signed(r.target, kSecret));
        EXPECT_EQ(r.headers, "X-MBX-APIKEY: key\r\n");
        if (symbol_of(r) != "ETHUSDT") {
          answer(r, 200, "{\"code\":200,\"msg\":\"done\"}");
        } else {
          answer(r, c.eth[eth_try++], "oops");
        }
      }
      g.venue->tick(kT0 + t * kSec);
    }
    EXPECT_EQ(deletes, c.deletes);
    EXPECT_EQ(g.venue->cancel_all_attempts(0), 1u);
    EXPECT_EQ(g.venue->cancel_all_attempts(1), c.eth_attempts);
    EXPECT_EQ(g.venue->cancel_all_attempts(2), 1u);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "um: cancel-all for ETHUSDT failed: status=500 err=none"),
              c.failed_lines);
    EXPECT_EQ(count_of(log, "um: cancel-all for ETHUSDT could not be queued; trying again"),
              c.unqueued_lines);
    EXPECT_EQ(count_of(log, "um: cancel-all for ETHUSDT gave up after 3 attempts"),
              c.gave_up ? 1u : 0u);
    // Giving up asks for a reconcile round, to show what is still open.
    const bool asked = driver.in_flight() || driver.replaying() || driver.retry_at() != 0;
    EXPECT_EQ(asked, c.gave_up);
  }
}

TEST(UsdmCancelAllAsync, RetriesStopWithANewLossTheLinkBackOrDisconnect) {
  {
    // A second loss starts over: the first sweep's failure asks nothing again.
    GuardRig g({"BTCUSDT"});
    g.venue->cancel_all_async();
    auto first = g.take(kAllOpenTarget);
    g.venue->cancel_all_async();
    auto second = g.take(kAllOpenTarget);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    answer(first[0], 500);
    g.venue->tick(kT0);
    EXPECT_TRUE(g.take(kAllOpenTarget).empty());
    EXPECT_EQ(g.venue->cancel_all_attempts(0), 1u);
    answer(second[0], 500);
    g.venue->tick(kT0 + kSec);
    EXPECT_EQ(g.take(kAllOpenTarget).size(), 1u);
  }
  {
    // The order connection is back: its reconcile round shows what is open.
    GuardRig g({"BTCUSDT"}, {{"dead_mans_switch_ms", "0"}});
    g.venue->cancel_all_async();
    auto sent = g.take(kAllOpenTarget);
    ASSERT_EQ(sent.size(), 1u);
    answer(sent[0], 500);
    g.venue->on_order_state(static_cast<uint8_t>(net::ConnectionState::Live));
    g.venue->tick(kT0);
    EXPECT_TRUE(g.take(kAllOpenTarget).empty());
  }
  {
    // After disconnect the session's blocking cancel-all covers what is left.
    GuardRig g({"BTCUSDT"}, {{"dead_mans_switch_ms", "0"}});
    g.venue->cancel_all_async();
    auto sent = g.take(kAllOpenTarget);
    ASSERT_EQ(sent.size(), 1u);
    g.venue->disconnect();
    net::HttpResponse canceled;
    canceled.error = net::NetError::canceled;
    (void)drain_log();
    sent[0].reply(canceled);
    EXPECT_EQ(drain_log().find("cancel-all for BTCUSDT failed"), std::string::npos);
    g.venue->set_connected_for_test(true);
    g.venue->tick(kT0);
    EXPECT_TRUE(g.take(kAllOpenTarget).empty());
  }
}

// The position check of the tick, BTCUSDT (id 0) reported at kT0.
TEST(UsdmPositionCheck, AdoptsTheVenueAmountOnlyWhenItDiffersAndHasSettled) {
  struct Case {
    const char* what;
    int64_t venue;
    int64_t fills;
    bool reconcile_pending;
    bool ring_full;
    bool corrected;
  };
  const Case cases[] = {
      {"equal", 3 * kE8, 3 * kE8, false, false, false},
      {"differs", 5 * kE8, 3 * kE8, false, false, true},
      {"short", -kE8 / 2, 0, false, false, true},
      {"reconcile pending", 5 * kE8, 3 * kE8, true, false, true},
      {"ring full", 5 * kE8, 3 * kE8, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardRig g({"BTCUSDT"}, {{"dead_mans_switch_ms", "0"}});
    UsdmPosition& p = *g.venue->position(0);
    p.venue = c.venue;
    p.fills = c.fills;
    p.entry_price = 42'000 * kE8;
    p.changed_ns = kT0;
    p.seen = 1;
    p.check_pending = 1;
    (void)drain_log();
    g.venue->tick(kT0 + kSec - 1);  // not settled yet
    EXPECT_EQ(p.check_pending, 1);
    if (c.reconcile_pending) {
      ReconcileDriver& d = g.venue->reconcile_driver();
      d.set_enabled(true);
      d.request(kReconcileOrdinary);
      ASSERT_TRUE(d.in_flight() || d.replaying() || d.retry_at() != 0);
      g.venue->tick(kT0 + 2 * kSec);
      EXPECT_EQ(p.check_pending, 1);
      EXPECT_EQ(p.fills, c.fills);
      d.reset();
    }
    if (c.ring_full) {
      while (uint8_t* slot = g.events.reserve(kEventBytes)) {
        std::memset(slot, 0, kEventBytes);
        slot[0] = kEventBytes;
        slot[4] = 12;
        g.events.commit();
      }
      g.venue->tick(kT0 + 2 * kSec);
      EXPECT_EQ(p.check_pending, 1);
      EXPECT_EQ(p.fills, c.fills);
      while (g.event_ring->front() != nullptr) g.event_ring->pop();
    }
    g.venue->tick(c.reconcile_pending || c.ring_full ? kT0 + 3 * kSec : kT0 + kSec);
    EXPECT_EQ(p.check_pending, 0);
    EXPECT_EQ(p.fills, c.venue);
    std::vector<std::vector<uint8_t>> copies;
    while (const uint8_t* e = g.event_ring->front()) {
      if (e[4] == 11) copies.emplace_back(e, e + kEventBytes);
      g.event_ring->pop();
    }
    ASSERT_EQ(copies.size(), c.corrected ? 1u : 0u);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "from ACCOUNT_UPDATE differs from the fills"), c.corrected ? 1u : 0u);
    if (!c.corrected) continue;
    const uint8_t* e = copies[0].data();
    EXPECT_EQ(at<uint32_t>(e, 0), kEventBytes);
    EXPECT_EQ(e[5], 1);  // version
    EXPECT_EQ(e[6], 0);  // venue
    EXPECT_EQ(e[7], 0);  // flags
    EXPECT_EQ(at<uint32_t>(e, 8), 0u);
    EXPECT_GT(at<int64_t>(e, 40), 0);
    EXPECT_EQ(at<int64_t>(e, 64), c.venue);
    EXPECT_EQ(at<int64_t>(e, 72), 42'000 * kE8);
    // Nothing is left for the next tick.
    g.venue->tick(kT0 + 4 * kSec);
    EXPECT_EQ(g.event_ring->front(), nullptr);
  }
}

TEST(UsdmPositionCheck, TheWarningNamesBothAmounts) {
  GuardRig g({"BTCUSDT"}, {{"dead_mans_switch_ms", "0"}});
  UsdmPosition& p = *g.venue->position(0);
  p.venue = 5 * kE8 / 2;
  p.fills = 3 * kE8;
  p.changed_ns = kT0;
  p.check_pending = 1;
  (void)drain_log();
  g.venue->tick(kT0 + kSec);
  EXPECT_NE(drain_log().find("um: BTCUSDT position 2.5 from ACCOUNT_UPDATE differs from the "
                             "fills (3); correcting the engine"),
            std::string::npos);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
