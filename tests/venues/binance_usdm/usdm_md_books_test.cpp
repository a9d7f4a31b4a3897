// The USD-M venue's market data: frames through on_md_text and ticker_on_text into a
// real ring, the books' link events, GET /fapi/v1/depth with its weight and its reply
// (applied, unreadable, refused by the venue), and resync_books.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

using binance::DepthState;
using ::quovix::test::kMs;

std::string depth_frame(uint64_t first, uint64_t last, uint64_t prev) {
  return R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthUpdate","E":1700000000999,)"
         R"("T":1700000000456,"s":"BTCUSDT","U":)" +
         std::to_string(first) + R"(,"u":)" + std::to_string(last) + R"(,"pu":)" +
         std::to_string(prev) + R"(,"b":[["100.1","1"]],"a":[["100.2","2"]]}})";
}

std::string ticker_frame(uint64_t id) {
  return R"({"stream":"btcusdt@bookTicker","data":{"e":"bookTicker","u":)" + std::to_string(id) +
         R"(,"E":1700000000999,"T":1700000000998,"s":"BTCUSDT","b":"100.1","B":"1",)"
         R"("a":"100.2","A":"2"}})";
}

std::string snapshot_body(uint64_t last_update_id, const std::string& time_member) {
  return R"({"lastUpdateId":)" + std::to_string(last_update_id) + R"(,"E":1700000000999,)" +
         time_member + R"("bids":[["100.0","1"]],"asks":[["100.5","2"]]})";
}

// A book opened and asking for its snapshot after its first diff (100..105).
struct Wanting : AttachedVenue {
  Wanting() {
    venue->depth_md_opened(t0);
    md_frame(depth_frame(100, 105, 99), t0);
    (void)::quovix::test::drain_log();
  }
};

TEST(UsdmMdBooksTest, DepthFramesAndTheSnapshotReplySyncTheBookThroughTheRing) {
  AttachedVenue v;
  v.venue->depth_md_opened(v.t0);
  EXPECT_TRUE(v.sent.empty());  // held off until a depth frame or 500 ms
  v.md_frame(depth_frame(100, 105, 99), v.t0);
  ASSERT_EQ(v.sent.size(), 1u);
  EXPECT_EQ(v.sent[0].method, "GET");
  EXPECT_EQ(v.sent[0].target, "/fapi/v1/depth?symbol=BTCUSDT&limit=1000");
  EXPECT_EQ(v.book().sync.state(), DepthState::Buffering);
  EXPECT_TRUE(drain_ring(*v.md_ring).empty());

  const std::string body = snapshot_body(102, R"("T":1700000000456,)");
  v.sent[0].reply(http_response(200, body));
  EXPECT_EQ(v.book().sync.state(), DepthState::Synced);
  std::vector<RingEvent> out = drain_ring(*v.md_ring);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, 2);
  EXPECT_NE(out[0].flags & 4, 0);
  EXPECT_EQ(out[0].last_update, 102u);
  EXPECT_EQ(out[0].exchange_ns, 1'700'000'000'456 * kMs);
  EXPECT_EQ(out[1].type, 1);
  EXPECT_EQ(out[1].last_update, 105u);

  v.md_frame(depth_frame(106, 110, 105), v.t0 + 7);
  out = drain_ring(*v.md_ring);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].last_update, 110u);
  // A trades frame counts but is not the md channel's last frame.
  v.md_frame(depth_frame(111, 112, 110), v.t0 + 9, BinanceUsdmVenue::kRoleTrades);
  const VenueStatus& s = v.venue->status_counts();
  EXPECT_EQ(s.md_msgs, 3);
  EXPECT_EQ(s.last_md_ns, v.t0 + 7);
  EXPECT_EQ(s.rest_replies, 1);
  EXPECT_EQ(v.venue->md_feed()->counters.snapshots, 1u);
}

TEST(UsdmMdBooksTest, SnapshotExchangeTimeIsItsIntegerT) {
  struct Case {
    const char* member;
    int64_t exchange_ns;
  };
  const Case cases[] = {{R"("T":1700000000456,)", 1'700'000'000'456 * kMs},
                        {"", 0},
                        {R"("T":"1700000000456",)", 0},
                        {R"("T":1.5,)", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Wanting v;
    ASSERT_EQ(v.sent.size(), 1u);
    v.sent[0].reply(http_response(200, snapshot_body(102, c.member)));
    EXPECT_EQ(v.book().sync.state(), DepthState::Synced);
    const std::vector<RingEvent> out = drain_ring(*v.md_ring);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].type, 2);
    EXPECT_EQ(out[0].exchange_ns, c.exchange_ns);
  }
}

