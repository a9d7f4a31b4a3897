#include "quovix/venues/okx/okx_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/live/session_kinds.hpp"
#include "support/log_capture.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

// A table as the loader hands it over: the kind's keys as text, no URL, testnet default.
VenueConfig cfg_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "okx1";
  t.kind = "okx";
  t.extra = std::move(extra);
  return t;
}

VenueConfig cfg_keyed(ConfigTextMap extra = {}) {
  VenueConfig t = cfg_table(std::move(extra));
  t.api_key = "key";
  t.api_secret = "secret";
  t.api_passphrase = "pass";
  return t;
}

VenueFactoryContext cfg_dry_run() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

const VenueFactoryContext kCfgTrading{};

std::string cfg_error_of(const VenueConfig& table,
                         const VenueFactoryContext& context = cfg_dry_run(),
                         const OkxHosts& hosts = okx_published_hosts()) {
  try {
    (void)parse_okx_config(table, context, hosts);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

// The level word of the first log line holding text ("WARN", "ERROR"); empty when none.
std::string cfg_level_of(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const std::size_t nl = log.rfind('\n', at);
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  const std::size_t z = log.find("Z ", start);
  if (z == std::string::npos || z > at) return {};
  return log.substr(z + 2, log.find(' ', z + 2) - (z + 2));
}

std::unique_ptr<OkxVenue> cfg_venue(const VenueConfig& table, const VenueFactoryContext& context) {
  std::unique_ptr<Venue> v = okx_kind().factory(VenueId{4}, table, context);
  return std::unique_ptr<OkxVenue>(static_cast<OkxVenue*>(v.release()));
}

TEST(OkxConfigTest, EmptyTableGivesTheDemoHostsAndEveryDefault) {
  drain_log();
  VenueFactoryContext context = cfg_dry_run();
  context.record_dir = "/tmp/okx-capture";
  VenueConfig table = cfg_table();
  table.source_ip = "127.0.0.1";
  table.ca_file = "/etc/okx-ca.pem";
  const OkxVenueConfig c = parse_okx_config(table, context);
  EXPECT_EQ(c.name, "okx1");
  EXPECT_EQ(c.ws_url, "wss://wspap.okx.com:8443/ws/v5/public");
  EXPECT_EQ(c.ws_private_url, "wss://wspap.okx.com:8443/ws/v5/private");
  EXPECT_EQ(c.ws_trade_url, c.ws_private_url);
  EXPECT_EQ(c.rest_url, "https://www.okx.com");
  EXPECT_TRUE(c.testnet);
  EXPECT_TRUE(c.dry_run);
  EXPECT_FALSE(c.td_isolated);
  EXPECT_EQ(c.depth_channel, kDepthBooks);
  EXPECT_TRUE(c.ws_orders);
  EXPECT_TRUE(c.emit_ack_from_response);
  EXPECT_TRUE(c.position_from_stream);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_FALSE(c.supports_replace);
  EXPECT_EQ(c.dead_mans_switch_s, 60);
  EXPECT_EQ(c.stale_ms, 2000);
  EXPECT_EQ(c.dead_ms, 30000);
  EXPECT_EQ(c.ping_interval_ms, 20000);
  EXPECT_EQ(c.orders_per_second, 25);
  EXPECT_EQ(c.record_raw, "/tmp/okx-capture");
  EXPECT_EQ(c.source_ip, "127.0.0.1");
  EXPECT_EQ(c.ca_file, "/etc/okx-ca.pem");

  const net::ConnectionOptions md = okx_connection_options(c, c.ws_url, false, false);
  EXPECT_EQ(md.url, c.ws_url);
  EXPECT_EQ(md.stale_ms, 2000u);
  EXPECT_EQ(md.dead_ms, 45000u);  // 2 x 20000 + 5000 over the configured 30000
  EXPECT_EQ(md.ping_interval_ms, 0u);
  EXPECT_EQ(md.ca_file, "/etc/okx-ca.pem");
  EXPECT_EQ(md.source.source_ip, "127.0.0.1");
  EXPECT_FALSE(md.defer_open);
  EXPECT_FALSE(md.defer_live);
  const net::ConnectionOptions priv = okx_connection_options(c, c.ws_private_url, true, true);
  EXPECT_TRUE(priv.defer_open);
  EXPECT_TRUE(priv.defer_live);
  EXPECT_EQ(drain_log().find("WARN"), std::string::npos);
}

TEST(OkxConfigTest, RegionAndTestnetPickTheDefaultHosts) {
  struct Case {
    const char* region;
    bool testnet;
    const char* ws_host;
    const char* rest;
  };
  const Case cases[] = {
      {"", true, "wspap.okx.com", "https://www.okx.com"},
      {"", false, "ws.okx.com", "https://www.okx.com"},
      {"global", true, "wspap.okx.com", "https://www.okx.com"},
      {"global", false, "ws.okx.com", "https://www.okx.com"},
      {"eea", true, "wseeapap.okx.com", "https://eea.okx.com"},
      {"eea", false, "wseea.okx.com", "https://eea.okx.com"},
      {"my", true, "wseeapap.okx.com", "https://eea.okx.com"},
      {"my", false, "wseea.okx.com", "https://eea.okx.com"},
      {"us", true, "wsuspap.okx.com", "https://us.okx.com"},
      {"us", false, "wsus.okx.com", "https://us.okx.com"},
      {"app", true, "wsuspap.okx.com", "https://us.okx.com"},
      {"app", false, "wsus.okx.com", "https://us.okx.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region) + (c.testnet ? " demo" : " production"));
    VenueConfig table = cfg_table({{"region", c.region}});
    table.testnet = c.testnet;
    const OkxVenueConfig config = parse_okx_config(table, cfg_dry_run());
    const std::string origin = std::string("wss://") + c.ws_host + ":8443";
    EXPECT_EQ(config.ws_url, origin + "/ws/v5/public");
    EXPECT_EQ(config.ws_private_url, origin + "/ws/v5/private");
    EXPECT_EQ(config.ws_trade_url, origin + "/ws/v5/private");
    EXPECT_EQ(config.rest_url, c.rest);
    EXPECT_EQ(config.testnet, c.testnet);
  }
  // Given URLs win over the region's.
  VenueConfig table = cfg_table({{"region", "us"}, {"ws_private_url", "ws://127.0.0.1:9002/p"}});
  table.ws_url = "ws://127.0.0.1:9001/ws/v5/public";
  table.ws_api_url = "ws://127.0.0.1:9003/t";
  table.rest_url = "http://127.0.0.1:9000";
  const OkxVenueConfig given = parse_okx_config(table, cfg_dry_run());
  EXPECT_EQ(given.ws_url, "ws://127.0.0.1:9001/ws/v5/public");
  EXPECT_EQ(given.ws_private_url, "ws://127.0.0.1:9002/p");
  EXPECT_EQ(given.ws_trade_url, "ws://127.0.0.1:9003/t");
  EXPECT_EQ(given.rest_url, "http://127.0.0.1:9000");
  // An empty ws_private_url takes ws_url's origin, port included.
  table.extra.clear();
  table.ws_api_url.clear();
  const OkxVenueConfig derived = parse_okx_config(table, cfg_dry_run());
  EXPECT_EQ(derived.ws_private_url, "ws://127.0.0.1:9001/ws/v5/private");
  EXPECT_EQ(derived.ws_trade_url, "ws://127.0.0.1:9001/ws/v5/private");
}

TEST(OkxConfigTest, HostsAreSettingsOfTheReader) {
  const OkxHosts hosts{{"prod-g.test", "prod-e.test", "prod-u.test"},
                       {"demo-g.test", "demo-e.test", "demo-u.test"},
                       {"rest-g.test", "rest-e.test", "rest-u.test"},
                       "prod-x.test"};
  VenueConfig table = cfg_table({{"region", "app"}});
  OkxVenueConfig c = parse_okx_config(table, cfg_dry_run(), hosts);
  EXPECT_EQ(c.ws_url, "wss://demo-u.test:8443/ws/v5/public");
  EXPECT_EQ(c.ws_private_url, "wss://demo-u.test:8443/ws/v5/private");
  EXPECT_EQ(c.rest_url, "https://rest-u.test");
  table = cfg_table({{"region", "eea"}});
  table.testnet = false;
  c = parse_okx_config(table, cfg_dry_run(), hosts);
  EXPECT_EQ(c.ws_url, "wss://prod-e.test:8443/ws/v5/public");
  EXPECT_EQ(c.rest_url, "https://rest-e.test");

  // The network check reads the given hosts, not the published ones.
  table = cfg_table();
  table.ws_url = "wss://prod-x.test/ws/v5/public";
  EXPECT_EQ(cfg_error_of(table, cfg_dry_run(), hosts),
            "venues.okx1.testnet: true (the default) with the production host prod-x.test "
            "(ws_url): set testnet = false for production, or use "
            "wss://demo-g.test:8443/ws/v5/public for the test network");
  table.ws_url = "wss://demo-e.test/ws/v5/public";
  table.testnet = false;
  EXPECT_EQ(cfg_error_of(table, cfg_dry_run(), hosts),
            "venues.okx1.testnet: false with the test-network host demo-e.test (ws_url): set "
            "testnet = true (the default) for the test network, or use "
            "wss://prod-g.test:8443/ws/v5/public for production");
  // A published demo host is not one of these.
  table = cfg_table();
  table.ws_url = "wss://wspap.okx.com:8443/ws/v5/public";
  EXPECT_EQ(cfg_error_of(table, cfg_dry_run(), hosts),
            "venues.okx1.testnet: true (the default) with the host wspap.okx.com (ws_url), which "
            "is not on OKX's test network: set testnet = false for production, or use "
            "wss://demo-g.test:8443/ws/v5/public for the test network");
}

TEST(OkxConfigTest, UnknownChoicesAreRefusedWithKeyAndValue) {
  struct Case {
    const char* key;
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      {"region", "EEA",
       R"(venues.okx1.region: expected "global", "eea" (or "my") or "us" (or "app") ("EEA"))"},
      {"region", "eu",
       R"(venues.okx1.region: expected "global", "eea" (or "my") or "us" (or "app") ("eu"))"},
      {"td_mode", "Cross", R"(venues.okx1.td_mode: expected "cross" or "isolated" ("Cross"))"},
      {"td_mode", "cash", R"(venues.okx1.td_mode: expected "cross" or "isolated" ("cash"))"},
      {"depth_channel", "books5",
       R"(venues.okx1.depth_channel: expected "books", "books50-l2-tbt" or "books-l2-tbt" ("books5"))"},
      {"depth_channel", "BOOKS",
       R"(venues.okx1.depth_channel: expected "books", "books50-l2-tbt" or "books-l2-tbt" ("BOOKS"))"},
      {"order_api", "WS", R"(venues.okx1.order_api: expected "ws" or "rest" ("WS"))"},
      {"order_api", "http", R"(venues.okx1.order_api: expected "ws" or "rest" ("http"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    EXPECT_EQ(cfg_error_of(cfg_table({{c.key, c.value}})), c.error);
  }
  // And the values each key knows.
  const auto parsed = [](const char* key, const char* value) {
    return parse_okx_config(cfg_keyed({{key, value}}), cfg_dry_run());
  };
  EXPECT_TRUE(parsed("td_mode", "isolated").td_isolated);
  EXPECT_FALSE(parsed("td_mode", "cross").td_isolated);
  EXPECT_FALSE(parsed("order_api", "rest").ws_orders);
  EXPECT_TRUE(parsed("order_api", "ws").ws_orders);
  EXPECT_EQ(parsed("depth_channel", "books").depth_channel, kDepthBooks);
  EXPECT_EQ(parsed("depth_channel", "books50-l2-tbt").depth_channel, kDepthBooks50Tbt);
  EXPECT_EQ(parsed("depth_channel", "books-l2-tbt").depth_channel, kDepthBooksTbt);
}

TEST(OkxConfigTest, DemoAndProductionHostsMustMatchTestnet) {
  constexpr std::string_view kProduction =
      "venues.okx1.testnet: true (the default) with the production host ws.okx.com (ws_url): "
      "set testnet = false for production, or use wss://wspap.okx.com:8443/ws/v5/public for the "
      "test network";
  VenueConfig table = cfg_table();
  table.ws_url = "wss://ws.okx.com:8443/ws/v5/public";
  EXPECT_EQ(cfg_error_of(table).rfind(kProduction, 0), 0u) << cfg_error_of(table);
  // Every published production host, and every demo one.
  for (const char* host : {"ws.okx.com", "wseea.okx.com", "wsus.okx.com", "wsaws.okx.com"}) {
    SCOPED_TRACE(host);
    table.ws_url = std::string("wss://") + host + ":8443/ws/v5/public";
    table.testnet = true;
    EXPECT_EQ(cfg_error_of(table).rfind(std::string("venues.okx1.testnet: true (the default) "
                                                    "with the production host ") +
                                            host + " (ws_url): ",
                                        0),
              0u)
        << cfg_error_of(table);
    table.testnet = false;
    EXPECT_EQ(cfg_error_of(table), "(no error)");
  }
  for (const char* host : {"wspap.okx.com", "wseeapap.okx.com", "wsuspap.okx.com"}) {
    SCOPED_TRACE(host);
    table.ws_url = std::string("wss://") + host + ":8443/ws/v5/public";
    table.testnet = false;
    EXPECT_EQ(cfg_error_of(table),
              std::string("venues.okx1.testnet: false with the test-network host ") + host +
                  " (ws_url): set testnet = true (the default) for the test network, or use "
                  "wss://ws.okx.com:8443/ws/v5/public for production");
    table.testnet = true;
    EXPECT_EQ(cfg_error_of(table), "(no error)");
  }

  // A loopback exchange is neither.
  for (const bool testnet : {true, false}) {
    SCOPED_TRACE(testnet);
    table.ws_url = "ws://127.0.0.1:9001/ws/v5/public";
    table.testnet = testnet;
    EXPECT_EQ(cfg_error_of(table), "(no error)");
  }
}

TEST(OkxConfigTest, StaleAndDeadAreOrderedAndRefusedAbove32Bits) {
  struct Case {
    ConfigTextMap extra;
    std::string error;
  };
  const Case cases[] = {
      {{{"stale_ms", "0"}},
       "venue 'okx1': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 30000)"},
      {{{"stale_ms", "5000"}, {"dead_ms", "4000"}},
       "venue 'okx1': require 0 < stale_ms <= dead_ms (stale_ms = 5000, dead_ms = 4000)"},
      {{{"stale_ms", "4294967296"}, {"dead_ms", "4294967296"}},
       "venue 'okx1': stale_ms 4294967296 is above 4294967295"},
      {{{"dead_ms", "4294967296"}}, "venue 'okx1': dead_ms 4294967296 is above 4294967295"},
      {{{"dead_ms", "9223372036854775807"}},
       "venue 'okx1': dead_ms 9223372036854775807 is above 4294967295"},
      {{{"stale_ms", "4294967295"}, {"dead_ms", "4294967295"}}, "(no error)"},
      {{{"stale_ms", "30000"}}, "(no error)"},  // equal is allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(cfg_error_of(cfg_table(c.extra)), c.error);
  }
  const OkxVenueConfig top = parse_okx_config(
      cfg_table({{"stale_ms", "4294967295"}, {"dead_ms", "4294967295"}}), cfg_dry_run());
  const net::ConnectionOptions o = okx_connection_options(top, top.ws_url, false, false);
  EXPECT_EQ(o.stale_ms, 4294967295u);
  EXPECT_EQ(o.dead_ms, 4294967295u);
}

TEST(OkxConfigTest, PingIntervalIsClampedAndRaisesTheDeadTime) {
  struct Case {
    ConfigTextMap extra;
    int32_t ping;
    uint32_t dead;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {{}, 20000, 45000, nullptr},
      {{{"dead_ms", "30000"}, {"ping_interval_ms", "20000"}}, 20000, 45000, nullptr},
      {{{"ping_interval_ms", "100"}}, 1000, 30000, "venue 'okx1': ping_interval_ms 100 -> 1000"},
      {{{"ping_interval_ms", "60000"}},
       25000,
       55000,
       "venue 'okx1': ping_interval_ms 60000 -> 25000"},
      {{{"ping_interval_ms", "1000"}}, 1000, 30000, nullptr},
      {{{"ping_interval_ms", "25000"}}, 25000, 55000, nullptr},
      {{{"dead_ms", "90000"}}, 20000, 90000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ping);
    drain_log();
    const OkxVenueConfig config = parse_okx_config(cfg_table(c.extra), cfg_dry_run());
    EXPECT_EQ(config.ping_interval_ms, c.ping);
    EXPECT_EQ(okx_connection_options(config, config.ws_url, false, false).dead_ms, c.dead);
    const std::string log = drain_log();
    if (c.warning != nullptr) {
      EXPECT_EQ(count_of(log, c.warning), 1u) << log;
      EXPECT_EQ(cfg_level_of(log, c.warning), "WARN") << log;
    } else {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    }
  }
}

TEST(OkxConfigTest, DeadMansSwitchIsClampedAndOffInADryRun) {
  struct Case {
    const char* given;
    int32_t used;
    const char* warning;  // null: no WARN line
  };
  const Case cases[] = {
      {"5", 10, "venue 'okx1': dead_mans_switch_s 5 -> 10"},
      {"1", 10, "venue 'okx1': dead_mans_switch_s 1 -> 10"},
      {"10", 10, nullptr},
      {"120", 120, nullptr},
      {"500", 120, "venue 'okx1': dead_mans_switch_s 500 -> 120"},
      {"0", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    drain_log();
    const OkxVenueConfig config =
        parse_okx_config(cfg_table({{"dead_mans_switch_s", c.given}}), cfg_dry_run());
    EXPECT_EQ(config.dead_mans_switch_s, c.used);
    const std::string log = drain_log();
    if (c.warning != nullptr) {
      EXPECT_EQ(count_of(log, c.warning), 1u) << log;
      EXPECT_EQ(cfg_level_of(log, c.warning), "WARN") << log;
    } else {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    }
  }
  // Below zero is off as well.
  EXPECT_EQ(
      parse_okx_config(cfg_table({{"dead_mans_switch_s", "-3"}}), cfg_dry_run()).dead_mans_switch_s,
      0);

  struct Countdown {
    const char* given;  // null: the default
    bool dry_run;
    int64_t countdown_ms;
    int64_t refresh_ns;
  };
  const Countdown countdowns[] = {
      {nullptr, true, 0, 0},
      {"30", true, 0, 0},
      {"120", true, 0, 0},
      {"30", false, 30000, 10'000'000'000},
      {nullptr, false, 60000, 20'000'000'000},
      {"10", false, 10000, 3'333'333'333},
      {"0", false, 0, 0},
  };
  for (const Countdown& v : countdowns) {
    SCOPED_TRACE(std::string(v.given != nullptr ? v.given : "default") +
                 (v.dry_run ? " dry run" : " trading"));
    ConfigTextMap extra;
    if (v.given != nullptr) extra["dead_mans_switch_s"] = v.given;
    const auto venue = cfg_venue(cfg_keyed(extra), v.dry_run ? cfg_dry_run() : kCfgTrading);
    EXPECT_EQ(venue->cancel_after_countdown_ms(), v.countdown_ms);
    EXPECT_EQ(venue->cancel_after_refresh_ns(), v.refresh_ns);
  }
}

TEST(OkxConfigTest, OrdersPerSecondSetsTheVenuesOrderWindow) {
  const auto capped = cfg_venue(cfg_table(), cfg_dry_run());
  EXPECT_EQ(capped->rate().order_windows[0].active, 1);
  EXPECT_EQ(capped->rate().order_windows[0].limit, 25u);
  EXPECT_EQ(capped->rate().order_windows[0].interval, 1'000'000'000);
  EXPECT_DOUBLE_EQ(capped->rate().order_share, 0.9);
  const auto uncapped = cfg_venue(cfg_table({{"orders_per_second", "0"}}), cfg_dry_run());
  for (const RateWindow& w : uncapped->rate().order_windows) EXPECT_EQ(w.active, 0);
  EXPECT_EQ(uncapped->rate().admit(1, 1, true, 0.9).status, 0);
}

TEST(OkxConfigTest, CredentialsAndTheTbtChannels) {
  VenueConfig no_pass = cfg_keyed();
  no_pass.api_passphrase.clear();
  EXPECT_EQ(cfg_error_of(no_pass, kCfgTrading),
            "venues.okx1.api_passphrase: required with api_key (the passphrase set when the OKX "
            "API key was created, written as \"${VARIABLE}\")");
  EXPECT_EQ(cfg_error_of(no_pass, cfg_dry_run()), "(no error)");

  const std::string tbt_login =
      R"(venues.okx1.depth_channel: the tbt channels need a login: api_key, api_secret, )"
      R"(api_passphrase ("books-l2-tbt"))";
  EXPECT_EQ(cfg_error_of(cfg_table({{"depth_channel", "books-l2-tbt"}}), kCfgTrading), tbt_login);
  VenueConfig no_secret = cfg_keyed({{"depth_channel", "books-l2-tbt"}});
  no_secret.api_secret.clear();
  EXPECT_EQ(cfg_error_of(no_secret, kCfgTrading), tbt_login);
  EXPECT_EQ(cfg_error_of(cfg_table({{"depth_channel", "books50-l2-tbt"}}), kCfgTrading),
            R"(venues.okx1.depth_channel: the tbt channels need a login: api_key, api_secret, )"
            R"(api_passphrase ("books50-l2-tbt"))");

  // A dry run without all three keys falls back to books, and says so once.
  for (const char* channel : {"books-l2-tbt", "books50-l2-tbt"}) {
    SCOPED_TRACE(channel);
    drain_log();
    VenueConfig table = cfg_keyed({{"depth_channel", channel}});
    table.api_passphrase.clear();
    EXPECT_EQ(parse_okx_config(table, cfg_dry_run()).depth_channel, kDepthBooks);
    EXPECT_EQ(
        parse_okx_config(cfg_table({{"depth_channel", channel}}), cfg_dry_run()).depth_channel,
        kDepthBooks);
    const std::string log = drain_log();
    const std::string line =
        std::string("okx1: ") + channel + " needs a login; a dry run without keys subscribes books";
    EXPECT_EQ(count_of(log, line), 2u) << log;  // one per parse
    EXPECT_EQ(cfg_level_of(log, line), "WARN") << log;
  }
  drain_log();
  const auto logged_in = cfg_venue(cfg_keyed({{"depth_channel", "books-l2-tbt"}}), cfg_dry_run());
  EXPECT_EQ(logged_in->config().depth_channel, kDepthBooksTbt);
  EXPECT_TRUE(logged_in->md_logs_in());
  EXPECT_EQ(drain_log().find("needs a login"), std::string::npos);
  EXPECT_FALSE(cfg_venue(cfg_keyed(), cfg_dry_run())->md_logs_in());
}

TEST(OkxConfigTest, KeysTravelOnlyOverEncryptedOrLoopbackLinks) {
  VenueConfig table = cfg_keyed({{"ws_private_url", "ws://wspap.okx.com/ws/v5/private"}});
  std::string e = cfg_error_of(table, kCfgTrading);
  EXPECT_EQ(e.rfind("venue 'okx1': ws_private_url ws://wspap.okx.com/ws/v5/private", 0), 0u) << e;
  EXPECT_NE(e.find("is not encrypted"), std::string::npos) << e;
  EXPECT_EQ(cfg_error_of(table, cfg_dry_run()), "(no error)");  // no account connection

  table = cfg_keyed();
  table.rest_url = "http://www.okx.com";
  e = cfg_error_of(table, kCfgTrading);
  EXPECT_EQ(e.rfind("venue 'okx1': rest_url http://www.okx.com is not encrypted", 0), 0u) << e;

  table = cfg_keyed();
  table.ws_api_url = "ws://wspap.okx.com/ws/v5/private";
  e = cfg_error_of(table, kCfgTrading);
  EXPECT_EQ(
      e.rfind("venue 'okx1': ws_api_url ws://wspap.okx.com/ws/v5/private is not encrypted", 0), 0u)
      << e;

  // The md connection carries the keys only when it logs in for a tbt channel.
  table = cfg_keyed();
  table.ws_url = "ws://wspap.okx.com/ws/v5/public";
  table.extra["ws_private_url"] = "wss://wspap.okx.com/ws/v5/private";
  EXPECT_EQ(cfg_error_of(table, kCfgTrading), "(no error)");
  table.extra["depth_channel"] = "books-l2-tbt";
  e = cfg_error_of(table, cfg_dry_run());
  EXPECT_EQ(e.rfind("venue 'okx1': ws_url ws://wspap.okx.com/ws/v5/public is not encrypted", 0), 0u)
      << e;

  // Plain links to this host are fine.
  table = cfg_keyed({{"ws_private_url", "ws://127.0.0.1:9002/ws/v5/private"}});
  table.ws_url = "ws://127.0.0.1:9001/ws/v5/public";
  table.rest_url = "http://127.0.0.1:9000";
  EXPECT_EQ(cfg_error_of(table, kCfgTrading), "(no error)");
  table.extra["depth_channel"] = "books-l2-tbt";
  EXPECT_EQ(cfg_error_of(table, kCfgTrading), "(no error)");
}

TEST(OkxConfigTest, UrlsNoConnectionTakesAreRefusedNamingTheKey) {
  struct Case {
    const char* label;
    VenueConfig table;
    bool trading;
    std::string prefix;
    std::string url;  // the refused text, shown in the message
  };
  VenueConfig ws = cfg_table();
  ws.ws_url = "ftp://wspap.okx.com/ws/v5/public";
  VenueConfig rest = cfg_table();
  rest.rest_url = "ftp://www.okx.com";
  VenueConfig rest_ws = cfg_table();
  rest_ws.rest_url = "wss://www.okx.com";
  VenueConfig priv = cfg_keyed({{"ws_private_url", "ftp://wspap.okx.com/ws/v5/private"}});
  VenueConfig trade = cfg_keyed();
  trade.ws_api_url = "ftp://wspap.okx.com/ws/v5/private";
  const Case cases[] = {
      {"ws_url", ws, false, "venue 'okx1': ws_url: ", ws.ws_url},
      {"rest_url", rest, false,
       "venue 'okx1': rest_url must be an http or https URL, not 'ftp://www.okx.com'",
       rest.rest_url},
      {"rest_url wss", rest_ws, false,
       "venue 'okx1': rest_url must be an http or https URL, not 'wss://www.okx.com'",
       rest_ws.rest_url},
      {"ws_private_url", priv, true,
       "venue 'okx1': ws_private_url: ", "ftp://wspap.okx.com/ws/v5/private"},
      {"ws_api_url", trade, true, "venue 'okx1': ws_api_url: ", trade.ws_api_url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string e = cfg_error_of(c.table, c.trading ? kCfgTrading : cfg_dry_run());
    EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
    EXPECT_NE(e.find(c.url), std::string::npos) << e;
  }
  // The trade URL is not opened when orders go over REST.
  trade.extra["order_api"] = "rest";
  EXPECT_EQ(cfg_error_of(trade, kCfgTrading), "(no error)");
}

TEST(OkxConfigTest, BooleansReadOnlyTheirTrueSpellings) {
  struct Flag {
    const char* text;
    bool default_true;   // position_from_stream, cancel_on_order_channel_loss, emit_ack_...
    bool default_false;  // allow_offline_reference_data
  };
  const Flag flags[] = {{"", true, false},   {"true", true, true},   {"1", true, true},
                        {"yes", true, true}, {"TRUE", false, false}, {"false", false, false},
                        {"0", false, false}, {"on", false, false}};
  for (const Flag& f : flags) {
    SCOPED_TRACE(std::string("'") + f.text + "'");
    const OkxVenueConfig c = parse_okx_config(cfg_table({{"position_from_stream", f.text},
                                                         {"allow_offline_reference_data", f.text},
                                                         {"cancel_on_order_channel_loss", f.text},
                                                         {"emit_ack_from_response", f.text}}),
                                              cfg_dry_run());
    EXPECT_EQ(c.position_from_stream, f.default_true);
    EXPECT_EQ(c.cancel_on_order_channel_loss, f.default_true);
    EXPECT_EQ(c.emit_ack_from_response, f.default_true);
    EXPECT_EQ(c.allow_offline_reference_data, f.default_false);
  }
}

TEST(OkxConfigTest, KeyTableRowsInOrderWithTheirTypes) {
  struct Row {
    const char* name;
    VenueKeyType type;
  };
  const Row rows[] = {
      {"region", VenueKeyType::String},
      {"ws_private_url", VenueKeyType::String},
      {"td_mode", VenueKeyType::String},
      {"depth_channel", VenueKeyType::String},
      {"order_api", VenueKeyType::String},
      {"dead_mans_switch_s", VenueKeyType::Integer},
      {"stale_ms", VenueKeyType::Integer},
      {"dead_ms", VenueKeyType::Integer},
      {"ping_interval_ms", VenueKeyType::Integer},
      {"orders_per_second", VenueKeyType::Integer},
      {"position_from_stream", VenueKeyType::Boolean},
      {"allow_offline_reference_data", VenueKeyType::Boolean},
      {"cancel_on_order_channel_loss", VenueKeyType::Boolean},
      {"emit_ack_from_response", VenueKeyType::Boolean},
  };
  const auto keys = okx_keys();
  ASSERT_EQ(keys.size(), std::size(rows));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(keys[i].name, rows[i].name);
    EXPECT_EQ(keys[i].type, rows[i].type);
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_FALSE(keys[i].help.empty());
  }
}

TEST(OkxConfigTest, KindRowAndFactory) {
  const VenueKind& row = okx_kind();
  EXPECT_EQ(row.kind, "okx");
  EXPECT_FALSE(row.description.empty());
  EXPECT_TRUE(row.aliases.empty());
  EXPECT_EQ(row.keys.data(), okx_keys().data());
  EXPECT_EQ(row.keys.size(), 14u);
  EXPECT_EQ(row.capabilities, (std::array<uint8_t, 8>{1, 1, 1, 1, 1, 1, 0, 1}));
  EXPECT_TRUE(row.has(kCapNeedsPassphrase));  // a keyed start refuses an empty api_passphrase
  EXPECT_EQ(row.factory, &make_okx_venue);

  std::vector<VenueKind> table;
  live::register_session_venue_kinds(table);
  const VenueKind* registered = find_venue_kind(table, "okx");
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->factory, &make_okx_venue);

  // Keys go into the venue's credentials.
  const std::unique_ptr<Venue> trading = row.factory(VenueId{3}, cfg_keyed(), kCfgTrading);
  ASSERT_NE(trading, nullptr);
  EXPECT_EQ(trading->id(), VenueId{3});
  EXPECT_EQ(trading->name(), "okx1");
  EXPECT_FALSE(trading->start_refused());
  const auto& okx = static_cast<const OkxVenue&>(*trading);
  EXPECT_FALSE(okx.config().dry_run);
  EXPECT_EQ(okx.credentials().api_key(), "key");
  EXPECT_EQ(okx.credentials().api_passphrase(), "pass");
  EXPECT_TRUE(okx.credentials().complete());
  try {
    (void)row.factory(VenueId{2}, cfg_table({{"region", "EEA"}}), cfg_dry_run());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        R"(venues.okx1.region: expected "global", "eea" (or "my") or "us" (or "app") ("EEA"))");
  }
}

TEST(OkxConfigTest, ReadinessPacksAmendsOrderApiAndThePrivateStream) {
  struct Case {
    const char* label;
    bool dry_run;
    const char* key;
    const char* secret;
    const char* pass;
    bool replace;
    bool ws_orders;
    uint64_t packed;
  };
  const Case cases[] = {
      {"dry run with keys", true, "k", "s", "p", false, true, 0x00'01'01'00},
      {"trading with keys", false, "k", "s", "p", false, true, 0x01'01'01'00},
      {"trading, amends, rest orders", false, "k", "s", "p", true, false, 0x01'00'01'01},
      {"no passphrase", false, "k", "s", "", false, true, 0x00'01'01'00},
      {"no secret", false, "k", "", "p", true, true, 0x00'01'01'01},
      {"no key", false, "", "s", "p", false, false, 0x00'00'01'00},
      {"dry run, amends", true, "", "", "", true, true, 0x00'01'01'01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OkxVenueConfig config;
    config.name = "okx1";
    config.dry_run = c.dry_run;
    config.supports_replace = c.replace;
    config.ws_orders = c.ws_orders;
    const OkxVenue v(VenueId{1}, std::move(config), c.key, c.secret, c.pass);
    EXPECT_EQ(v.readiness().packed(), c.packed);
  }
  // From the table through the factory.
  VenueConfig table = cfg_keyed({{"order_api", "rest"}});
  table.supports_replace = true;
  EXPECT_EQ(cfg_venue(table, kCfgTrading)->readiness().packed(), 0x01'00'01'01u);
  EXPECT_EQ(cfg_venue(table, cfg_dry_run())->readiness().packed(), 0x00'00'01'01u);
}

}  // namespace
}  // namespace quovix::venues::okx
