// A [venues.<name>] table of kind gemini read into the venue's settings: the sandbox
// endpoints by default, the host and testnet checks, the master-key refusal, the integer
// and boolean readers with their defaults and clamps, the stale/dead refusals, the
// refusals that keep connect from failing later, and the figures the venue derives (dead
// limit, heartbeat, readiness, connection and blocking-client options); the key table.

#include "quovix/venues/gemini/gemini_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;

VenueConfig gcf_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "g";
  t.kind = "gemini";
  t.api_key = "account-k1";
  t.api_secret = "s3cret";
  t.extra = std::move(extra);
  return t;
}

VenueFactoryContext gcf_context(bool dry_run) {
  VenueFactoryContext c;
  c.orders_off = dry_run ? 1 : 0;
  return c;
}

std::string gcf_error_of(const VenueConfig& table, bool dry_run = false) {
  try {
    (void)make_gemini_config(table, gcf_context(dry_run));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

std::string gcf_production_error(const std::string& host, const std::string& key) {
  return "venues.g.testnet: true (the default) with the production host " + host + " (" + key +
         "): set testnet = false for production, or use " +
         (key == "rest_url" ? "https://api.sandbox.gemini.com" : "wss://ws.sandbox.gemini.com") +
         " for the test network";
}

std::string gcf_sandbox_error(const std::string& host, const std::string& key) {
  return "venues.g.testnet: false with the test-network host " + host + " (" + key +
         "): set testnet = true (the default) for the test network, or use " +
         (key == "rest_url" ? "https://api.gemini.com" : "wss://ws.gemini.com") + " for production";
}

TEST(GeminiConfigTest, ABareTableGetsTheSandboxAndEveryDefault) {
  VenueFactoryContext context = gcf_context(false);
  context.record_dir = "/tmp/g-capture";
  const GeminiVenueConfig c = make_gemini_config(gcf_table(), context);
  EXPECT_EQ(c.name, "g");
  EXPECT_EQ(c.ws_url, "wss://ws.sandbox.gemini.com");
  EXPECT_EQ(c.ws_api_url, "wss://ws.sandbox.gemini.com");
  EXPECT_EQ(c.rest_url, "https://api.sandbox.gemini.com");
  EXPECT_TRUE(c.testnet);
  EXPECT_FALSE(c.dry_run);
  EXPECT_EQ(c.api_key, "account-k1");
  EXPECT_EQ(c.api_secret, "s3cret");
  EXPECT_FALSE(c.insecure_tls);
  EXPECT_TRUE(c.ca_file.empty());
  EXPECT_TRUE(c.cancel_on_disconnect);
  EXPECT_FALSE(c.heartbeat);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_EQ(c.stale_ms, 2000u);
  EXPECT_EQ(c.dead_ms, 30000u);
  EXPECT_EQ(c.ping_interval_ms, 10000u);
  EXPECT_EQ(c.orders_per_second, 20u);
  EXPECT_DOUBLE_EQ(c.rate_threshold, 0.9);
  EXPECT_EQ(c.record_raw, "/tmp/g-capture");
  EXPECT_EQ(c.http_timeout_ms, 5000);
  EXPECT_EQ(c.backoff_start_ms, 250u);
  EXPECT_EQ(c.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(c.backoff_jitter, 1.0);
  EXPECT_TRUE(c.trades_account());
  // The default of 2 x 10000 + 5000 is below dead_ms.
  EXPECT_EQ(gemini_dead_ms(c), 30000u);
}

TEST(GeminiConfigTest, TheDomainsAndDefaultHostsHaveTheirDocumentedShape) {
  EXPECT_EQ(kSandboxDomain.size(), 18u);
  EXPECT_EQ(kProductionDomain.size(), 10u);
  EXPECT_EQ(std::string(kSandboxDomain), "sandbox." + std::string(kProductionDomain));
  for (const std::string_view url : {kSandboxWsUrl, kSandboxRestUrl}) {
    SCOPED_TRACE(std::string(url));
    const auto parsed = net::parse_url(url);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->tls);
    EXPECT_EQ(parsed->path, "/");  // no path
    EXPECT_TRUE(parsed->host.ends_with(kSandboxDomain));
  }
  EXPECT_EQ(net::parse_url(kSandboxWsUrl)->host, kSandboxWsHost);
  EXPECT_EQ(net::parse_url(kSandboxRestUrl)->host, kSandboxRestHost);
  EXPECT_TRUE(kProductionWsHost.ends_with(kProductionDomain));
  EXPECT_TRUE(kProductionRestHost.ends_with(kProductionDomain));
  EXPECT_FALSE(kProductionWsHost.ends_with(kSandboxDomain));
}

TEST(GeminiConfigTest, HostsMustAgreeWithTestnet) {
  struct Case {
    const char* what;
    bool testnet;
    std::string ws_url, ws_api_url, rest_url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"sandbox defaults, testnet", true, "", "", "", ""},
      // Without testnet the defaults are production's.
      {"production defaults, no testnet", false, "", "", "", ""},
      {"local ws, production rest, no testnet", false, "ws://127.0.0.1:9001", "", "", ""},
      {"local ws, sandbox rest, no testnet", false, "ws://127.0.0.1:9001", "",
       "https://api.sandbox.gemini.com", gcf_sandbox_error("api.sandbox.gemini.com", "rest_url")},
      {"sandbox order url, no testnet", false, "ws://127.0.0.1:9001", "wss://ws.sandbox.gemini.com",
       "http://127.0.0.1:9002", gcf_sandbox_error("ws.sandbox.gemini.com", "ws_api_url")},
      {"production ws, testnet", true, "wss://ws.gemini.com", "", "",
       gcf_production_error("ws.gemini.com", "ws_url")},
      {"production rest, testnet", true, "", "", "https://api.gemini.com",
       gcf_production_error("api.gemini.com", "rest_url")},
      {"production order url, testnet", true, "", "wss://ws.gemini.com:443/v1", "",
       gcf_production_error("ws.gemini.com", "ws_api_url")},
      {"production host in capitals, testnet", true, "wss://WS.Gemini.COM", "", "",
       gcf_production_error("WS.Gemini.COM", "ws_url")},
      {"sandbox host in capitals, no testnet", false, "wss://WS.SANDBOX.GEMINI.COM", "",
       "https://api.gemini.com", gcf_sandbox_error("WS.SANDBOX.GEMINI.COM", "ws_url")},
      // Each URL is parsed and its host checked before the next one is looked at.
      {"production ws before production order url", true, "wss://ws.gemini.com",
       "wss://api.gemini.com/ws", "", gcf_production_error("ws.gemini.com", "ws_url")},
      {"sandbox ws before sandbox order url", false, "wss://ws.sandbox.gemini.com",
       "wss://api.sandbox.gemini.com/ws", "http://127.0.0.1:9002",
       gcf_sandbox_error("ws.sandbox.gemini.com", "ws_url")},
      {"production ws before a bad order url", true, "wss://ws.gemini.com", "wss://", "",
       gcf_production_error("ws.gemini.com", "ws_url")},
      {"bad ws before a production rest url", true, "wss://", "", "https://api.gemini.com",
       "venues.g: bad URL wss://"},
      {"production everywhere, no testnet", false, "wss://ws.gemini.com", "",
       "https://api.gemini.com", ""},
      {"loopback, testnet", true, "ws://127.0.0.1:9001", "", "http://127.0.0.1:9002", ""},
      {"loopback, no testnet", false, "ws://127.0.0.1:9001", "", "http://127.0.0.1:9002", ""},
      {"loopback ws only, testnet", true, "ws://127.0.0.1:9001", "", "", ""},
      {"other host, no testnet", false, "wss://sim.example.org", "", "https://sim.example.org", ""},
      // Only the sandbox's own hosts are the test network.
      {"other host, testnet", true, "wss://sim.example.org", "", "",
       "venues.g.testnet: true (the default) with the host sim.example.org (ws_url), which is not "
       "on Gemini's test network: set testnet = false for production, or use "
       "wss://ws.sandbox.gemini.com for the test network"},
      {"a name under the sandbox's domain, testnet", true, "", "", "https://x.sandbox.gemini.com",
       "venues.g.testnet: true (the default) with the host x.sandbox.gemini.com (rest_url), which "
       "is not on Gemini's test network: set testnet = false for production, or use "
       "https://api.sandbox.gemini.com for the test network"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VenueConfig table = gcf_table();
    table.testnet = k.testnet;
    table.ws_url = k.ws_url;
    table.ws_api_url = k.ws_api_url;
    table.rest_url = k.rest_url;
    EXPECT_EQ(gcf_error_of(table), k.error);
    if (k.error.empty()) {
      const GeminiVenueConfig c = make_gemini_config(table, gcf_context(false));
      EXPECT_EQ(c.testnet, k.testnet);
      const std::string_view ws = k.testnet ? kSandboxWsUrl : kProductionWsUrl;
      const std::string_view rest = k.testnet ? kSandboxRestUrl : kProductionRestUrl;
      EXPECT_EQ(c.ws_url, k.ws_url.empty() ? std::string(ws) : k.ws_url);
      EXPECT_EQ(c.ws_api_url, k.ws_api_url.empty() ? c.ws_url : k.ws_api_url);
      EXPECT_EQ(c.rest_url, k.rest_url.empty() ? std::string(rest) : k.rest_url);
    }
  }
}

TEST(GeminiConfigTest, MasterKeysAreRefusedOutsideADryRun) {
  struct Case {
    const char* key;
    bool dry_run;
    bool refused;
  };
  const Case cases[] = {
      {"master-abc", false, true}, {"master-abc", true, false}, {"master-", false, true},
      {"master", false, false},    {"masterabc", false, false}, {"account-master-x", false, false},
      {"", false, false},
  };
  const std::string message =
      "venues.g.api_key: a master key; the WebSocket API accepts account-scoped keys only";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + (k.dry_run ? " (dry run)" : ""));
    VenueConfig table = gcf_table();
    table.api_key = k.key;
    EXPECT_EQ(gcf_error_of(table, k.dry_run), k.refused ? message : "");
  }
}