TEST(UsdmMdBooksTest, UnreadableSnapshotBodyCountsMalformedAndIsWantedAgain) {
  for (const char* body : {R"({"bids":[],"asks":[]})", R"({"lastUpdateId":)", "[]",
                           R"({"lastUpdateId":"102","bids":[],"asks":[]})"}) {
    SCOPED_TRACE(body);
    Wanting v;
    ASSERT_EQ(v.sent.size(), 1u);
    const uint64_t malformed = v.venue->md_feed()->json.stats.malformed;
    v.sent[0].reply(http_response(200, body));
    EXPECT_EQ(v.venue->md_feed()->json.stats.malformed, malformed + 1);
    EXPECT_EQ(v.venue->md_feed()->counters.snapshot_failures, 1u);
    EXPECT_EQ(v.book().sync.state(), DepthState::Buffering);
    EXPECT_TRUE(v.book().wanted);
    EXPECT_FALSE(v.book().in_flight);
    EXPECT_TRUE(drain_ring(*v.md_ring).empty());
    EXPECT_EQ(v.venue->status_counts().rest_errors, 0);
  }
}

TEST(UsdmMdBooksTest, RefusedSnapshotGoesToTheErrorPolicyByStatus) {
  struct Case {
    int32_t status;
    bool fatal;
    bool rest_stopped;
    uint64_t reconcile;
    uint64_t rate_limited;
    uint64_t penalties;
    uint64_t kill_reason;  // 0: none
  };
  const Case cases[] = {
      {401, true, false, 0, 0, 0, 6},  {403, false, false, 0, 0, 1, 0},
      {408, false, false, 1, 0, 0, 0}, {418, false, true, 0, 0, 0, 7},
      {429, false, false, 0, 1, 1, 0}, {503, false, false, 1, 0, 0, 0},
      {500, false, false, 0, 0, 1, 0}, {404, false, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Wanting v;
    ASSERT_EQ(v.sent.size(), 1u);
    v.sent[0].reply(http_response(c.status, R"({"code":-1,"msg":"x"})"));
    EXPECT_EQ(v.venue->venue_fatal(), c.fatal);
    EXPECT_EQ(v.venue->rest_stopped(), c.rest_stopped);
    EXPECT_EQ(v.venue->reconcile_requests(), c.reconcile);
    EXPECT_EQ(v.venue->rate_limited_replies(), c.rate_limited);
    EXPECT_EQ(v.venue->rate().penalties, c.penalties);
    const std::vector<RingEvent> kills = drain_ring(*v.event_ring);
    if (c.kill_reason != 0) {
      ASSERT_EQ(kills.size(), 1u);
      EXPECT_EQ(kills[0].type, 13);
      EXPECT_EQ(kills[0].word72, c.kill_reason);
    } else {
      EXPECT_TRUE(kills.empty());
    }
    EXPECT_NE(::quovix::test::drain_log().find("um: depth snapshot for BTCUSDT failed: status=" +
                                               std::to_string(c.status) + " err=none"),
              std::string::npos);
    EXPECT_TRUE(v.book().wanted);
    EXPECT_FALSE(v.book().in_flight);
    EXPECT_EQ(v.venue->md_feed()->counters.snapshot_failures, 1u);
    EXPECT_EQ(v.venue->status_counts().rest_errors, 1);
  }
}

TEST(UsdmMdBooksTest, SnapshotRetryAfterIsTheCooldownAndATransportFailureOnlyRetries) {
  {
    Wanting v;
    v.sent[0].reply(http_response(429, "slow down", {{"Retry-After", "3"}}));
    EXPECT_NE(::quovix::test::drain_log().find("um: rate limited (429 slow down); cooling down 3000 ms"),
              std::string::npos);
  }
  Wanting v;
  net::HttpResponse failed;
  failed.error = net::NetError::timeout;
  v.sent[0].reply(failed);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_NE(log.find("um: depth snapshot for BTCUSDT failed: status=0 err=timeout"),
            std::string::npos);
  EXPECT_EQ(log.find("rate limited"), std::string::npos);
  EXPECT_EQ(v.venue->rate().penalties, 0u);
  EXPECT_TRUE(v.book().wanted);
}

TEST(UsdmMdBooksTest, NoSnapshotIsSentWhileRestIsStoppedOrTheVenueIsDisconnected) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped);
    AttachedVenue v;
    if (stopped) {
      v.venue->on_error_reply(6, 418, "banned", -1);
    } else {
      v.venue->set_connected_for_test(false);
    }
    v.venue->depth_md_opened(v.t0);
    v.md_frame(depth_frame(100, 105, 99), v.t0);
    EXPECT_TRUE(v.sent.empty());
    EXPECT_EQ(v.venue->md_feed()->counters.snapshot_failures, 1u);
    EXPECT_EQ(v.book().snapshot_requests, 1u);
    EXPECT_TRUE(v.book().wanted);
    EXPECT_FALSE(v.book().in_flight);
  }
}

