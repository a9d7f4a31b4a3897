// The tick's trading steps on one synthetic clock: transactions unanswered for 30 s, the
// order watch, the scheduled CancelAll over REST with its confirmations, lapse and refusals,
// and the latency log.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/lighter/lt_guard_side.hpp"
#include "venues/lighter/lt_order_side.hpp"
#include "venues/lighter/lt_private_side.hpp"

namespace quovix::venues::lighter {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::rig_drain;
using ::quovix::test::RigEvent;
using ::quovix::test::VenueRig;

constexpr uint8_t kLgtVenue = 5;
const std::string kLgtKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
constexpr int64_t kLgtS = 1'000'000'000;
constexpr int64_t kLgtE8 = 100'000'000;

struct LgtRequest {
  std::string method;
  std::string target;
  std::string headers;
  std::string body;
  std::function<void(const net::HttpResponse&)> reply;
};

class LgtRig : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  void build(int64_t dms_s = 0, bool ws_orders = false) {
    v.reset();
    requests.clear();
    rig = std::make_unique<VenueRig>();
    eth = rig->add("ETH", kLgtVenue);
    LighterVenueConfig c;
    c.name = "lt";
    c.private_key = kLgtKey;
    c.account_index = 5;
    c.api_key_index = 4;
    c.ws_orders = ws_orders;
    c.dead_mans_switch_s = dms_s;
    c.latency_log_s = 60;
    v = std::make_unique<LighterVenue>(VenueId{kLgtVenue}, std::move(c));
    v->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono; });
    v->set_market_for_test(eth, MarketSlot{0, 4, 2, 1}, "ETH");
    rig->attach(*v);
    v->set_next_nonce_for_test(40);
    v->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                       std::string_view headers, std::string_view body,
                                       std::function<void(const net::HttpResponse&)> reply) {
      requests.push_back(LgtRequest{std::string(method), std::string(target), std::string(headers),
                                    std::string(body), std::move(reply)});
      return true;
    });
    v->reconcile_driver().set_enabled(true);
    v->set_connected_for_test(true);
    (void)rig_drain(*rig->ev_ring);
    (void)drain_log();
  }

  // One tick at t (monotonic ns; the wall clock moves with it).
  void tick_at(int64_t t) {
    wall_ms = 1'722'000'000'000 + (t - t0) / 1'000'000;
    mono = t;
    v->tick(t);
  }

  void answer(std::size_t i, std::string_view body) {
    ASSERT_LT(i, requests.size());
    net::HttpResponse r;
    r.status = 200;
    r.body = body;
    requests[i].reply(r);
  }

  std::vector<std::size_t> sendtx() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].target == "/api/v1/sendTx") out.push_back(i);
    }
    return out;
  }
  std::size_t queries(std::string_view target) const {
    std::size_t n = 0;
    for (const LgtRequest& r : requests) n += r.target == target ? 1 : 0;
    return n;
  }

  std::unique_ptr<VenueRig> rig;
  std::unique_ptr<LighterVenue> v;
  uint32_t eth = 0;
  const int64_t t0 = 1'000 * kLgtS;
  int64_t mono = t0;
  int64_t wall_ms = 1'722'000'000'000;
  std::vector<LgtRequest> requests;
};

constexpr std::string_view kLgtOrders = "/api/v1/accountActiveOrders?account_index=5";

// ---- transactions ----

TEST_F(LgtRig, APendingTransactionIsFreedAtExactlyThirtySeconds) {
  struct Case {
    int64_t age_ns;
    bool freed;
  } const cases[] = {{29'999'999'999, false}, {30'000'000'000, true}, {31 * kLgtS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ns);
    build();
    const int64_t now = t0 + 100 * kLgtS;
    Pending& p = v->pending_slot(77);
    p.request_id = 77;
    p.sent_at = now - c.age_ns;
    tick_at(now);
    EXPECT_EQ(v->pending_slot(77).request_id, c.freed ? 0u : 77u);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "lt: transaction 77 unanswered after 30 s"), c.freed ? 1u : 0u) << log;
    EXPECT_EQ(queries(kLgtOrders), c.freed ? 1u : 0u);
  }
}

// ---- the order watch ----

