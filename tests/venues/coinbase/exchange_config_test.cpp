// A [venues.<name>] table of kind coinbase_exchange read into the venue's settings: the
// defaults, the text, integer and boolean readers with their clamps, the refusals with
// their exact texts (and their absence in a dry run), the host against testnet, the URL
// checks that keep connect from failing later, readiness; the key table.

#include "quovix/venues/coinbase/exchange_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/config/config.hpp"
#include "support/log_capture.hpp"
#include "venues/coinbase/exchange_signing.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

// Bytes 0..31 in base64 (checked with /usr/bin/python3 base64.b64decode).
constexpr std::string_view kXcSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kXcPassphraseError =
    "venues.cbx.api_passphrase: required with api_key (the passphrase set when the API key was "
    "created, written as \"${VARIABLE}\")";
constexpr std::string_view kXcSecretError =
    "venues.cbx.api_secret: not base64 (the secret is shown once, when the key is created)";

// A table as the tests run it: testnet (the default) against a simulator on loopback.
VenueConfig xc_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "cbx";
  t.kind = "coinbase_exchange";
  t.ws_url = "ws://127.0.0.1:9001/md";
  t.rest_url = "http://127.0.0.1:9002";
  t.api_key = "key1";
  t.api_secret = std::string(kXcSecret);
  t.api_passphrase = "pass1";
  t.extra = std::move(extra);
  return t;
}

VenueFactoryContext xc_context(bool dry_run) {
  VenueFactoryContext c;
  c.orders_off = dry_run ? 1 : 0;
  c.record_dir = "/tmp/wire";
  return c;
}