TEST(GeminiConfigTest, RefusalsComeInTheFactorysOrder) {
  struct Case {
    const char* what;
    ConfigTextMap keys;
    const char* api_key;
    std::string ws_url;
    std::string error;
  };
  const std::string stale_error =
      "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 30000)";
  const std::string master_error =
      "venues.g.api_key: a master key; the WebSocket API accepts account-scoped keys only";
  const Case cases[] = {
      {"stale before master key", {{"stale_ms", "0"}}, "master-abc", "wss://", stale_error},
      {"master key before URLs", {}, "master-abc", "wss://", master_error},
      {"master key before hosts", {}, "master-abc", "wss://ws.gemini.com", master_error},
      {"bad URL before clear text", {}, "account-k1", "ws", "venues.g: bad URL ws"},
      {"host before clear text",
       {},
       "account-k1",
       "ws://ws.gemini.com",
       gcf_production_error("ws.gemini.com", "ws_url")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VenueConfig table = gcf_table(k.keys);
    table.api_key = k.api_key;
    table.ws_url = k.ws_url;
    EXPECT_EQ(gcf_error_of(table), k.error);
  }
}

TEST(GeminiConfigTest, IntegerKeysTakeDefaultsClampsAndRaises) {
  struct Case {
    ConfigTextMap keys;
    uint32_t stale, dead, ping, orders, effective_dead;
    const char* warning;  // "" when none
  };
  const Case cases[] = {
      {{}, 2000, 30000, 10000, 20, 30000, ""},
      {{{"ping_interval_ms", "500"}},
       2000,
       30000,
       1000,
       20,
       30000,
       "venue 'g': ping_interval_ms 500 -> 1000"},
      {{{"ping_interval_ms", "120000"}},
       2000,
       30000,
       60000,
       20,
       125000,
       "venue 'g': ping_interval_ms 120000 -> 60000"},
      {{{"ping_interval_ms", "1000"}}, 2000, 30000, 1000, 20, 30000, ""},
      {{{"ping_interval_ms", "60000"}}, 2000, 30000, 60000, 20, 125000, ""},
      {{{"ping_interval_ms", "-1"}},
       2000,
       30000,
       1000,
       20,
       30000,
       "venue 'g': ping_interval_ms -1 -> 1000"},
      {{{"dead_ms", "1000"}, {"stale_ms", "500"}}, 500, 1000, 10000, 20, 25000, ""},
      {{{"dead_ms", "1000"}, {"stale_ms", "500"}, {"ping_interval_ms", "1000"}},
       500,
       1000,
       1000,
       20,
       7000,
       ""},
      {{{"dead_ms", "90000"}}, 2000, 90000, 10000, 20, 90000, ""},
      {{{"stale_ms", "abc"}}, 2000, 30000, 10000, 20, 30000, ""},
      {{{"stale_ms", ""}}, 2000, 30000, 10000, 20, 30000, ""},
      {{{"stale_ms", "+100"}}, 2000, 30000, 10000, 20, 30000, ""},
      {{{"dead_ms", "12x"}}, 2000, 30000, 10000, 20, 30000, ""},
      {{{"dead_ms", "99999999999999999999"}}, 2000, 30000, 10000, 20, 30000, ""},
      {{{"orders_per_second", "-5"}},
       2000,
       30000,
       10000,
       0,
       30000,
       "venue 'g': orders_per_second -5 -> 0"},
      {{{"orders_per_second", "0"}}, 2000, 30000, 10000, 0, 30000, ""},
      {{{"orders_per_second", "abc"}}, 2000, 30000, 10000, 20, 30000, ""},
      {{{"orders_per_second", "99999999999"}},
       2000,
       30000,
       10000,
       4294967295u,
       30000,
       "venue 'g': orders_per_second 99999999999 -> 4294967295"},
  };
  for (const Case& k : cases) {
    std::string label;
    for (const auto& [key, value] : k.keys) label += key + "=" + value + " ";
    SCOPED_TRACE(label);
    (void)drain_log();
    const GeminiVenueConfig c = make_gemini_config(gcf_table(k.keys), gcf_context(false));
    EXPECT_EQ(c.stale_ms, k.stale);
    EXPECT_EQ(c.dead_ms, k.dead);
    EXPECT_EQ(c.ping_interval_ms, k.ping);
    EXPECT_EQ(c.orders_per_second, k.orders);
    EXPECT_EQ(gemini_dead_ms(c), k.effective_dead);
    const std::string log = drain_log();
    if (*k.warning != '\0') {
      EXPECT_NE(log.find(k.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("venue 'g'"), std::string::npos) << log;
    }
  }
}

TEST(GeminiConfigTest, StaleAndDeadOutOfOrderAreRefused) {
  struct Case {
    ConfigTextMap keys;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"stale_ms", "0"}},
       "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 30000)"},
      {{{"stale_ms", "-7"}},
       "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 30000)"},
      {{{"stale_ms", "30001"}},
       "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 30001, dead_ms = 30000)"},
      // Checked against dead_ms as written, not the raised limit the connections use.
      {{{"stale_ms", "1500"}, {"dead_ms", "1000"}},
       "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 1500, dead_ms = 1000)"},
      {{{"dead_ms", "-3"}},
       "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 2000, dead_ms = 0)"},
      // A value that does not fit the connection's 32 bits is refused, not cut.
      {{{"stale_ms", "5000000000"}, {"dead_ms", "6000000000"}},
       "venue 'g': stale_ms 5000000000 is above 4294967295"},
      {{{"dead_ms", "4294967296"}}, "venue 'g': dead_ms 4294967296 is above 4294967295"},
      {{{"stale_ms", "30000"}}, ""},
      {{{"stale_ms", "1"}, {"dead_ms", "1"}}, ""},
      {{{"dead_ms", "4294967295"}}, ""},
  };
  for (const Case& k : cases) {
    std::string label;
    for (const auto& [key, value] : k.keys) label += key + "=" + value + " ";
    SCOPED_TRACE(label);
    EXPECT_EQ(gcf_error_of(gcf_table(k.keys)), k.error);
  }
}