TEST_F(LgtRig, AnAcceptedOrderNeverOnTheStreamIsWarnedOnce) {
  OrderShadow s;
  s.key = 7;
  s.instrument = eth;
  s.client_order_index = 7;
  s.accepted_at = t0;
  ASSERT_NE(v->shadows().put(s), nullptr);
  tick_at(t0 + 9'999'999'999);
  EXPECT_EQ(drain_log().find("accepted but not"), std::string::npos);
  EXPECT_EQ(queries(kLgtOrders), 0u);
  tick_at(t0 + 10 * kLgtS);
  tick_at(t0 + 11 * kLgtS);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "lt: order 7 accepted but not on the account stream after 10 s"), 1u)
      << log;
  EXPECT_EQ(v->shadows().find(7)->silent_warned, 1);
  EXPECT_EQ(queries(kLgtOrders), 1u);
}

TEST_F(LgtRig, AHeldEndIsFinishedAfterTheWaitWithItsShortfall) {
  OrderShadow s;
  s.key = 8;
  s.instrument = eth;
  s.client_order_index = 8;
  s.acked = 1;
  s.venue_order_index = 31;
  s.end_state = kEndCanceled;
  s.end_seen_at = t0;
  s.venue_filled_at_end = 2 * kLgtE8;
  s.booked_fills = kLgtE8;
  ASSERT_NE(v->shadows().put(s), nullptr);
  tick_at(t0 + 1'999'999'999);
  EXPECT_NE(v->shadows().find(8), nullptr);
  tick_at(t0 + 2 * kLgtS);
  EXPECT_EQ(v->shadows().find(8), nullptr);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "lt: order 8 ended with 2 filled but only 1 came as fills"), 1u) << log;
  std::vector<RigEvent> ends;
  for (RigEvent& e : rig_drain(*rig->ev_ring)) {
    if (e.type() == static_cast<uint8_t>(EventType::OrderCanceled)) ends.push_back(e);
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at<uint64_t>(64), 8u);
  EXPECT_EQ(ends[0].at<int64_t>(kCanceledLateQtyAt), 2 * kLgtE8);
  EXPECT_EQ(queries(kLgtOrders), 1u);
}

// ---- the scheduled cancel ----

TEST_F(LgtRig, TheScheduleIsRefreshedEveryThirdOfItsWindowAndLapsesOnce) {
  build(310);
  EXPECT_EQ(v->dead_mans_refresh_ns(), 103'333'333'333);
  tick_at(t0);
  std::vector<std::size_t> sent = sendtx();
  ASSERT_EQ(sent.size(), 1u);
  const LgtRequest& first = requests[sent[0]];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.headers, "Content-Type: application/x-www-form-urlencoded\r\n");
  EXPECT_EQ(first.body.rfind("tx_type=16&tx_info=", 0), 0u) << first.body;
  // TimeInForce 1 at wall now + 310 s.
  EXPECT_NE(first.body.find("%22TimeInForce%22%3A1%2C%22Time%22%3A1722000310000"),
            std::string::npos)
      << first.body;
  answer(
      sent[0],
      R"({"code":200,"message":"{\"ratelimit\":\"didn't use volume quota\"}","volume_quota_remaining":77})");
  EXPECT_EQ(v->volume_quota(), 77);
  EXPECT_EQ(v->guard_side().schedule.confirmed_ns, t0);

  // Unconfirmed from here on: refreshes at 104 s and 208 s (1 s ticks), the lapse at 310 s.
  for (int64_t s = 1; s <= 330; ++s) tick_at(t0 + s * kLgtS);
  sent = sendtx();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<RigEvent> kills;
  for (RigEvent& e : rig_drain(*rig->ev_ring)) {
    if (e.type() == static_cast<uint8_t>(EventType::Control)) kills.push_back(e);
  }
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].at<uint64_t>(kKillReasonAt),
            static_cast<uint64_t>(KillReason::DeadMansSwitchLost));
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log,
                     "lt: the scheduled cancel was not refreshed within 310000 ms; the venue "
                     "has cancelled the account's orders: killing this venue"),
            1u)
      << log;
  EXPECT_EQ(v->guard_side().schedule.fired, 1);
  EXPECT_TRUE(v->fatal());
}

TEST_F(LgtRig, AKillRequestTheRingRefusedIsAskedAgainByTheNextTick) {
  build(310);
  tick_at(t0);
  answer(sendtx()[0], R"({"code":200})");
  uint8_t filler[kEventBytes] = {};
  const uint32_t len = kEventBytes;
  std::memcpy(filler, &len, sizeof len);
  filler[4] = static_cast<uint8_t>(EventType::TimerFired);
  while (rig->ev_w.push(filler)) {
  }
  tick_at(t0 + 310 * kLgtS);
  EXPECT_EQ(v->guard_side().schedule.fired, 1);
  (void)rig_drain(*rig->ev_ring);
  tick_at(t0 + 311 * kLgtS);
  tick_at(t0 + 312 * kLgtS);
  std::size_t kills = 0;
  for (RigEvent& e : rig_drain(*rig->ev_ring)) {
    if (e.type() != static_cast<uint8_t>(EventType::Control)) continue;
    ++kills;
    EXPECT_EQ(e.at<uint64_t>(kKillReasonAt), static_cast<uint64_t>(KillReason::DeadMansSwitchLost));
  }
  EXPECT_EQ(kills, 1u);
  EXPECT_EQ(count_of(drain_log(), "was not refreshed within"), 1u);
}

