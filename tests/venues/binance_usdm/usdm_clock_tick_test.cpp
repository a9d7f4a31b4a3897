// The USD-M venue clock (GET /fapi/v1/time and its reply, taken against the middle of
// its round trip), the tick of every second and the status block it publishes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quovix/net/reactor.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

using ::quovix::test::kMs;

std::string time_body(int64_t server_ms) {
  return R"({"serverTime":)" + std::to_string(server_ms) + "}";
}

struct Clocked : AttachedVenue {
  Clocked() {
    venue->set_wall_clock_for_test([] { return kWallMs; });
    (void)::quovix::test::drain_log();
  }
  // A reply of serverTime server_ms whose trip took rtt_ms.
  void reply(int64_t server_ms, int64_t rtt_ms) {
    const int64_t now = net::Reactor::monotonic_ns();
    const std::string body = time_body(server_ms);
    venue->on_server_time(http_response(200, body), now - rtt_ms * kMs, now);
  }
};

TEST(UsdmClockTest, OneServerTimeRequestAtATimeEachBookingWeightOne) {
  Clocked v;
  ASSERT_TRUE(v.venue->rate().install_weight_window(2400, 0));
  v.venue->request_server_time();
  v.venue->request_server_time();  // one in flight already
  ASSERT_EQ(v.sent.size(), 1u);
  EXPECT_EQ(v.sent[0].method, "GET");
  EXPECT_EQ(v.sent[0].target, "/fapi/v1/time");
  EXPECT_TRUE(v.venue->server_time_in_flight());
  EXPECT_EQ(v.venue->rate().weight_windows[0].used, 1u);

  const std::string body = time_body(kWallMs + 20);
  v.sent[0].reply(http_response(200, body));
  EXPECT_FALSE(v.venue->server_time_in_flight());
  EXPECT_EQ(v.venue->status_counts().rest_replies, 1);
  v.accept = false;  // the channel refuses: not in flight, the weight booked all the same
  v.venue->request_server_time();
  EXPECT_FALSE(v.venue->server_time_in_flight());
  EXPECT_EQ(v.venue->rate().weight_windows[0].used, 2u);

  v.venue->set_rest_sender_for_test(nullptr);  // and no REST channel: nothing at all
  v.venue->request_server_time();
  EXPECT_EQ(v.venue->rate().weight_windows[0].used, 2u);
}