TEST(GeminiConfigTest, BooleanKeysReadTheirOwnDefaults) {
  enum Flag { CancelOnDisconnect, Heartbeat, CancelOnLoss, Offline };
  struct Case {
    Flag flag;
    const char* key;
    const char* value;  // null: absent
    bool expected;
  };
  const Case cases[] = {
      {CancelOnDisconnect, "cancel_on_disconnect", nullptr, true},
      {CancelOnDisconnect, "cancel_on_disconnect", "", true},
      {CancelOnDisconnect, "cancel_on_disconnect", "false", false},
      {CancelOnDisconnect, "cancel_on_disconnect", "0", false},
      {CancelOnDisconnect, "cancel_on_disconnect", "yes", true},
      {CancelOnDisconnect, "cancel_on_disconnect", "TRUE", false},
      {Heartbeat, "heartbeat", nullptr, false},
      {Heartbeat, "heartbeat", "", false},
      {Heartbeat, "heartbeat", "yes", true},
      {Heartbeat, "heartbeat", "1", true},
      {Heartbeat, "heartbeat", "true", true},
      {Heartbeat, "heartbeat", "on", false},
      {CancelOnLoss, "cancel_on_order_channel_loss", nullptr, true},
      {CancelOnLoss, "cancel_on_order_channel_loss", "no", false},
      {CancelOnLoss, "cancel_on_order_channel_loss", "1", true},
      {Offline, "allow_offline_reference_data", nullptr, false},
      {Offline, "allow_offline_reference_data", "true", true},
      {Offline, "allow_offline_reference_data", "Yes", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + (k.value ? k.value : "(absent)"));
    ConfigTextMap keys;
    if (k.value != nullptr) keys[k.key] = k.value;
    const GeminiVenueConfig c = make_gemini_config(gcf_table(keys), gcf_context(false));
    const bool got[] = {c.cancel_on_disconnect, c.heartbeat, c.cancel_on_order_channel_loss,
                        c.allow_offline_reference_data};
    const bool defaults[] = {true, false, true, false};
    for (int f = 0; f < 4; ++f) {
      EXPECT_EQ(got[f], f == k.flag ? k.expected : defaults[f]) << "flag " << f;
    }
  }
}

