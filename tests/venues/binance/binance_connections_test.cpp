#include "venues/binance/binance_connections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

BinanceVenueConfig base_config() {
  BinanceVenueConfig c;
  c.name = "bn";
  c.ws_url = "wss://stream.example.test:9443/ws";
  c.ws_api_url = "wss://ws-api.example.test/ws-api/v3";
  c.rest_url = "https://api.example.test";
  c.sbe_ws_url = "wss://stream-sbe.example.test:9443";
  c.api_key = "abc";
  c.user_stream = kUserStreamWsApi;
  return c;
}

class MdUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    symbols = std::make_unique<InstrumentIndex>();
    ASSERT_EQ(symbols->insert(0, 3, "BTCUSDT"), InstrumentIndex::InsertResult::Ok);
    ASSERT_EQ(symbols->insert(0, 7, "ETHUSDT"), InstrumentIndex::InsertResult::Ok);
  }
  std::unique_ptr<InstrumentIndex> symbols;
};

TEST_F(MdUrlTest, PathRulesSuffixesAndOrder) {
  struct Case {
    const char* ws_url;
    uint8_t format;
    std::vector<uint32_t> instruments;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://h.test:9443", kMdJson, {3},
       "wss://h.test:9443/stream?streams=btcusdt@depth@100ms/btcusdt@bookTicker/btcusdt@trade"},
      {"wss://h.test/", kMdJson, {}, "wss://h.test/stream?streams="},
      {"ws://h.test:8080/ws", kMdJson, {}, "ws://h.test:8080/ws?streams="},
      {"wss://h.test/stream", kMdJson, {7, 3},
       "wss://h.test/stream?streams=ethusdt@depth@100ms/ethusdt@bookTicker/ethusdt@trade/"
       "btcusdt@depth@100ms/btcusdt@bookTicker/btcusdt@trade"},
      {"wss://sbe.test", kMdSbe, {3, 7},
       "wss://sbe.test/stream?streams=btcusdt@depth/btcusdt@bestBidAsk/btcusdt@trade/"
       "ethusdt@depth/ethusdt@bestBidAsk/ethusdt@trade"},
  };
  for (const Case& c : cases) {
    BinanceVenueConfig config = base_config();
    config.md_format = c.format;
    // The other format's URL must not be the one used.
    (c.format == kMdSbe ? config.sbe_ws_url : config.ws_url) = c.ws_url;
    const std::string url = md_stream_url(config, *symbols, c.instruments);
    EXPECT_EQ(url, c.expected) << c.ws_url;
    // What the venue builds must pass the connection's own check.
    net::ConnectionOptions options = binance_connection_options(config, kRoleMd, url, "k");
    EXPECT_NO_THROW((void)options.validate()) << url;
  }
}

TEST_F(MdUrlTest, UnparsableUrlIsNamed) {
  BinanceVenueConfig config = base_config();
  config.ws_url = "stream.example.test/ws";
  const std::vector<uint32_t> none;
  try {
    (void)md_stream_url(config, *symbols, none);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "binance: bad market-data url stream.example.test/ws");
  }
}