TEST(UsdmMdBooksTest, SnapshotWeightFollowsTheDepth) {
  EXPECT_EQ(BinanceUsdmVenue::snapshot_weight(50), 2u);
  EXPECT_EQ(BinanceUsdmVenue::snapshot_weight(51), 5u);
  EXPECT_EQ(BinanceUsdmVenue::snapshot_weight(100), 5u);
  EXPECT_EQ(BinanceUsdmVenue::snapshot_weight(101), 10u);
  EXPECT_EQ(BinanceUsdmVenue::snapshot_weight(500), 10u);
  EXPECT_EQ(BinanceUsdmVenue::snapshot_weight(501), 20u);
  struct Case {
    const char* depth_limit;
    uint32_t weight;
  };
  for (const Case c : {Case{"5", 2}, Case{"100", 5}, Case{"500", 10}, Case{"1000", 20}}) {
    SCOPED_TRACE(c.depth_limit);
    AttachedVenue v(ConfigTextMap{{"depth_limit", c.depth_limit}});
    ASSERT_TRUE(v.venue->rate().install_weight_window(10'000, 0));
    v.venue->depth_md_opened(v.t0);
    v.md_frame(depth_frame(100, 105, 99), v.t0);
    ASSERT_EQ(v.sent.size(), 1u);
    EXPECT_EQ(v.sent[0].target, "/fapi/v1/depth?symbol=BTCUSDT&limit=" + std::string(c.depth_limit));
    EXPECT_EQ(v.venue->rate().weight_windows[0].used, c.weight);
  }
}

TEST(UsdmMdBooksTest, SnapshotHeldBackByTheLimiterIsWantedAgain) {
  AttachedVenue v;
  // 20 is more than this window holds.
  ASSERT_TRUE(v.venue->rate().install_weight_window(19, 0));
  v.venue->depth_md_opened(v.t0);
  v.md_frame(depth_frame(100, 105, 99), v.t0);
  EXPECT_TRUE(v.sent.empty());
  EXPECT_TRUE(v.book().wanted);
  EXPECT_EQ(v.venue->md_feed()->counters.snapshot_failures, 1u);
  EXPECT_EQ(v.venue->rate().weight_windows[0].used, 0u);
}

// After a market-data drop the books resync early in a weight window whose own traffic (the
// countdownCancelAll refreshes, 10 weight per symbol every 1.7 s with a 5 s countdown on two
// symbols) already passed the background ramp's fifth: the snapshot still goes at once.
TEST(UsdmMdBooksTest, AResyncSnapshotIsNotHeldForTheBackgroundRamp) {
  AttachedVenue v;
  SharedRate& rate = v.venue->rate();
  ASSERT_TRUE(rate.install_weight_window(2400, 60'000'000'000));
  const int64_t now = net::Reactor::monotonic_ns();
  rate.align_to_venue_clock(now, 0);  // the window starts now
  rate.record(240, now, false);       // two symbols' refreshes and the session's requests
  (void)::quovix::test::drain_log();
  // The md connection is back: the book opens and asks at its first diff.
  v.venue->depth_md_opened(v.t0);
  v.md_frame(depth_frame(100, 105, 99), v.t0);
  ASSERT_EQ(v.sent.size(), 1u);
  EXPECT_EQ(v.sent[0].target, "/fapi/v1/depth?symbol=BTCUSDT&limit=1000");
  EXPECT_EQ(rate.weight_windows[0].used, 240u + 20u);
  EXPECT_EQ(::quovix::test::drain_log().find("held back by the local rate limiter"),
            std::string::npos);
}

TEST(UsdmMdBooksTest, TheFirstCopyOfABestBidAndOfferWins) {
  {
    AttachedVenue v(ConfigTextMap{{"md_ticker_conns", "2"}});
    v.md_frame(ticker_frame(500), v.t0);
    EXPECT_EQ(v.ticker_frame(ticker_frame(500), v.t0), kMdOk);
    EXPECT_EQ(v.ticker_frame(ticker_frame(500), v.t0), kMdOk);
    EXPECT_EQ(v.ticker_frame(ticker_frame(499), v.t0), kMdOk);  // older: dropped too
    v.md_frame(ticker_frame(501), v.t0);
    const std::vector<RingEvent> out = drain_ring(*v.md_ring);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, 3);
    EXPECT_EQ(out[0].sequence, 500u);
    EXPECT_EQ(out[1].sequence, 501u);
    EXPECT_EQ(v.venue->md_feed()->counters.duplicate_tickers, 3u);
    EXPECT_EQ(v.venue->status_counts().md_msgs, 5);
  }
  AttachedVenue v;  // no ticker connections: every copy passes
  v.md_frame(ticker_frame(500), v.t0);
  v.md_frame(ticker_frame(500), v.t0);
  EXPECT_EQ(drain_ring(*v.md_ring).size(), 2u);
  EXPECT_EQ(v.venue->md_feed()->counters.duplicate_tickers, 0u);
}

TEST(UsdmMdBooksTest, MalformedFramesAreLoggedAtTheFirstFiveAndEveryThousandth) {
  AttachedVenue v;
  (void)::quovix::test::drain_log();
  int lines = 0;
  for (int i = 1; i <= 2000; ++i) {
    v.md_frame(R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthUpdate","U":-1}})", v.t0);
    const std::string log = ::quovix::test::drain_log();
    if (log.find("um: malformed market-data frame (" + std::to_string(i) + " so far)") !=
        std::string::npos) {
      ++lines;
      EXPECT_TRUE(i <= 5 || i % 1000 == 0) << i;
    }
  }
  EXPECT_EQ(lines, 7);
  EXPECT_EQ(v.venue->status_counts().malformed, 2000);
  // A ticker connection counts its malformed frames without a line.
  EXPECT_EQ(v.ticker_frame("{\"stream\":", v.t0), kMdMalformed);
  EXPECT_EQ(v.venue->status_counts().malformed, 2001);
  EXPECT_EQ(::quovix::test::drain_log().find("malformed market-data frame"), std::string::npos);
  EXPECT_TRUE(drain_ring(*v.md_ring).empty());
}

TEST(UsdmMdBooksTest, ResyncBooksActsOnlyWhileTheMdLinkIsLive) {
  Wanting v;
  v.sent[0].reply(http_response(200, snapshot_body(102, "")));
  ASSERT_EQ(v.book().sync.state(), DepthState::Synced);
  (void)drain_ring(*v.md_ring);
  v.venue->resync_books();  // the link is down
  EXPECT_EQ(v.book().sync.state(), DepthState::Synced);

  v.venue->on_md_state(7);
  ASSERT_EQ(v.venue->md_link(), 2);
  (void)drain_ring(*v.md_ring);
  v.venue->resync_books();
  EXPECT_EQ(v.book().sync.state(), DepthState::Buffering);
  EXPECT_EQ(v.book().sync.resync_count(), 1u);
  EXPECT_TRUE(v.book().wanted);
  const std::vector<RingEvent> out = drain_ring(*v.md_ring);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, 14);
  EXPECT_EQ(out[0].byte64, 4);  // Resyncing

  v.venue->on_md_state(8);  // Stale resyncs the books itself
  const uint32_t after_stale = v.book().sync.resync_count();
  v.venue->resync_books();
  EXPECT_EQ(v.book().sync.resync_count(), after_stale);
}

TEST(UsdmMdBooksTest, ALostLinkForgetsThePendingSnapshotAndKeepsTheState) {
  Wanting v;
  ASSERT_TRUE(v.book().in_flight);
  v.venue->depth_md_lost();
  EXPECT_FALSE(v.book().in_flight);
  EXPECT_FALSE(v.book().wanted);
  EXPECT_EQ(v.book().sync.state(), DepthState::Buffering);
  // The reply of the forgotten request still applies: the book was waiting for it.
  v.sent[0].reply(http_response(200, snapshot_body(102, "")));
  EXPECT_EQ(v.book().sync.state(), DepthState::Synced);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