TEST_F(LgtRig, TheRefreshSendTimesAreOneThirdApart) {
  build(310);
  std::vector<int64_t> at;
  for (int64_t s = 0; s <= 300; ++s) {
    const std::size_t before = sendtx().size();
    tick_at(t0 + s * kLgtS);
    if (sendtx().size() != before) at.push_back(s);
    // Each one confirmed: the switch never lapses.
    if (sendtx().size() != before) answer(sendtx().back(), R"({"code":200})");
  }
  EXPECT_EQ(at, (std::vector<int64_t>{0, 104, 208}));
  EXPECT_EQ(v->guard_side().schedule.fired, 0);
}

TEST_F(LgtRig, AReplyOfAnOlderRefreshConfirmsNothing) {
  build(310);
  tick_at(t0);
  tick_at(t0 + 104 * kLgtS);
  const std::vector<std::size_t> sent = sendtx();
  ASSERT_EQ(sent.size(), 2u);
  answer(sent[0], R"({"code":200})");
  EXPECT_EQ(v->guard_side().schedule.confirmed_ns, 0);
  answer(sent[1], R"({"code":200})");
  EXPECT_EQ(v->guard_side().schedule.confirmed_ns, t0 + 104 * kLgtS);
}

TEST_F(LgtRig, RefusalsGiveUpOrTryAgainByTheirClass) {
  enum Then : uint8_t {
    kLostAtOnce,     // refused as it stands: lost at this answer, with a line naming it
    kLostAWindowOn,  // an answer the venue does not document: never refreshed, lost later
    kTryAgain,
  };
  struct Case {
    const char* reply;
    const char* log;
    Then then;
    std::size_t sends_next_tick;  // refreshes sent by a tick 1 s later
  } const cases[] = {
      {R"({"code":21714,"message":"invalid cancel all time"})",
       "lt: the scheduled cancel refused (21714 invalid cancel all time); orders would stand "
       "unguarded: killing this venue",
       kLostAtOnce, 0},
      {R"({"code":21999,"message":"something new"})",
       "lt: the scheduled cancel was refused: 21999 something new; orders stand unguarded",
       kLostAWindowOn, 0},
      {R"({"code":21104,"message":"invalid nonce"})",
       "lt: the scheduled cancel was refused (21104 invalid nonce); trying again", kTryAgain, 1},
      {R"({"code":23000,"message":"volume quota exceeded"})",
       "lt: the scheduled cancel was refused (23000 volume quota exceeded); trying again",
       kTryAgain, 0},
  };
  const auto kills = [this] {
    std::size_t n = 0;
    for (RigEvent& e : rig_drain(*rig->ev_ring)) {
      if (e.type() != static_cast<uint8_t>(EventType::Control)) continue;
      ++n;
      EXPECT_EQ(e.at<uint64_t>(kKillReasonAt),
                static_cast<uint64_t>(KillReason::DeadMansSwitchLost));
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    build(310);
    tick_at(t0);
    answer(sendtx()[0], c.reply);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(v->guard_side().schedule.given_up, c.then == kTryAgain ? 0 : 1);
    EXPECT_EQ(v->fatal(), c.then == kLostAtOnce);
    EXPECT_EQ(v->guard_side().schedule.fired, c.then == kLostAtOnce ? 1 : 0);
    EXPECT_EQ(kills(), c.then == kLostAtOnce ? 1u : 0u);
    tick_at(t0 + kLgtS);
    EXPECT_EQ(sendtx().size(), 1 + c.sends_next_tick);
    if (c.then == kTryAgain) continue;
    // Never refreshed again.
    for (int64_t s = 2; s < 310; s += 10) tick_at(t0 + s * kLgtS);
    EXPECT_EQ(sendtx().size(), 1u);
    if (c.then == kLostAWindowOn) {
      // A window after its send, unconfirmed, the venue is lost as with a switch never
      // answered.
      EXPECT_EQ(v->guard_side().schedule.fired, 0);
      EXPECT_FALSE(v->fatal());
    }
    tick_at(t0 + 310 * kLgtS);
    EXPECT_EQ(v->guard_side().schedule.fired, 1);
    EXPECT_TRUE(v->fatal());
    const std::string lost = drain_log();
    EXPECT_EQ(count_of(lost, "lt: the scheduled cancel never acknowledged within 310000 ms of "
                             "its first send; orders would stand unguarded: killing this venue"),
              c.then == kLostAWindowOn ? 1u : 0u)
        << lost;
    EXPECT_EQ(kills(), c.then == kLostAWindowOn ? 1u : 0u);
    for (int64_t s = 311; s <= 400; s += 10) tick_at(t0 + s * kLgtS);
    EXPECT_EQ(sendtx().size(), 1u);
  }
}

// A switch that can never be sent (no nonce, no road) guards nothing: a window after it was
// first due the venue is lost.
TEST_F(LgtRig, ASwitchNeverSentIsLostAWindowAfterItWasFirstDue) {
  build(310);
  v->set_next_nonce_for_test(-1);
  for (int64_t s = 0; s < 310; s += 10) tick_at(t0 + s * kLgtS);
  EXPECT_TRUE(sendtx().empty());
  EXPECT_EQ(v->guard_side().schedule.fired, 0);
  tick_at(t0 + 310 * kLgtS);
  EXPECT_EQ(v->guard_side().schedule.fired, 1);
  EXPECT_TRUE(v->fatal());
  const std::string log = drain_log();
  EXPECT_NE(log.find("lt: the scheduled cancel never queued within 310000 ms (no connection, or "
                     "a full queue); orders would stand unguarded: killing this venue"),
            std::string::npos)
      << log;
  std::size_t kills = 0;
  for (RigEvent& e : rig_drain(*rig->ev_ring)) {
    if (e.type() != static_cast<uint8_t>(EventType::Control)) continue;
    ++kills;
    EXPECT_EQ(e.at<uint64_t>(kKillReasonAt), static_cast<uint64_t>(KillReason::DeadMansSwitchLost));
  }
  EXPECT_EQ(kills, 1u);
}

TEST_F(LgtRig, NoRefreshWithoutANonceOrWhenTheSwitchIsOff) {
  build(0);
  tick_at(t0);
  EXPECT_TRUE(sendtx().empty());
  build(310);
  v->set_next_nonce_for_test(-1);
  tick_at(t0);
  EXPECT_TRUE(sendtx().empty());
  v->set_next_nonce_for_test(3);
  tick_at(t0 + kLgtS);
  EXPECT_EQ(sendtx().size(), 1u);
}

TEST_F(LgtRig, WithOrdersOnTheWebSocketARefreshWaitsForTheTradeLink) {
  build(310, true);
  v->set_trade_link_for_test(0);  // down
  tick_at(t0);
  EXPECT_TRUE(sendtx().empty());
  EXPECT_EQ(v->guard_side().schedule.generation, 0u);
}

// ---- the latency log ----

TEST_F(LgtRig, TheLatencyLogReportsAndEmptiesBothLists) {
  struct Case {
    const char* what;
    std::vector<int64_t> round_trips;
    std::vector<int64_t> lags;
    const char* log;  // empty: none
  } const cases[] = {
      {"nothing to report", {}, {}, ""},
      {"round trips only",
       {5, 1, 4, 2, 3},
       {},
       "lt: latency: tx reply 5 sample(s) p50 3 p90 5 max 5 ms; order open (venue time - send) 0 "
       "sample(s) p50 0 p90 0 max 0 ms; volume quota -1"},
      {"both",
       {7},
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
       "lt: latency: tx reply 1 sample(s) p50 7 p90 7 max 7 ms; order open (venue time - send) 10 "
       "sample(s) p50 60 p90 100 max 100 ms; volume quota -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    tick_at(t0);  // stamps the first period
    v->order_side().round_trips_ms = c.round_trips;
    v->private_stream().open_lags = c.lags;
    tick_at(t0 + 59 * kLgtS);
    EXPECT_EQ(drain_log().find("latency:"), std::string::npos);
    tick_at(t0 + 60 * kLgtS);
    const std::string log = drain_log();
    if (*c.log == 0) {
      EXPECT_EQ(log.find("latency:"), std::string::npos) << log;
    } else {
      EXPECT_EQ(count_of(log, c.log), 1u) << log;
    }
    EXPECT_TRUE(v->order_side().round_trips_ms.empty());
    EXPECT_TRUE(v->private_stream().open_lags.empty());
  }
}

}  // namespace
}  // namespace quovix::venues::lighter