std::string xc_error_of(const VenueConfig& table, bool dry_run = false) {
  try {
    (void)make_exchange_config(table, xc_context(dry_run));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(ExchangeConfigTest, KeyTableNamesTheTenKeysInOrder) {
  const struct {
    std::string_view name;
    VenueKeyType type;
    std::string_view help;
  } want[] = {
      {"ws_private_url", VenueKeyType::String,
       "WebSocket URL of the user channel (order events); empty = ws_url"},
      {"depth_channel", VenueKeyType::String,
       "order book channel: level2_batch (default; batched every 50 ms, no signature) | level2 "
       "(signed: needs the keys)"},
      {"stp", VenueKeyType::String,
       "self-trade prevention of every order: dc (default) | co | cn | cb"},
      {"stale_ms", VenueKeyType::Integer,
       "no traffic for this long marks the feed stale and pulls the venue's quotes, ms "
       "(default 2000)"},
      {"dead_ms", VenueKeyType::Integer,
       "no traffic for this long forces a reconnect, ms (default 10000; heartbeats come every "
       "second)"},
      {"orders_per_second", VenueKeyType::Integer,
       "client-side cap on new orders, per second (default 8; the venue allows 15 private "
       "REST requests a second)"},
      {"cancel_all_rounds", VenueKeyType::Integer,
       "kill-switch DELETE /orders per product, repeated until one cancels nothing, at most "
       "this often, 1 to 10 (default 3)"},
      {"allow_offline_reference_data", VenueKeyType::Boolean,
       "start without REST reference data, using the configured tick and lot (default false)"},
      {"cancel_on_order_channel_loss", VenueKeyType::Boolean,
       "cancel all orders over REST when the user channel drops (default true)"},
      {"emit_ack_from_response", VenueKeyType::Boolean,
       "acknowledge new orders from the POST /orders reply as well as the user channel "
       "(default true)"},
  };
  const auto keys = exchange_keys();
  ASSERT_EQ(keys.size(), std::size(want));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(keys[i].name, want[i].name);
    EXPECT_EQ(keys[i].type, want[i].type);
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_EQ(keys[i].help, want[i].help);
  }
}

TEST(ExchangeConfigTest, DefaultsAndCopiedSettings) {
  VenueConfig table = xc_table();
  table.ca_file = "";
  table.insecure_tls = true;
  table.source_ip = "127.0.0.1";
  const CoinbaseVenueConfig c = make_exchange_config(table, xc_context(false));
  EXPECT_EQ(c.name, "cbx");
  EXPECT_EQ(c.ws_url, "ws://127.0.0.1:9001/md");
  EXPECT_EQ(c.ws_private_url, c.ws_url);
  EXPECT_EQ(c.rest_url, "http://127.0.0.1:9002");
  EXPECT_EQ(c.api_key, "key1");
  EXPECT_EQ(c.api_secret, kXcSecret);
  EXPECT_EQ(c.api_passphrase, "pass1");
  EXPECT_TRUE(c.testnet);
  EXPECT_TRUE(c.insecure_tls);
  EXPECT_EQ(c.source_ip, "127.0.0.1");
  EXPECT_EQ(c.record_dir, "/tmp/wire");
  EXPECT_FALSE(c.dry_run);
  EXPECT_EQ(c.depth_channel, kExchangeDepthLevel2Batch);
  EXPECT_EQ(c.stp, 0);
  EXPECT_EQ(c.stale_ms, 2000u);
  EXPECT_EQ(c.dead_ms, 10000u);
  EXPECT_EQ(c.orders_per_second, 8u);
  EXPECT_EQ(c.cancel_all_rounds, 3);
  EXPECT_TRUE(c.emit_ack_from_response);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_DOUBLE_EQ(c.rate_share, 0.9);
  EXPECT_EQ(c.rest_timeout_ms, 5000u);
  EXPECT_EQ(c.backoff_start_ms, 250u);
  EXPECT_EQ(c.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(c.backoff_jitter, 1.0);

  const net::ConnectionOptions o = exchange_connection_options(c, c.ws_private_url);
  EXPECT_EQ(o.url, c.ws_private_url);
  EXPECT_EQ(o.stale_ms, 2000u);
  EXPECT_EQ(o.dead_ms, 10000u);
  EXPECT_EQ(o.ping_interval_ms, 0u);
  EXPECT_TRUE(o.insecure_tls);
}

TEST(ExchangeConfigTest, KindKeysAreReadWithTheirDefaultsAndClamps) {
  const struct {
    const char* key;
    const char* value;
    int want;
    const char* log;  // the clamp's warning, or null
  } cases[] = {
      {"cancel_all_rounds", "0", 1, "venue 'cbx': cancel_all_rounds 0 -> 1"},
      {"cancel_all_rounds", "50", 10, "venue 'cbx': cancel_all_rounds 50 -> 10"},
      {"cancel_all_rounds", "-3", 1, "venue 'cbx': cancel_all_rounds -3 -> 1"},
      {"cancel_all_rounds", "7", 7, nullptr},
      {"cancel_all_rounds", "x", 3, nullptr},
      {"orders_per_second", "-5", 0, "venue 'cbx': orders_per_second -5 -> 0"},
      {"orders_per_second", "0", 0, nullptr},
      {"orders_per_second", "20", 20, nullptr},
      {"stale_ms", "1500", 1500, nullptr},
      {"dead_ms", "7000", 7000, nullptr},
  };
  (void)drain_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const CoinbaseVenueConfig cfg =
        make_exchange_config(xc_table({{c.key, c.value}}), xc_context(false));
    const std::string key = c.key;
    const int64_t got = key == "cancel_all_rounds"   ? cfg.cancel_all_rounds
                        : key == "orders_per_second" ? cfg.orders_per_second
                        : key == "stale_ms"          ? cfg.stale_ms
                                                     : cfg.dead_ms;
    EXPECT_EQ(got, c.want);
    const std::string log = drain_log();
    if (c.log != nullptr) {
      EXPECT_EQ(count_of(log, c.log), 1u) << log;
    } else {
      EXPECT_EQ(log.find("->"), std::string::npos) << log;
    }
  }
}

TEST(ExchangeConfigTest, BooleansAndTextKeys) {
  const struct {
    ConfigTextMap extra;
    bool ack, cancel_on_loss, offline;
    uint8_t depth, stp;
    const char* private_url;
  } cases[] = {
      {{}, true, true, false, 0, 0, "ws://127.0.0.1:9001/md"},
      {{{"emit_ack_from_response", "no"},
        {"cancel_on_order_channel_loss", "0"},
        {"allow_offline_reference_data", "yes"}},
       false, false, true, 0, 0, "ws://127.0.0.1:9001/md"},
      {{{"emit_ack_from_response", ""}, {"allow_offline_reference_data", "TRUE"}},
       true, true, false, 0, 0, "ws://127.0.0.1:9001/md"},
      {{{"depth_channel", "level2"}, {"stp", "co"}}, true, true, false, 1, 1,
       "ws://127.0.0.1:9001/md"},
      {{{"depth_channel", "level2_batch"}, {"stp", "cn"}}, true, true, false, 0, 2,
       "ws://127.0.0.1:9001/md"},
      {{{"depth_channel", ""}, {"stp", "cb"}, {"ws_private_url", "ws://127.0.0.1:9003/u"}},
       true, true, false, 0, 3, "ws://127.0.0.1:9003/u"},
      {{{"stp", "dc"}, {"ws_private_url", ""}}, true, true, false, 0, 0,
       "ws://127.0.0.1:9001/md"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    const CoinbaseVenueConfig cfg = make_exchange_config(xc_table(c.extra), xc_context(false));
    EXPECT_EQ(cfg.emit_ack_from_response, c.ack);
    EXPECT_EQ(cfg.cancel_on_order_channel_loss, c.cancel_on_loss);
    EXPECT_EQ(cfg.allow_offline_reference_data, c.offline);
    EXPECT_EQ(cfg.depth_channel, c.depth);
    EXPECT_EQ(cfg.stp, c.stp);
    EXPECT_EQ(cfg.ws_private_url, c.private_url);
  }
}

// What the factory refuses, with the exact text; each case changes one thing of a table
// that builds.
TEST(ExchangeConfigTest, RefusalsNameTheKeyAndTheValue) {
  struct Case {
    const char* label;
    void (*edit)(VenueConfig&);
    std::string_view message;
  };
  const Case cases[] = {
      {"supports_replace", [](VenueConfig& t) { t.supports_replace = true; },
       "venues.cbx.supports_replace: the Coinbase Exchange has no replace for REST orders; set "
       "it to false (cancel and new)"},
      {"depth in capitals", [](VenueConfig& t) { t.extra["depth_channel"] = "LEVEL2"; },
       R"(venues.cbx.depth_channel: expected "level2_batch" or "level2" ("LEVEL2"))"},
      {"depth unknown", [](VenueConfig& t) { t.extra["depth_channel"] = "level3"; },
       R"(venues.cbx.depth_channel: expected "level2_batch" or "level2" ("level3"))"},
      {"stp in capitals", [](VenueConfig& t) { t.extra["stp"] = "CO"; },
       R"(venues.cbx.stp: expected "dc", "co", "cn" or "cb" ("CO"))"},
      {"stale negative", [](VenueConfig& t) { t.extra["stale_ms"] = "-1"; },
       "venue 'cbx': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 10000)"},
      {"stale above dead", [](VenueConfig& t) { t.extra["stale_ms"] = "20000"; },
       "venue 'cbx': require 0 < stale_ms <= dead_ms (stale_ms = 20000, dead_ms = 10000)"},
      {"passphrase missing", [](VenueConfig& t) { t.api_passphrase.clear(); }, kXcPassphraseError},
      // The passphrase is asked for before the secret is looked at.
      {"passphrase before secret",
       [](VenueConfig& t) {
         t.api_passphrase.clear();
         t.api_secret = "!";
       },
       kXcPassphraseError},
      {"secret of 43 characters",
       [](VenueConfig& t) { t.api_secret = std::string(kXcSecret.substr(0, 43)); }, kXcSecretError},
      {"secret with a dash",
       [](VenueConfig& t) { t.api_secret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8="; },
       kXcSecretError},
      {"secret with a line break",
       [](VenueConfig& t) { t.api_secret = std::string(kXcSecret) + "\n"; }, kXcSecretError},
      {"level2 without a secret",
       [](VenueConfig& t) {
         t.api_secret.clear();
         t.extra["depth_channel"] = "level2";
       },
       R"(venues.cbx.depth_channel: level2 needs api_key, api_secret, api_passphrase ("level2"))"},
      {"level2 without keys",
       [](VenueConfig& t) {
         t.api_key.clear();
         t.extra["depth_channel"] = "level2";
       },
       R"(venues.cbx.depth_channel: level2 needs api_key, api_secret, api_passphrase ("level2"))"},
      {"sandbox without testnet",
       [](VenueConfig& t) {
         t.testnet = false;
         t.rest_url = "https://api-public.sandbox.exchange.coinbase.com";
       },
       "venues.cbx.testnet: false with the test-network host "
       "api-public.sandbox.exchange.coinbase.com (rest_url): set testnet = true (the default) for "
       "the test network, or use https://api.exchange.coinbase.com for production"},
      {"production rest host with testnet",
       [](VenueConfig& t) { t.rest_url = "https://api.exchange.coinbase.com"; },
       "venues.cbx.testnet: true (the default) with the production host "
       "api.exchange.coinbase.com (rest_url): set testnet = false for production, or use "
       "https://api-public.sandbox.exchange.coinbase.com for the test network"},
      // ws_url is looked at first.
      {"production ws host with testnet",
       [](VenueConfig& t) {
         t.ws_url = "wss://ws-feed.exchange.coinbase.com";
         t.rest_url = "https://api.exchange.coinbase.com";
       },
       "venues.cbx.testnet: true (the default) with the production host "
       "ws-feed.exchange.coinbase.com (ws_url): set testnet = false for production, or use "
       "wss://ws-feed-public.sandbox.exchange.coinbase.com for the test network"},
      // Host names are case-insensitive and may end in the root's dot.
      {"production host in capitals with a dot",
       [](VenueConfig& t) { t.rest_url = "https://API.Exchange.Coinbase.COM./"; },
       "venues.cbx.testnet: true (the default) with the production host "
       "API.Exchange.Coinbase.COM (rest_url): set testnet = false for production, or use "
       "https://api-public.sandbox.exchange.coinbase.com for the test network"},
      {"passphrase with a line break",
       [](VenueConfig& t) { t.api_passphrase = "p\r\nX-Injected: 1"; },
       "venues.cbx.api_passphrase: holds a quote, a backslash or a control character"},
      {"key with a quote", [](VenueConfig& t) { t.api_key = "k\"1"; },
       "venues.cbx.api_key: holds a quote, a backslash or a control character"},
      {"rest over ftp", [](VenueConfig& t) { t.rest_url = "ftp://127.0.0.1/"; },
       "venue 'cbx': rest_url must be an http or https URL, not 'ftp://127.0.0.1/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VenueConfig table = xc_table();
    c.edit(table);
    EXPECT_EQ(xc_error_of(table), c.message);
  }
}

// With keys, a clear-text URL must point at a loopback host; without keys it may not matter.
TEST(ExchangeConfigTest, KeysNeedEncryptedLinksToRemoteHosts) {
  const struct {
    const char* label;
    const char* key;
    const char* url;
    bool keys;
    bool refused;
  } cases[] = {
      {"md to a remote host", "ws_url", "ws://10.1.2.3:9001/md", true, true},
      {"user to a remote host", "ws_private_url", "ws://10.1.2.3:9001/u", true, true},
      {"rest to a remote host", "rest_url", "http://10.1.2.3:9002", true, true},
      {"rest without keys", "rest_url", "http://10.1.2.3:9002", false, false},
      {"localhost", "rest_url", "http://localhost:9002", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VenueConfig table = xc_table();
    const std::string key = c.key;
    if (key == "ws_url") table.ws_url = c.url;
    if (key == "ws_private_url") table.extra["ws_private_url"] = c.url;
    if (key == "rest_url") table.rest_url = c.url;
    if (!c.keys) {
      table.api_key.clear();
      table.api_secret.clear();
    }
    const std::string error = xc_error_of(table);
    if (c.refused) {
      EXPECT_EQ(error.rfind("venue 'cbx': " + key + " " + c.url + " is not encrypted", 0), 0u)
          << error;
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

// The sandbox hosts end like the production ones; with testnet they build.
TEST(ExchangeConfigTest, SandboxHostsWithTestnetAndProductionWithout) {
  VenueConfig sandbox = xc_table();
  sandbox.ws_url = "wss://ws-feed-public.sandbox.exchange.coinbase.com";
  sandbox.rest_url = "https://api-public.sandbox.exchange.coinbase.com";
  EXPECT_EQ(xc_error_of(sandbox), "");
  VenueConfig production = xc_table();
  production.testnet = false;
  production.ws_url = "wss://ws-feed.exchange.coinbase.com";
  production.rest_url = "https://api.exchange.coinbase.com";
  EXPECT_EQ(xc_error_of(production), "");
  // Only the sandbox's own hosts are the test network: not the bare domain, nor another name
  // under the sandbox's.
  VenueConfig bare = xc_table();
  bare.rest_url = "https://exchange.coinbase.com";
  EXPECT_EQ(xc_error_of(bare),
            "venues.cbx.testnet: true (the default) with the host exchange.coinbase.com "
            "(rest_url), which is not on Coinbase Exchange's test network: set testnet = false "
            "for production, or use https://api-public.sandbox.exchange.coinbase.com for the "
            "test network");
  bare.rest_url = "https://api.sandbox.exchange.coinbase.com";
  EXPECT_EQ(xc_error_of(bare).rfind("venues.cbx.testnet: true (the default) with the ", 0), 0u);
  bare.testnet = false;
  EXPECT_EQ(xc_error_of(bare), "");
}

TEST(ExchangeConfigTest, DryRunSkipsTheCredentialChecksAndFallsBackToLevel2Batch) {
  VenueConfig table = xc_table({{"depth_channel", "level2"}});
  table.api_passphrase.clear();
  table.api_secret = "not base64";
  EXPECT_EQ(xc_error_of(table, false), kXcPassphraseError);

  (void)drain_log();
  CoinbaseVenueConfig c;
  ASSERT_NO_THROW(c = make_exchange_config(table, xc_context(true)));
  EXPECT_TRUE(c.dry_run);
  EXPECT_EQ(c.depth_channel, kExchangeDepthLevel2Batch);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "cbx: level2 needs a signature; a dry run without keys subscribes "
                          "level2_batch"),
            1u)
      << log;

  // With usable keys a dry run keeps level2 and logs nothing.
  const CoinbaseVenueConfig keyed =
      make_exchange_config(xc_table({{"depth_channel", "level2"}}), xc_context(true));
  EXPECT_EQ(keyed.depth_channel, kExchangeDepthLevel2);
  EXPECT_EQ(drain_log().find("level2 needs"), std::string::npos);
}

TEST(ExchangeConfigTest, ReadinessNeedsKeysAReadySignerAndNoDryRun) {
  const struct {
    const char* label;
    bool dry_run;
    bool clear_key, clear_passphrase, clear_secret;
    uint8_t want;
  } cases[] = {
      {"keyed", false, false, false, false, 1},
      {"dry run", true, false, false, false, 0},
      {"no key", false, true, false, false, 0},
      // An empty secret is not refused; it only leaves the signer unready.
      {"no secret", false, false, false, true, 0},
      {"no passphrase in a dry run", true, false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VenueConfig table = xc_table();
    if (c.clear_key) table.api_key.clear();
    if (c.clear_passphrase) table.api_passphrase.clear();
    if (c.clear_secret) table.api_secret.clear();
    const CoinbaseVenueConfig cfg = make_exchange_config(table, xc_context(c.dry_run));
    std::string secret = cfg.api_secret;
    const ExchangeSigner signer(cfg.api_key, secret, cfg.api_passphrase);
    const VenueReadiness r = exchange_readiness(cfg, signer);
    EXPECT_EQ(r.private_stream, c.want);
    EXPECT_EQ(r.packed(), uint64_t{1} << 8 | uint64_t{c.want} << 24);
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