TEST(BinanceConnectionOptionsTest, TimingsBuffersAndSource) {
  BinanceVenueConfig config = base_config();
  config.source_ip = "127.0.0.1";
  config.ca_file = "/etc/ca.pem";
  config.insecure_tls = 1;
  const net::ConnectionOptions o = binance_connection_options(config, kRoleMd, "wss://x.test", "k");
  EXPECT_EQ(o.stale_ms, 2000u);
  EXPECT_EQ(o.dead_ms, 45000u);  // the default 10000 is raised
  EXPECT_EQ(o.backoff_start_ms, 250u);
  EXPECT_EQ(o.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(o.backoff_jitter, 1.0);
  EXPECT_EQ(o.rotate_after_ms, 82'800'000u);
  EXPECT_EQ(o.ping_interval_ms, 0u);
  EXPECT_EQ(o.connect_timeout_ms, 10000u);
  EXPECT_EQ(o.recv_buffer_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(o.send_buffer_bytes, 1024u * 1024);
  EXPECT_EQ(o.max_message_bytes, 0u);
  EXPECT_FALSE(o.check_utf8);
  EXPECT_EQ(o.source.source_ip, "127.0.0.1");
  EXPECT_EQ(o.ca_file, "/etc/ca.pem");
  EXPECT_TRUE(o.insecure_tls);
  EXPECT_TRUE(o.extra_headers.empty());  // JSON market data carries no key

  config.dead_ms = 60000;
  EXPECT_EQ(binance_connection_options(config, kRoleMd, "wss://x.test", "k").dead_ms, 60000u);
  config.dead_ms = 45001;
  EXPECT_EQ(binance_connection_options(config, kRoleMd, "wss://x.test", "k").dead_ms, 45001u);
}

// The user and order links ping the venue so a silence is found within dead_ms; market
// data keeps the venue's own pings and the 45 s floor.
TEST(BinanceConnectionOptionsTest, PrivateLinksPingEveryThirdOfTheirDeadTime) {
  struct Case {
    const char* name;
    uint8_t role;
    int32_t dead_ms;
    uint32_t want_dead, want_ping;
  };
  const Case cases[] = {
      {"user, default", kRoleUser, 10000, 10000, 3333},
      {"order, default", kRoleOrder, 10000, 10000, 3333},
      {"order, longer", kRoleOrder, 60000, 60000, 20000},
      {"user, below the floor", kRoleUser, 2000, 3000, 1000},
      {"md, default", kRoleMd, 10000, 45000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinanceVenueConfig config = base_config();
    config.stale_ms = 2000;
    config.dead_ms = c.dead_ms;
    const net::ConnectionOptions o = binance_connection_options(config, c.role, "wss://x.test", "k");
    EXPECT_EQ(o.dead_ms, c.want_dead);
    EXPECT_EQ(o.ping_interval_ms, c.want_ping);
    EXPECT_NO_THROW((void)o.validate());
  }
}

TEST(BinanceConnectionOptionsTest, ApiKeyHeaderOnlyOnTheSbeMarketData) {
  BinanceVenueConfig config = base_config();
  config.md_format = kMdSbe;
  EXPECT_EQ(binance_connection_options(config, kRoleMd, "wss://x.test", "abc").extra_headers,
            "X-MBX-APIKEY: abc\r\n");
  EXPECT_TRUE(binance_connection_options(config, kRoleUser, "wss://x.test", "abc").extra_headers.empty());
  EXPECT_TRUE(binance_connection_options(config, kRoleOrder, "wss://x.test", "abc").extra_headers.empty());
}

TEST(BinanceConnectionOptionsTest, WhoMarksTheConnectionLive) {
  struct Case {
    uint8_t role;
    uint8_t user_stream;
    uint8_t key_type;
    bool defer_live;
  };
  const Case cases[] = {
      {kRoleMd, kUserStreamWsApi, kKeyEd25519, false},
      {kRoleUser, kUserStreamWsApi, kKeyHmac, true},
      {kRoleUser, kUserStreamListenKey, kKeyEd25519, false},
      {kRoleOrder, kUserStreamWsApi, kKeyHmac, false},
      {kRoleOrder, kUserStreamListenKey, kKeyEd25519, true},
  };
  for (const Case& c : cases) {
    BinanceVenueConfig config = base_config();
    config.user_stream = c.user_stream;
    config.key_type = c.key_type;
    const net::ConnectionOptions o = binance_connection_options(config, c.role, "wss://x.test", "k");
    EXPECT_EQ(o.defer_live, c.defer_live) << int(c.role) << " " << int(c.user_stream);
    EXPECT_FALSE(o.defer_open);
  }
}

TEST(BinanceConnectionOptionsTest, ListenKeyUrlAndRestOptions) {
  BinanceVenueConfig config = base_config();
  EXPECT_EQ(listen_key_url(config, "LK1"), "wss://stream.example.test:9443/ws/LK1");
  EXPECT_EQ(listen_key_url(config, ""), "");
  config.ws_url = "not a url";
  EXPECT_EQ(listen_key_url(config, "LK1"), "");

  config.request_timeout_ms = 5000;
  const RestChannel::Options r = binance_rest_options(config, 3);
  EXPECT_EQ(r.base_url, "https://api.example.test");
  EXPECT_EQ(r.max_queue, 44u);
  EXPECT_EQ(r.timeout_ms, 5000);
  EXPECT_EQ(binance_rest_options(config, 0).max_queue, 32u);
}

TEST(BinanceConnectionSettingsTest, StartUpCheckNamesTheRoleAndSkipsUnusedOnes) {
  struct Case {
    const char* what;
    void (*edit)(BinanceVenueConfig&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"defaults", [](BinanceVenueConfig&) {}, nullptr},
      {"https order url", [](BinanceVenueConfig& c) { c.ws_api_url = "https://ws-api.example.test"; },
       "venue 'bn': order connection: Connection: url scheme must be ws or wss: "
       "https://ws-api.example.test"},
      {"rest orders, ws_api user",
       [](BinanceVenueConfig& c) {
         c.order_api = kOrderApiRest;
         c.ws_api_url = "ftp://x.test";
       },
       "venue 'bn': user connection: Connection: url scheme must be ws or wss: ftp://x.test"},
      {"orders off ignores the private urls",
       [](BinanceVenueConfig& c) {
         c.orders_off = 1;
         c.ws_api_url = "ftp://x.test";
       },
       nullptr},
      {"bad md url", [](BinanceVenueConfig& c) { c.ws_url = "nope"; },
       "venue 'bn': binance: bad market-data url nope"},
      {"pool member has no md", [](BinanceVenueConfig& c) {
         c.ws_url = "https://stream.example.test";
         c.user_stream = kUserStreamWsApi;
         c.pool_primary = 1;
       },
       nullptr},
      {"stale beyond dead",
       [](BinanceVenueConfig& c) { c.stale_ms = 50000; },
       "venue 'bn': md connection: Connection: require 0 < stale_ms <= dead_ms"},
      {"listen key needs a ws_url origin",
       [](BinanceVenueConfig& c) {
         c.pool_primary = 1;
         c.user_stream = kUserStreamListenKey;
         c.ws_url = "junk";
       },
       "venue 'bn': user connection: bad ws_url junk"},
  };
  for (const Case& c : cases) {
    BinanceVenueConfig config = base_config();
    c.edit(config);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(check_connection_settings(config)) << c.what;
      continue;
    }
    try {
      check_connection_settings(config);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

TEST(BinanceConnectionSettingsTest, FactoryRefusesABadOrderUrl) {
  VenueConfig table = test::venue_table();
  table.ws_api_url = "https://ws-api.testnet.binance.vision/ws-api/v3";
  EXPECT_THROW((void)make_binance_spot_venue(VenueId{0}, table, VenueFactoryContext{}),
               std::invalid_argument);
  // A dry run opens no order connection, so the same table is accepted.
  VenueFactoryContext dry;
  dry.orders_off = 1;
  EXPECT_NE(make_binance_spot_venue(VenueId{0}, table, dry), nullptr);
}

}  // namespace
}  // namespace quovix::venues::binance

namespace quovix::venues::binance {
namespace {

TEST(BinancePrivateChannelsTest, DeferralBeforeConnect) {
  VenueFactoryContext dry;
  dry.orders_off = 1;
  std::unique_ptr<Venue> dry_run = make_binance_spot_venue(VenueId{0}, test::venue_table(), dry);
  EXPECT_FALSE(dry_run->request_private_channels());
  EXPECT_FALSE(static_cast<BinanceVenue*>(dry_run.get())->private_deferred());

  std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{1}, test::venue_table(), {});
  auto* venue = static_cast<BinanceVenue*>(v.get());
  venue->open_private_channels();  // nothing was held back
  EXPECT_FALSE(venue->private_deferred());
  EXPECT_TRUE(venue->request_private_channels());
  EXPECT_TRUE(venue->private_deferred());
  venue->open_private_channels();
  EXPECT_FALSE(venue->private_deferred());
}

}  // namespace
}  // namespace quovix::venues::binance