TEST(GeminiConfigTest, HeartbeatAndReadinessFollowKeysAndTheDryRun) {
  struct Case {
    const char* what;
    const char* heartbeat;  // null: absent
    bool dry_run;
    const char* key;
    const char* secret;
    int64_t timeout_ms, interval_ns;
    uint8_t usable;
  };
  const Case cases[] = {
      {"heartbeat yes", "yes", false, "account-k1", "s", 30000, 15'000'000'000, 1},
      {"heartbeat yes, dry run", "yes", true, "account-k1", "s", 0, 0, 0},
      {"heartbeat absent", nullptr, false, "account-k1", "s", 0, 0, 1},
      {"heartbeat no", "no", false, "account-k1", "s", 0, 0, 1},
      {"dry run with keys", nullptr, true, "account-k1", "s", 0, 0, 0},
      {"no secret", nullptr, false, "account-k1", "", 0, 0, 0},
      {"no key", nullptr, false, "", "s", 0, 0, 0},
      // Heartbeat follows the key setting and the run, not whether the keys are present.
      {"heartbeat without keys", "true", false, "", "", 30000, 15'000'000'000, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ConfigTextMap keys;
    if (k.heartbeat != nullptr) keys["heartbeat"] = k.heartbeat;
    VenueConfig table = gcf_table(keys);
    table.api_key = k.key;
    table.api_secret = k.secret;
    const GeminiVenueConfig c = make_gemini_config(table, gcf_context(k.dry_run));
    const GeminiHeartbeat hb = gemini_heartbeat(c);
    EXPECT_EQ(hb.timeout_ms, k.timeout_ms);
    EXPECT_EQ(hb.interval_ns, k.interval_ns);
    // Bytes 0, 1, 1, then whether the venue may trade; nothing above the fourth byte.
    const uint64_t word = gemini_readiness(c).packed();
    EXPECT_EQ(word, 0x00010100u | uint64_t{k.usable} << 24);
  }
}

TEST(GeminiConfigTest, URLsTheVenueCouldNotOpenAreRefused) {
  struct Case {
    const char* key;  // the table's field
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ws_url", "wss://", "venues.g: bad URL wss://"},
      {"ws_url", "ws.sandbox.gemini.com", "venues.g: bad URL ws.sandbox.gemini.com"},
      {"ws_api_url", "wss://127.0.0.1:99999", "venues.g: bad URL wss://127.0.0.1:99999"},
      {"rest_url", "https://:443", "venues.g: bad URL https://:443"},
      {"ws_url", "https://127.0.0.1:9001",
       "venue 'g': ws_url: Connection: url scheme must be ws or wss: https://127.0.0.1:9001"},
      {"ws_api_url", "http://127.0.0.1:9001",
       "venue 'g': ws_api_url: Connection: url scheme must be ws or wss: http://127.0.0.1:9001"},
      {"rest_url", "wss://127.0.0.1:9002",
       "venue 'g': rest_url must be an http or https URL, not 'wss://127.0.0.1:9002'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + " " + k.url);
    VenueConfig table = gcf_table();
    std::string VenueConfig::*field = std::string(k.key) == "ws_url" ? &VenueConfig::ws_url
                                      : std::string(k.key) == "ws_api_url"
                                          ? &VenueConfig::ws_api_url
                                          : &VenueConfig::rest_url;
    table.*field = k.url;
    EXPECT_EQ(gcf_error_of(table), k.error);
    // The same in a dry run: the market-data link and REST are opened there too.
    EXPECT_EQ(gcf_error_of(table, true), k.error);
  }
}

TEST(GeminiConfigTest, ClearTextToARemoteHostIsRefusedWithKeys) {
  const std::string tail =
      " is not encrypted: with API keys, use https or wss (plain http and ws only to a "
      "loopback host)";
  struct Case {
    const char* what;
    std::string ws_url, ws_api_url, rest_url;
    bool keys, dry_run;
    std::string error;
  };
  const Case cases[] = {
      {"remote ws", "ws://10.0.0.5:8000", "", "https://10.0.0.5", true, false,
       "venue 'g': ws_url ws://10.0.0.5:8000" + tail},
      {"remote order ws", "wss://10.0.0.5", "ws://10.0.0.6:8000", "https://10.0.0.5", true, false,
       "venue 'g': ws_api_url ws://10.0.0.6:8000" + tail},
      {"remote http", "wss://10.0.0.5", "", "http://10.0.0.5:8080", true, false,
       "venue 'g': rest_url http://10.0.0.5:8080" + tail},
      {"loopback", "ws://127.0.0.1:9001", "ws://localhost:9003", "http://127.0.0.1:9002", true,
       false, ""},
      {"remote ws, dry run", "ws://10.0.0.5:8000", "", "http://10.0.0.5", true, true, ""},
      {"remote ws, no keys", "ws://10.0.0.5:8000", "", "http://10.0.0.5", false, false, ""},
      {"remote tls", "wss://10.0.0.5", "", "https://10.0.0.5", true, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VenueConfig table = gcf_table();
    if (!k.keys) table.api_key = table.api_secret = "";
    table.ws_url = k.ws_url;
    table.ws_api_url = k.ws_api_url;
    table.rest_url = k.rest_url;
    EXPECT_EQ(gcf_error_of(table, k.dry_run), k.error);
  }
}

TEST(GeminiConfigTest, ConnectionAndBlockingOptionsCarryTheSettings) {
  VenueConfig table =
      gcf_table({{"stale_ms", "700"}, {"dead_ms", "1000"}, {"ping_interval_ms", "4000"}});
  table.ws_url = "ws://127.0.0.1:9001";
  table.ws_api_url = "ws://127.0.0.1:9003/v1";
  table.rest_url = "http://127.0.0.1:9002";
  table.ca_file = "/etc/ssl/extra.pem";
  table.insecure_tls = true;
  table.source_ip = "127.0.0.1";
  table.source_interface = "lo";
  const GeminiVenueConfig c = make_gemini_config(table, gcf_context(false));
  EXPECT_EQ(c.source_ip, "127.0.0.1");
  EXPECT_EQ(c.source_interface, "lo");
  EXPECT_EQ(c.ca_file, "/etc/ssl/extra.pem");
  EXPECT_TRUE(c.insecure_tls);

  const net::ConnectionOptions o = gemini_connection_options(c, c.ws_api_url);
  EXPECT_EQ(o.url, "ws://127.0.0.1:9003/v1");
  EXPECT_EQ(o.ca_file, "/etc/ssl/extra.pem");
  EXPECT_TRUE(o.insecure_tls);
  EXPECT_EQ(o.source.source_ip, "127.0.0.1");
  EXPECT_EQ(o.source.source_interface, "lo");
  EXPECT_EQ(o.stale_ms, 700u);
  EXPECT_EQ(o.dead_ms, 13000u);  // 2 x 4000 + 5000 beats 1000
  EXPECT_EQ(o.backoff_start_ms, 250u);
  EXPECT_EQ(o.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(o.backoff_jitter, 1.0);
  EXPECT_EQ(o.ping_interval_ms, 0u);  // the venue's own ping, not WebSocket pings
  EXPECT_EQ(o.rotate_after_ms, 0u);
  EXPECT_EQ(o.connect_timeout_ms, 10000u);
  EXPECT_EQ(o.recv_buffer_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(o.send_buffer_bytes, 1024u * 1024);
  EXPECT_FALSE(o.defer_live);
  EXPECT_TRUE(o.extra_headers.empty());
  EXPECT_NO_THROW((void)o.validate());

  const BlockingHttpOptions b = gemini_blocking_options(c);
  EXPECT_EQ(b.ca_file, "/etc/ssl/extra.pem");
  EXPECT_TRUE(b.insecure_tls);
  EXPECT_EQ(b.timeout_ms, 5000);
  EXPECT_EQ(b.slack_ms, 5000u);
  EXPECT_EQ(b.max_response_bytes, 16777216u);
  EXPECT_EQ(b.source.source_ip, "127.0.0.1");
  EXPECT_EQ(b.source.source_interface, "lo");
}

TEST(GeminiConfigTest, TheKeyTableListsTheEightKeysInOrder) {
  struct Row {
    const char* name;
    VenueKeyType type;
    const char* help;
  };
  const Row expected[] = {
      {"cancel_on_disconnect", VenueKeyType::Boolean,
       "cancelOnDisconnect=true on the order connection: the venue cancels the orders placed on "
       "it when it closes (default true)"},
      {"heartbeat", VenueKeyType::Boolean,
       "the API key has \"Requires Heartbeat\": POST /v1/heartbeat every 15 s; the venue "
       "cancels the key's orders after 30 s without one (default false)"},
      {"stale_ms", VenueKeyType::Integer,
       "no traffic for this long marks the feed stale and pulls the venue's quotes, ms "
       "(default 2000)"},
      {"dead_ms", VenueKeyType::Integer,
       "no traffic for this long forces a reconnect, ms; raised to at least twice "
       "ping_interval_ms plus 5000"},
      {"ping_interval_ms", VenueKeyType::Integer,
       "`ping` interval on both connections, ms, 1000 to 60000 (default 10000; the venue "
       "sends no heartbeats)"},
      {"orders_per_second", VenueKeyType::Integer,
       "client-side cap on new orders, per second (default 20)"},
      {"allow_offline_reference_data", VenueKeyType::Boolean,
       "start without REST reference data, using the configured tick and lot (default false)"},
      {"cancel_on_order_channel_loss", VenueKeyType::Boolean,
       "cancel this key's orders over REST (order/cancel/session) when the order connection "
       "drops (default true)"},
  };
  const auto keys = gemini_keys();
  ASSERT_EQ(keys.size(), std::size(expected));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(keys[i].name, expected[i].name);
    EXPECT_EQ(static_cast<int>(keys[i].type), static_cast<int>(expected[i].type));
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_EQ(keys[i].help, expected[i].help);
  }
  // Integer keys are type 1 and booleans type 3 in the registry's codes.
  EXPECT_EQ(static_cast<int>(VenueKeyType::Integer), 1);
  EXPECT_EQ(static_cast<int>(VenueKeyType::Boolean), 3);
  const std::array<uint8_t, 8> caps = {1, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(kCapabilities, caps);
  EXPECT_EQ(kDescription, "Gemini perpetuals and spot (sandbox)");
}

}  // namespace
}  // namespace quovix::venues::gemini
