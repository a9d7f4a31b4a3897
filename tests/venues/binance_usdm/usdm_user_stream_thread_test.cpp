// The USD-M user data stream against the loopback exchange: connect asks for a listen key,
// the stream opens on /private/ws/<key>, a funding payment brings the funding query
// forward, an expiry renews the key on a new connection, and a dropped stream comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/usdm_fake.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/usdm_channel_rig.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using test::add_instrument;
using test::AttachRig;
using test::link_events;

class UsdmUserStreamLoopback : public ::testing::Test, protected AttachRig {
 protected:
  UsdmUserStreamLoopback() : reactor(net::ReactorBackend::epoll) {
    add_instrument(*table, "BTCUSDT").asset_class = AssetClass::Perpetual;
    EXPECT_EQ(symbols.insert(0, 0, "BTCUSDT"), InstrumentIndex::InsertResult::Ok);
    make({});
  }
  void make(ConfigTextMap extra) {
    VenueConfig t = test::loopback_table(fake.rest_url(), std::move(extra));
    t.ws_url = fake.ws_url();
    t.api_key = "usdm-test-key";
    venue = std::make_unique<BinanceUsdmVenue>(VenueId{0}, parse_venue_config(t, {}));
    attach(*venue);
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
  }
  ~UsdmUserStreamLoopback() override {
    venue.reset();
    (void)::quovix::test::drain_log();
  }

  template <class F>
  bool pump(F done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(10));
  }
  std::size_t posts() const { return fake.count_requests("POST", "/fapi/v1/listenKey"); }

  quovix::test::UsdmFake fake;
  net::Reactor reactor;
  std::unique_ptr<BinanceUsdmVenue> venue;
};

TEST_F(UsdmUserStreamLoopback, OpensOnItsKeyReactsToFundingAndRenewsAfterExpiry) {
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->user_link() == 2; }));
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(venue->listen_key(), fake.listen_key());
  EXPECT_EQ(venue->user_channel().url, fake.ws_url() + "/private/ws/" + fake.listen_key());
  std::vector<int> seen = link_events(*ev_ring);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 1);

  const int64_t before = net::Reactor::monotonic_ns();
  (void)fake.pay_funding("BTCUSDT", "-0.5");
  ASSERT_TRUE(pump([&] { return venue->funding_step_at() != 0; }));
  EXPECT_GE(venue->funding_step_at(), before + 1'000'000'000);

  const std::string first = venue->listen_key();
  fake.expire_listen_key();
  ASSERT_TRUE(pump([&] {
    return posts() == 2 && venue->user_link() == 2 && !venue->listen_key().empty() &&
           venue->listen_key() != first;
  }));
  EXPECT_EQ(venue->user_counters().renewals, 1u);
  EXPECT_EQ(venue->user_channel().url, fake.ws_url() + "/private/ws/" + venue->listen_key());
  seen = link_events(*ev_ring);
  // The old stream's loss, then the new one live.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], 0);
  EXPECT_EQ(seen.back(), 2);
  venue->disconnect();
  EXPECT_EQ(venue->listen_key(), "");
}

TEST_F(UsdmUserStreamLoopback, ADroppedStreamComesBackOnTheSameKey) {
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->user_link() == 2; }));
  (void)link_events(*ev_ring);
  fake.drop_user_stream();
  // The loss may be over within one poll: its events are read from the ring, not the state.
  std::vector<int> seen;
  ASSERT_TRUE(pump([&] {
    for (const int s : link_events(*ev_ring)) seen.push_back(s);
    return std::find(seen.begin(), seen.end(), 0) != seen.end() && !seen.empty() &&
           seen.back() == 2 && venue->user_link() == 2;
  }));
  EXPECT_EQ(seen.back(), 2);
  EXPECT_EQ(posts(), 1u);
  venue->disconnect();
}

// The stream's connection stays open but nothing comes through, not even pongs: the
// client's pings find it silent after dead_ms and it comes back on a new connection. While
// the exchange answers the pings a quiet stream stays up past dead_ms.
TEST_F(UsdmUserStreamLoopback, ASilentStreamIsFoundWithinDeadMsAndReconnected) {
  make({{"dead_ms", "3000"}});
  using Clock = std::chrono::steady_clock;
  const auto stream_conn = [&]() -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < fake.ws().connections(); ++i) {
      if (fake.ws().request(i).rfind("GET /private/ws/", 0) == 0) found = i;
    }
    return found;
  };
  const auto up = [&] { return venue->user_link() == 2 || venue->user_link() == 3; };
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->user_link() == 2 && stream_conn(); }));
  const std::size_t first = *stream_conn();
  (void)link_events(*ev_ring);

  const auto quiet_until = Clock::now() + std::chrono::milliseconds(4500);
  (void)pump([&] { return Clock::now() > quiet_until; });
  EXPECT_TRUE(up());
  EXPECT_EQ(*stream_conn(), first);

  fake.ws().set_silent(first, true);
  const auto silent_at = Clock::now();
  std::vector<int> seen;
  ASSERT_TRUE(pump([&] {
    for (const int e : link_events(*ev_ring)) seen.push_back(e);
    return std::find(seen.begin(), seen.end(), 0) != seen.end();
  }));
  const auto noticed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_at).count();
  // dead_ms counts from the last byte, and the last pong of the client ping (every
  // dead_ms / 3) may have come up to a second before the fake fell silent.
  EXPECT_GE(noticed_ms, 2000);
  EXPECT_LE(noticed_ms, 4500);
  ASSERT_TRUE(pump([&] {
    for (const int e : link_events(*ev_ring)) seen.push_back(e);
    return *stream_conn() != first && venue->user_link() == 2 && seen.back() == 2;
  }));
  EXPECT_EQ(posts(), 1u);  // the same key
  venue->disconnect();
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