TEST(UsdmClockTest, AReplyOfMoreThanASecondsTripIsNotTaken) {
  {
    Clocked v;
    v.reply(kWallMs + 2'000, 1'001);
    EXPECT_EQ(v.venue->clock_offset_ms(), 0);
    EXPECT_TRUE(v.venue->clock_resync_wanted());
    EXPECT_NE(::quovix::test::drain_log().find(
                  "um: server time reply took 1001 ms; the clock offset stays at 0 ms"),
              std::string::npos);
  }
  Clocked v;
  v.venue->on_error_reply(3, -1021, "Timestamp outside recvWindow", -1);
  ASSERT_TRUE(v.venue->clock_resync_wanted());
  v.reply(kWallMs + 2'000, 1'000);
  // Against the middle of the trip: the server read its clock 500 ms before now.
  EXPECT_EQ(v.venue->clock_offset_ms(), 2'500);
  EXPECT_FALSE(v.venue->clock_resync_wanted());
  EXPECT_EQ(v.venue->status_counts().clock_offset_ms, 2'500);
  EXPECT_GT(v.venue->clock_offset_at_ns(), 0);
  EXPECT_EQ(v.venue->venue_time_ms().first - v.venue->venue_time_ms().second, 2'500);
}

TEST(UsdmClockTest, AnOffsetBeyondASecondWarns) {
  struct Case {
    int64_t ahead_ms;
    bool warns;
  };
  for (const Case c : {Case{1'001, true}, Case{1'000, false}, Case{-1'000, false},
                       Case{-1'001, true}}) {
    SCOPED_TRACE(c.ahead_ms);
    Clocked v;
    v.reply(kWallMs + c.ahead_ms, 0);
    EXPECT_EQ(v.venue->clock_offset_ms(), c.ahead_ms);
    const std::string line = "um: clock offset to venue is " + std::to_string(c.ahead_ms) +
                             " ms (recvWindow 3000 ms)";
    EXPECT_EQ(::quovix::test::drain_log().find(line) != std::string::npos, c.warns);
  }
}

TEST(UsdmClockTest, AFailedOrUnreadableReplyKeepsTheOffset) {
  for (const auto& [status, body] : {std::pair<int32_t, std::string>{503, time_body(kWallMs + 5'000)},
                                     {200, R"({"serverTime":"soon"})"},
                                     {200, "{"}}) {
    SCOPED_TRACE(body);
    Clocked v;
    v.venue->request_server_time();
    ASSERT_EQ(v.sent.size(), 1u);
    v.sent[0].reply(http_response(status, body));
    EXPECT_FALSE(v.venue->server_time_in_flight());
    EXPECT_EQ(v.venue->clock_offset_ms(), 0);
    EXPECT_EQ(v.venue->status_counts().rest_errors, status == 200 ? 0 : 1);
    EXPECT_EQ(::quovix::test::drain_log().find("clock offset"), std::string::npos);
  }
}

TEST(UsdmClockTest, TheRateWindowsLieOnTheVenueClock) {
  Clocked v;
  ASSERT_TRUE(v.venue->rate().install_weight_window(2400, 60'000 * kMs));
  v.reply(kWallMs + 12'345, 0);
  const RateWindow& w = v.venue->rate().weight_windows[0];
  // The window starts on a whole minute of venue time, so now lies as far into it as the
  // venue clock lies into its minute.
  EXPECT_EQ((w.start + w.offset) % (60'000 * kMs), 0);
  const int64_t into_ms = (kWallMs + 12'345) % 60'000;
  const int64_t mono = net::Reactor::monotonic_ns();
  EXPECT_GE((mono - w.start) / kMs, into_ms);
  EXPECT_LT((mono - w.start) / kMs, into_ms + 1'000);
}

struct Ticking : Clocked {
  Ticking() { venue->set_reactor_for_test(&reactor); }
  ~Ticking() { venue.reset(); }  // before the reactor that holds its timer
  net::Reactor reactor{net::ReactorBackend::epoll};
};

TEST(UsdmTickTest, ADisconnectedVenueDoesNothingAndDoesNotReArm) {
  Ticking v;
  v.venue->set_connected_for_test(false);
  v.venue->on_error_reply(3, -1021, "Timestamp", -1);
  v.sent.clear();
  v.venue->tick(net::Reactor::monotonic_ns());
  EXPECT_TRUE(v.sent.empty());
  EXPECT_EQ(v.venue->tick_timer(), 0u);
  const VenueStatus s = v.venue->read_status();
  const VenueStatus zero{};
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
}

TEST(UsdmTickTest, TheTickAsksForTheClockPublishesTheStatusAndReArms) {
  Ticking v;
  v.reply(kWallMs + 40, 0);  // synced at some monotonic time t
  const int64_t t = v.venue->clock_offset_at_ns();
  v.venue->tick(t + 1'799'999'999'999);  // not yet thirty minutes
  EXPECT_TRUE(v.sent.empty());
  EXPECT_NE(v.venue->tick_timer(), 0u);
  VenueStatus s = v.venue->read_status();
  EXPECT_EQ(s.books_subscribed, 1u);
  EXPECT_EQ(s.clock_offset_ms, 40);
  EXPECT_EQ(s.books_synced, 0u);

  v.venue->tick(t + 1'800'000'000'000);
  ASSERT_EQ(v.sent.size(), 1u);
  EXPECT_EQ(v.sent[0].target, "/fapi/v1/time");
  v.sent[0].reply(http_response(200, time_body(kWallMs + 70)));
  v.sent.clear();
  // A wanted clock is asked for whatever the time.
  v.venue->on_error_reply(3, -1021, "Timestamp", -1);
  v.sent[0].reply(http_response(503, "busy"));
  v.sent.clear();
  v.venue->tick(t + 1);
  ASSERT_EQ(v.sent.size(), 1u);
  s = v.venue->read_status();
  EXPECT_EQ(s.clock_offset_ms, v.venue->clock_offset_ms());
  EXPECT_EQ(s.rest_errors, 1);
}

TEST(UsdmTickTest, TheTickAsksForADueSnapshot) {
  Ticking v;
  v.reply(kWallMs, 0);  // a clock measured now: the tick asks for no server time
  v.venue->depth_md_opened(v.t0);
  EXPECT_TRUE(v.sent.empty());  // the open's hold-off
  v.venue->tick(v.t0 + 499 * kMs);
  EXPECT_TRUE(v.sent.empty());
  v.venue->tick(v.t0 + 500 * kMs);
  ASSERT_EQ(v.sent.size(), 1u);
  EXPECT_EQ(v.sent[0].target, "/fapi/v1/depth?symbol=BTCUSDT&limit=1000");
}

TEST(UsdmTickTest, ReadStatusReturnsThePublishedBlock) {
  Clocked v;
  v.venue->status_counts().md_msgs = 17;
  v.venue->status_counts().malformed = 3;
  EXPECT_EQ(v.venue->read_status().md_msgs, 0);  // staged, not published
  v.venue->publish_status();
  v.venue->status_counts().md_msgs = 18;
  const VenueStatus s = v.venue->read_status();
  EXPECT_EQ(s.md_msgs, 17);
  EXPECT_EQ(s.malformed, 3);
  EXPECT_EQ(s.books_subscribed, 1u);
  EXPECT_EQ(v.venue->rate_status().published, 1);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
