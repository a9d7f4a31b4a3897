// The tick without connections: nothing before connect, the books' resubscriptions while
// they stay unsynchronised (once per 10 s, never twice in 2 s), and when the venue clock
// is measured again. The pings it sends are checked over a loopback connection in
// bybit_connections_test.cpp.
//
// The position check against the position topic comes with the private stream: until
// then no position record reaches this venue.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quovix/net/http_response.hpp"
#include "venues/bybit/bybit_links_rig.hpp"

namespace quovix::venues::bybit {
namespace {

using test::AttachRig;
using test::drain;
using test::feed;
using test::log_lines;
using test::resync_reasons;

constexpr int64_t kTickT0 = 7'000'000'000'000;
constexpr int64_t kTickSec = 1'000'000'000;

std::string tick_book(const std::string& type, uint64_t u) {
  return R"({"topic":"orderbook.50.BTCUSDT","type":")" + type +
         R"(","ts":1700000000000,"data":{"s":"BTCUSDT","b":[],"a":[],"u":)" + std::to_string(u) +
         R"(,"seq":1}})";
}

class BybitTick : public ::testing::Test, protected AttachRig {
 protected:
  BybitTick() {
    add("BTCUSDT");
    venue = std::make_unique<BybitVenue>(VenueId{0}, test::rig_config(BybitCategory::Linear));
    venue->set_clocks_for_test([] { return int64_t{1'700'000'000'000}; }, [this] { return now; });
    venue->set_rest_sender_for_test(
        [this](std::string_view method, std::string_view target, std::string_view,
               std::function<void(const net::HttpResponse&)> reply) {
          requests.push_back(std::string(method) + " " + std::string(target));
          replies.push_back(std::move(reply));
          return true;
        });
    attach(*venue);
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
  }
  ~BybitTick() override {
    venue.reset();
    (void)log_lines();
  }

  void answer_time() {
    net::HttpResponse r;
    r.status = 200;
    r.body = R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":"1700000000","timeNano":"1700000000000000000"},"time":1700000000000})";
    std::function<void(const net::HttpResponse&)> reply = std::move(replies.back());
    replies.pop_back();
    reply(r);
  }

  int64_t now = kTickT0;
  std::vector<std::string> requests;
  std::vector<std::function<void(const net::HttpResponse&)>> replies;
  std::unique_ptr<BybitVenue> venue;
};

TEST_F(BybitTick, BeforeConnectATickDoesNothing) {
  venue->on_md_open();
  venue->tick(kTickT0 + 60 * kTickSec);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(venue->book(0).resubscriptions, 0u);
}

TEST_F(BybitTick, AnUnsyncedBookAsksAgainEveryTenSecondsNeverTwiceInTwo) {
  venue->set_connected_for_test(true);
  venue->on_md_open();  // awaiting its snapshot since kTickT0
  (void)drain(*md_ring);
  venue->tick(kTickT0 + 9 * kTickSec);
  EXPECT_EQ(venue->book(0).resubscriptions, 0u);
  venue->tick(kTickT0 + 10 * kTickSec);
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);
  venue->tick(kTickT0 + 11 * kTickSec);
  venue->tick(kTickT0 + 19 * kTickSec);
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);
  venue->tick(kTickT0 + 20 * kTickSec);
  EXPECT_EQ(venue->book(0).resubscriptions, 2u);

  // Synced, then reset by the venue 1 s after the last resubscription: the next one waits
  // for the tick that is 2 s past it.
  feed(*venue, tick_book("snapshot", 5), kTickT0 + 20 * kTickSec + 500'000'000);
  feed(*venue, tick_book("delta", 1), kTickT0 + 21 * kTickSec);
  EXPECT_EQ(resync_reasons(drain(*md_ring)), (std::vector<uint32_t>{5}));
  EXPECT_EQ(venue->book(0).resubscriptions, 2u);
  EXPECT_TRUE(venue->book(0).resubscribe_pending);
  venue->tick(kTickT0 + 21 * kTickSec + 900'000'000);
  EXPECT_EQ(venue->book(0).resubscriptions, 2u);
  venue->tick(kTickT0 + 22 * kTickSec);
  EXPECT_EQ(venue->book(0).resubscriptions, 3u);
  EXPECT_EQ(venue->book(0).last_resubscribe, kTickT0 + 22 * kTickSec);

  // A synced book is left alone.
  feed(*venue, tick_book("snapshot", 9), kTickT0 + 23 * kTickSec);
  venue->tick(kTickT0 + 60 * kTickSec);
  EXPECT_EQ(venue->book(0).resubscriptions, 3u);
}

TEST_F(BybitTick, TheClockIsMeasuredAgainAfterThirtyMinutesOrWhenAsked) {
  venue->set_connected_for_test(true);
  constexpr int64_t kHalfHour = 1'800'000'000'000;
  now = kHalfHour + kTickSec;  // never measured
  venue->tick(now);
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /v5/market/time"}));
  venue->tick(now + kTickSec);  // one in flight
  EXPECT_EQ(requests.size(), 1u);
  answer_time();
  EXPECT_EQ(venue->clock_measured_ns(), now);
  const int64_t measured = now;
  venue->tick(measured + kHalfHour - 1);
  EXPECT_EQ(requests.size(), 1u);
  venue->tick(measured + kHalfHour);
  EXPECT_EQ(requests.size(), 2u);
  answer_time();
  venue->want_clock_resync();
  venue->tick(measured + kHalfHour + kTickSec);
  EXPECT_EQ(requests.size(), 3u);
}

}  // namespace
}  // namespace quovix::venues::bybit
