/*
 * Builds venues from configurations and checks what they report before any connection is made:
 * readiness flags, the API key header, the countdown period and the shared rate limiter. The
 * factory test goes through the config table, while the others construct the venue directly from
 * its own config struct. With no connection in place, the tests can also check that cancelling,
 * fetching and transferring return at once.
 */
#include "venues/binance_usdm/binance_usdm_venue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "venues/binance_usdm/usdm_venue_test_support.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using namespace test;

constexpr const char* kRest = "https://demo-fapi.binance.com";

// Same as a default context except that orders are switched off, so the table's keys stay
// configured and the venue must hold them back itself.
VenueFactoryContext dry_run() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

TEST(UsdmVenueTest, FactoryBuildsTradingAndDryRunVenues) {
  VenueConfig table = loopback_table(kRest);
  table.ws_url = "wss://fstream.binancefuture.com";
  table.ws_api_url = "wss://testnet.binancefuture.com/ws-fapi/v1";
  const std::unique_ptr<Venue> trading = make_binance_usdm_venue(VenueId{0}, table, {});
  ASSERT_NE(trading, nullptr);
  // Keys and the WebSocket API: orders and a private stream.
  EXPECT_EQ(trading->readiness().ws_orders, 1);
  EXPECT_EQ(trading->readiness().private_stream, 1);
  const std::unique_ptr<Venue> venue = make_binance_usdm_venue(VenueId{2}, table, dry_run());
  ASSERT_NE(venue, nullptr);
  EXPECT_EQ(venue->id(), VenueId{2});
  EXPECT_EQ(venue->name(), "um");
  EXPECT_FALSE(venue->start_refused());
  EXPECT_TRUE(venue->supports_fill_audit());
  // A dry run reports no usable order or transfer keys, though keys are configured.
  const VenueReadiness r = venue->readiness();
  // Comparing the whole packed word also catches a flag that is set by mistake, not just one that
  // is absent.
  EXPECT_EQ(r.packed(), uint64_t{1} << 8 | uint64_t{1} << 16);
  // Nothing can have been sent, so there is nothing to cancel.
  EXPECT_TRUE(venue->cancel_all());
}

TEST(UsdmVenueTest, ReadinessOfAnOrderVenue) {
  BinanceUsdmVenueConfig c;
  c.rest_url = kRest;
  c.api_key = "key";
  c.api_secret = kSecret;
  c.supports_replace = false;
  c.order_api = false;
  c.transfer.api_key = "tk";
  c.transfer.api_secret = "ts";
  BinanceUsdmVenue venue(VenueId{0}, c);
  EXPECT_EQ(venue.readiness().packed(), uint64_t{1} << 8 | uint64_t{1} << 24 | uint64_t{1} << 32);
  EXPECT_EQ(venue.api_key_header(), "X-MBX-APIKEY: key\r\n");
  // Without a secret the key alone is not used: the header becomes empty and no private stream is
  // reported.
  c.api_secret.clear();
  BinanceUsdmVenue keyless(VenueId{0}, c);
  EXPECT_EQ(keyless.api_key_header(), "");
  EXPECT_EQ(keyless.readiness().private_stream, 0);
}

TEST(UsdmVenueTest, TransfersWithoutKeysAnswerAtOnce) {
  BinanceUsdmVenueConfig c;
  c.rest_url = kRest;
  BinanceUsdmVenue venue(VenueId{0}, c);
  const TransferResult submitted = venue.submit_transfer(TransferRequest{});
  // A submission without keys is a definite failure, whereas a query can only answer unknown.
  EXPECT_EQ(submitted.state, TransferState::failed);
  EXPECT_EQ(submitted.detail, "this connector has no internal transfers");
  const TransferResult queried = venue.query_transfer(TransferRequest{});
  EXPECT_EQ(queried.state, TransferState::unknown);
  EXPECT_EQ(queried.detail, "this connector has no internal transfers");
}

TEST(UsdmVenueTest, CountdownRefreshPeriod) {
  struct Case {
    int64_t window_ms;
    bool no_orders;
    int64_t refresh_ns;
  };
  // 60000 ms refreshes every 20 s, a third of the window. A third of 900 ms would be 300 ms, but
  // the result is 500 ms. A window of 0 or a dry run gives 0.
  const Case cases[] = {
      {60000, false, 20'000'000'000}, {900, false, 500'000'000}, {0, false, 0}, {60000, true, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.window_ms) + (k.no_orders ? " dry run" : ""));
    BinanceUsdmVenueConfig c;
    c.rest_url = kRest;
    c.dead_mans_switch_ms = k.window_ms;
    c.no_orders = k.no_orders;
    EXPECT_EQ(BinanceUsdmVenue(VenueId{0}, c).countdown_refresh_ns(), k.refresh_ns);
  }
}

TEST(UsdmVenueTest, PoolMembersShareALimiterPerEndpointAndSource) {
  auto member = [](const char* source_ip, bool in_pool) {
    BinanceUsdmVenueConfig c;
    c.rest_url = "https://pool-test.example";
    c.source_ip = source_ip;
    c.in_pool = in_pool;
    return std::make_unique<BinanceUsdmVenue>(VenueId{0}, c);
  };
  // All four venues are alive together, so the pointers compared below belong to existing
  // limiters.
  const auto alone = member("", false);
  const auto a = member("", true);
  const auto b = member("", true);
  const auto c = member("10.0.0.7", true);
  EXPECT_EQ(alone->pool_limiter(), nullptr);
  ASSERT_NE(a->pool_limiter(), nullptr);
  EXPECT_EQ(a->pool_limiter(), b->pool_limiter());
  // The REST URL is the same and the source address differs, which is enough to give c a separate
  // limiter.
  EXPECT_NE(a->pool_limiter(), c->pool_limiter());
  EXPECT_DOUBLE_EQ(a->rate().weight_share, 0.9);
}

// Before attach and connect nothing can be sent: the kill switch has nothing to cancel
// and the reconcile hooks send nothing.
TEST(UsdmVenueTest, AnUnattachedVenueSendsNothing) {
  BinanceUsdmVenueConfig c;
  c.rest_url = kRest;
  c.api_key = "key";
  c.api_secret = kSecret;
  BinanceUsdmVenue venue(VenueId{0}, c);
  EXPECT_TRUE(venue.cancel_all());
  EXPECT_FALSE(venue.fetch_snapshot(1));
  EXPECT_FALSE(venue.fetch_balances(1));
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
