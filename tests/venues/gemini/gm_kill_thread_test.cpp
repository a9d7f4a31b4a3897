// The kill switch tripped on one thread while the venue thread keeps ticking, signing its
// heartbeats: no nonce is used twice across the two threads, each thread's nonces rise, none
// runs more than 25 s ahead of the clock, and every kill succeeds, a throttled one after its
// retry, waiting at most a second for a nonce (the sleep moves the nonce clock on).

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quovix/net/http_response.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/gm_signed_request.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;

constexpr const char* kGktt = "/v1/order/cancel/session";
constexpr int kGkttKills = 12;

TEST(GeminiKillThreadTest, TheKillSwitchRunsBesideTheTickingVenue) {
  FakeHttpServer http;
  FakeReply throttled;
  throttled.status = 429;
  throttled.reason = "Too Many Requests";
  FakeReply ok;
  ok.body = R"({"result":"ok","details":{"cancelledOrders":[],"cancelRejects":[]}})";
  // Every other kill is throttled once first.
  std::vector<FakeReply> script;
  for (int i = 0; i < kGkttKills; ++i) {
    if (i % 2 == 1) script.push_back(throttled);
    script.push_back(ok);
  }
  http.on("POST", kGktt, script);

  quovix::test::VenueRig rings;
  rings.add("BTCUSD");
  GeminiVenueConfig c;
  c.name = "g";
  c.api_key = "thread-key";
  c.api_secret = "thread-secret";
  c.heartbeat = true;
  c.rest_url = http.url();
  GeminiVenue venue(VenueId{0}, std::move(c));
  rings.attach(venue);
  std::atomic<int64_t> mono{1'000'000'000'000};
  venue.set_clocks_for_test({}, [&mono] { return mono.load(); });
  std::vector<int64_t> venue_nonces;
  std::vector<GeminiVenue::RestReply> replies;
  venue.set_rest_sender_for_test([&](const RestRequest& r, GeminiVenue::RestReply reply) {
    // The REST path stamps a request when it writes it; standing in for it, the sender
    // takes the nonce here. With the window full it gets none: the REST path would hold
    // the request for the next second.
    EXPECT_EQ(test::payload_nonce(r.payload), kNonceStampedWhenWritten) << r.payload;
    const int64_t n = venue.next_nonce();
    if (n != 0) venue_nonces.push_back(n);
    replies.push_back(std::move(reply));
    return true;
  });
  std::atomic<int64_t> longest_sleep{0};
  venue.set_kill_sleep_for_test([&](int64_t ms) {
    longest_sleep.store(std::max(longest_sleep.load(), ms));
    venue.nonce_clock().shift_wall_for_test(ms);
  });
  venue.set_connected_for_test(true);
  (void)drain_log();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ticks{0};
  std::thread venue_thread([&] {
    while (!stop.load()) {
      // Each tick a heartbeat is due; the venue accepts it at once.
      const int64_t now = mono.fetch_add(15'000'000'000) + 15'000'000'000;
      venue.tick(now);
      net::HttpResponse accepted;
      accepted.status = 200;
      accepted.body = R"({"result":"ok"})";
      for (GeminiVenue::RestReply& reply : replies) {
        if (reply) std::exchange(reply, nullptr)(accepted);
      }
      ticks.fetch_add(1);
    }
  });

  int kills_ok = 0;
  for (int i = 0; i < kGkttKills; ++i) kills_ok += venue.cancel_all() ? 1 : 0;
  while (ticks.load() < 100) std::this_thread::yield();
  stop.store(true);
  venue_thread.join();

  EXPECT_EQ(kills_ok, kGkttKills);
  EXPECT_FALSE(venue.heartbeat_state().lost);
  std::vector<int64_t> kill_nonces;
  for (const auto& r : http.requests())
    kill_nonces.push_back(test::payload_nonce(test::signed_payload(r.head)));
  EXPECT_EQ(kill_nonces.size(), static_cast<std::size_t>(kGkttKills + kGkttKills / 2));
  ASSERT_GE(venue_nonces.size(), 10u);
  // Waits of the nonce window are under a second; the throttle's are 400 ms.
  EXPECT_LE(longest_sleep.load(), 1000);
  const int64_t bound = venue.nonce_clock().venue_now_ms().venue_ms / 1000 + NonceClock::kAheadS;
  for (const int64_t n : kill_nonces) EXPECT_LE(n, bound);
  for (const int64_t n : venue_nonces) EXPECT_LE(n, bound);
  EXPECT_TRUE(std::is_sorted(kill_nonces.begin(), kill_nonces.end()));
  EXPECT_TRUE(std::is_sorted(venue_nonces.begin(), venue_nonces.end()));
  std::set<int64_t> all(kill_nonces.begin(), kill_nonces.end());
  all.insert(venue_nonces.begin(), venue_nonces.end());
  EXPECT_EQ(all.size(), kill_nonces.size() + venue_nonces.size());
  EXPECT_EQ(all.count(-1), 0u);
  (void)drain_log();
}

}  // namespace
}  // namespace quovix::venues::gemini
