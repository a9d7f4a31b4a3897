// A [venues.<name>] table of kind lighter read into the venue's settings: endpoints and
// chain, defaults, clamps and their warnings, every refusal and the edge cases around them,
// the key text kept out of errors and logs; the connection options, the blocking client,
// the scheduled cancel figures, the limiter windows and the private side; the key table and
// its agreement with the registry's built-in row.

#include "quovix/venues/lighter/lighter_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::lighter::config_test {
namespace {

using ::quovix::test::drain_log;

// 80 hex digits, never to be seen in an error or a log line.
const std::string kLcfSecret = "0x" + std::string(38, '0') + "5eC2e7a1" + std::string(34, '0');

VenueConfig lcf_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "lt";
  t.kind = "lighter";
  t.extra = std::move(extra);
  return t;
}

// A table that could trade: account, slot and key.
VenueConfig lcf_keyed(ConfigTextMap extra = {}) {
  VenueConfig t = lcf_table(std::move(extra));
  t.api_key = "281474976710654";
  t.extra["api_key_index"] = "4";
  t.api_secret = kLcfSecret;
  return t;
}

VenueFactoryContext lcf_dry_run() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

std::string lcf_error_of(const VenueConfig& table, const VenueFactoryContext& context = {}) {
  try {
    (void)parse_lighter_config(table, context);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(LighterConfigTest, EndpointsAndChainFollowTestnetUnlessTheTableNamesThem) {
  VenueConfig table = lcf_table();
  ASSERT_TRUE(table.testnet);  // the generic default
  LighterVenueConfig c = parse_lighter_config(table, {});
  EXPECT_EQ(c.ws_url, "wss://testnet.zklighter.elliot.ai/stream");
  EXPECT_EQ(c.rest_url, "https://testnet.zklighter.elliot.ai");
  EXPECT_EQ(c.chain_id, 300u);
  table.testnet = false;
  c = parse_lighter_config(table, {});
  EXPECT_EQ(c.ws_url, "wss://mainnet.zklighter.elliot.ai/stream");
  EXPECT_EQ(c.rest_url, "https://mainnet.zklighter.elliot.ai");
  EXPECT_EQ(c.chain_id, 304u);
  // A configured URL is used as written, whichever the network.
  table.ws_url = "wss://ws.example:8443/stream?readonly=true";
  table.rest_url = "http://127.0.0.1:9/";
  c = parse_lighter_config(table, {});
  EXPECT_EQ(c.ws_url, "wss://ws.example:8443/stream?readonly=true");
  EXPECT_EQ(c.rest_url, "http://127.0.0.1:9/");
  EXPECT_EQ(c.chain_id, 304u);
  table.ws_url = "ws://127.0.0.1:8/stream";
  table.testnet = true;
  EXPECT_EQ(parse_lighter_config(table, {}).chain_id, 300u);
}

TEST(LighterConfigTest, ATableWithoutKindKeysGetsEveryDefault) {
  VenueFactoryContext context;
  context.record_dir = "/tmp/lt-capture";
  const LighterVenueConfig c = parse_lighter_config(lcf_table(), context);
  EXPECT_EQ(c.name, "lt");
  EXPECT_EQ(c.account_index, -1);
  EXPECT_EQ(c.api_key_index, -1);
  EXPECT_TRUE(c.private_key.empty());
  EXPECT_FALSE(c.dry_run);
  EXPECT_TRUE(c.ws_orders);
  EXPECT_TRUE(c.order_book);
  EXPECT_TRUE(c.ticker);
  EXPECT_TRUE(c.trades);
  EXPECT_TRUE(c.skip_nonce);
  EXPECT_FALSE(c.emit_ack_from_response);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_FALSE(c.supports_replace);
  EXPECT_FALSE(c.insecure_tls);
  EXPECT_EQ(c.stale_ms, 5000u);
  EXPECT_EQ(c.dead_ms, 60000u);
  EXPECT_EQ(c.ping_interval_ms, 30000u);
  EXPECT_EQ(c.orders_per_second, 20u);
  EXPECT_EQ(c.tx_per_minute, 3600u);
  EXPECT_EQ(c.quota_reserve, 50);
  EXPECT_EQ(c.order_expiry_s, 2419200);
  EXPECT_EQ(c.auth_ttl_s, 25200);
  EXPECT_EQ(c.terminal_wait_ms, 2000);
  EXPECT_EQ(c.dead_mans_switch_s, 0);
  EXPECT_EQ(c.latency_log_s, 60);
  EXPECT_EQ(c.record_raw, "/tmp/lt-capture");
  EXPECT_EQ(c.rest_timeout_ms, 5000u);
  EXPECT_EQ(c.backoff_start_ms, 250u);
  EXPECT_EQ(c.backoff_max_ms, 30000u);
  EXPECT_EQ(c.backoff_jitter, 1.0);
}

TEST(LighterConfigTest, GenericSettingsAndTheKeyAreCopied) {
  VenueConfig table = lcf_keyed();
  table.insecure_tls = true;
  table.ca_file = "/etc/lt-ca.pem";
  table.source_interface = "eth7";
  table.supports_replace = true;
  table.api_key = "0";
  table.extra["api_key_index"] = "254";
  const LighterVenueConfig c = parse_lighter_config(table, lcf_dry_run());
  EXPECT_TRUE(c.dry_run);
  EXPECT_TRUE(c.insecure_tls);
  EXPECT_EQ(c.ca_file, "/etc/lt-ca.pem");
  EXPECT_TRUE(c.source_ip.empty());
  EXPECT_EQ(c.source_interface, "eth7");
  EXPECT_TRUE(c.supports_replace);
  EXPECT_EQ(c.account_index, 0);
  EXPECT_EQ(c.api_key_index, 254);
  EXPECT_EQ(c.private_key, kLcfSecret);  // unchanged: the venue strips 0x and parses it
  table.source_interface.clear();
  table.source_ip = "127.0.0.1";
  EXPECT_EQ(parse_lighter_config(table, {}).source_ip, "127.0.0.1");
}

TEST(LighterConfigTest, AccountAndKeySlotAreReadOrRefused) {
  const std::string account = "venues.lt.api_key: the account index, a non-negative integer";
  const std::string slot = "venues.lt.api_key_index: 0 to 254 (4 and up for API keys)";
  const std::string needs =
      "venues.lt: a private key needs api_key (the account index) and api_key_index";
  struct Case {
    const char* what;
    std::string api_key;     // "" none
    const char* key_index;   // nullptr: absent
    std::string api_secret;  // "" none
    int64_t account, index;  // when accepted
    std::string error;       // "" accepted
  };
  const Case cases[] = {
      {"no account at all", "", nullptr, "", -1, -1, ""},
      {"account only", "7", nullptr, "", 7, -1, ""},
      {"largest account", "9223372036854775807", "4", kLcfSecret, INT64_MAX, 4, ""},
      {"account zero", "0", "4", kLcfSecret, 0, 4, ""},
      {"negative account", "-1", "4", kLcfSecret, 0, 0, account},
      {"account with letters", "12x", "4", "", 0, 0, account},
      {"account with a sign", "+5", "4", "", 0, 0, account},
      {"account with a space", " 5", "4", "", 0, 0, account},
      {"account beyond 64 bits", "9223372036854775808", "4", "", 0, 0, account},
      {"hex account", "0x10", "4", "", 0, 0, account},
      {"slot 255", "7", "255", kLcfSecret, 0, 0, slot},
      {"slot 1000", "7", "1000", "", 0, 0, slot},
      {"slot -2", "7", "-2", "", 0, 0, slot},
      {"slot 254", "7", "254", kLcfSecret, 7, 254, ""},
      {"slot 3 passes here", "7", "3", kLcfSecret, 7, 3, ""},
      {"slot 0 passes here", "7", "0", kLcfSecret, 7, 0, ""},
      {"slot -1 without a key", "7", "-1", "", 7, -1, ""},
      {"slot not a number reads as absent", "7", "four", "", 7, -1, ""},
      {"slot -1 with a key", "7", "-1", kLcfSecret, 0, 0, needs},
      {"key without a slot", "7", nullptr, kLcfSecret, 0, 0, needs},
      {"key without an account", "", "4", kLcfSecret, 0, 0, needs},
      {"key alone", "", nullptr, "x", 0, 0, needs},
      // The account is read before the slot, the slot before the key's needs.
      {"bad account and bad slot", "x", "255", kLcfSecret, 0, 0, account},
      {"bad slot and no account", "", "255", kLcfSecret, 0, 0, slot},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VenueConfig table = lcf_table();
    table.api_key = k.api_key;
    table.api_secret = k.api_secret;
    if (k.key_index != nullptr) table.extra["api_key_index"] = k.key_index;
    for (const VenueFactoryContext& context : {VenueFactoryContext{}, lcf_dry_run()}) {
      if (!k.error.empty()) {
        EXPECT_EQ(lcf_error_of(table, context), k.error);
        continue;
      }
      const LighterVenueConfig c = parse_lighter_config(table, context);
      EXPECT_EQ(c.account_index, k.account);
      EXPECT_EQ(c.api_key_index, k.index);
      EXPECT_EQ(c.private_key, k.api_secret);
    }
  }
}

TEST(LighterConfigTest, ScheduledCancelOutsideItsRangeIsRefusedAndNegativeIsOff) {
  const std::string refused =
      "venues.lt.dead_mans_switch_s: 310 to 1296000 (the venue wants the cancel time at least 5 "
      "minutes and at most 15 days ahead)";
  struct Case {
    const char* seconds;
    int64_t used;  // when accepted
    bool accepted;
  };
  const Case cases[] = {{"309", 0, false},
                        {"1296001", 0, false},
                        {"1", 0, false},
                        {"310", 310, true},
                        {"1296000", 1296000, true},
                        {"3600", 3600, true},
                        {"0", 0, true},
                        {"-5", 0, true},
                        {"soon", 0, true},
                        {"99999999999999999999", 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seconds);
    const VenueConfig table = lcf_table({{"dead_mans_switch_s", k.seconds}});
    if (!k.accepted) {
      EXPECT_EQ(lcf_error_of(table), refused);
      EXPECT_EQ(lcf_error_of(table, lcf_dry_run()), refused);
      continue;
    }
    EXPECT_EQ(parse_lighter_config(table, {}).dead_mans_switch_s, k.used);
  }
}

TEST(LighterConfigTest, ClampedKeysTakeTheirRangeAndSayWhatTheyUse) {
  using Get = int64_t (*)(const LighterVenueConfig&);
  struct Case {
    const char* key;
    const char* value;
    Get get;
    int64_t used;
    const char* warning;  // "" when none
  };
  const Get stale = [](const LighterVenueConfig& c) -> int64_t { return c.stale_ms; };
  const Get dead = [](const LighterVenueConfig& c) -> int64_t { return c.dead_ms; };
  const Get ping = [](const LighterVenueConfig& c) -> int64_t { return c.ping_interval_ms; };
  const Get ops = [](const LighterVenueConfig& c) -> int64_t { return c.orders_per_second; };
  const Get tpm = [](const LighterVenueConfig& c) -> int64_t { return c.tx_per_minute; };
  const Get reserve = [](const LighterVenueConfig& c) { return c.quota_reserve; };
  const Get expiry = [](const LighterVenueConfig& c) { return c.order_expiry_s; };
  const Get ttl = [](const LighterVenueConfig& c) { return c.auth_ttl_s; };
  const Get wait = [](const LighterVenueConfig& c) { return c.terminal_wait_ms; };
  const Get dms = [](const LighterVenueConfig& c) { return c.dead_mans_switch_s; };
  const Get lat = [](const LighterVenueConfig& c) { return c.latency_log_s; };
  const Case cases[] = {
      {"dead_ms", "-1", dead, 0, ""},  // refused later by stale/dead; see below
      {"dead_ms", "4294967296", dead, 4294967295, "venue 'lt': dead_ms 4294967296 -> 4294967295"},
      {"dead_ms", "70000", dead, 70000, ""},
      {"stale_ms", "60000", stale, 60000, ""},
      {"ping_interval_ms", "200000", ping, 110000, "venue 'lt': ping_interval_ms 200000 -> 110000"},
      {"ping_interval_ms", "999", ping, 1000, "venue 'lt': ping_interval_ms 999 -> 1000"},
      {"ping_interval_ms", "1000", ping, 1000, ""},
      {"ping_interval_ms", "110000", ping, 110000, ""},
      {"ping_interval_ms", "-3", ping, 1000, "venue 'lt': ping_interval_ms -3 -> 1000"},
      {"orders_per_second", "-4", ops, 0, "venue 'lt': orders_per_second -4 -> 0"},
      {"orders_per_second", "0", ops, 0, ""},
      {"orders_per_second", "abc", ops, 20, ""},  // not a number: the default
      {"orders_per_second", "4294967295", ops, 4294967295, ""},
      {"tx_per_minute", "-1", tpm, 0, "venue 'lt': tx_per_minute -1 -> 0"},
      {"tx_per_minute", "60", tpm, 60, ""},
      {"tx_per_minute", "", tpm, 3600, ""},
      {"quota_reserve", "-50", reserve, 0, "venue 'lt': quota_reserve -50 -> 0"},
      {"quota_reserve", "123456789012", reserve, 123456789012, ""},
      {"order_expiry_s", "299", expiry, 300, "venue 'lt': order_expiry_s 299 -> 300"},
      {"order_expiry_s", "300", expiry, 300, ""},
      {"order_expiry_s", "2592000", expiry, 2592000, ""},
      {"order_expiry_s", "2592001", expiry, 2592000,
       "venue 'lt': order_expiry_s 2592001 -> 2592000"},
      {"auth_ttl_s", "599", ttl, 600, "venue 'lt': auth_ttl_s 599 -> 600"},
      {"auth_ttl_s", "600", ttl, 600, ""},
      {"auth_ttl_s", "28740", ttl, 28740, ""},
      {"auth_ttl_s", "28800", ttl, 28740, "venue 'lt': auth_ttl_s 28800 -> 28740"},
      {"terminal_wait_ms", "-1", wait, 0, "venue 'lt': terminal_wait_ms -1 -> 0"},
      {"terminal_wait_ms", "0", wait, 0, ""},
      {"terminal_wait_ms", "60000", wait, 60000, ""},
      {"terminal_wait_ms", "60001", wait, 60000, "venue 'lt': terminal_wait_ms 60001 -> 60000"},
      {"dead_mans_switch_s", "-5", dms, 0, "venue 'lt': dead_mans_switch_s -5 -> 0"},
      {"latency_log_s", "-1", lat, 0, "venue 'lt': latency_log_s -1 -> 0"},
      {"latency_log_s", "0", lat, 0, ""},
      {"latency_log_s", "86400", lat, 86400, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value);
    ConfigTextMap extra{{k.key, k.value}};
    // Keep the stale/dead check out of the way of the dead_ms and stale_ms cases.
    if (std::string(k.key) == "dead_ms") extra["stale_ms"] = "1";
    if (std::string(k.key) == "stale_ms") extra["dead_ms"] = "60000";
    (void)drain_log();
    const VenueConfig table = lcf_table(extra);
    if (std::string(k.key) == "dead_ms" && k.used == 0) {
      EXPECT_EQ(lcf_error_of(table),
                "venue 'lt': require 0 < stale_ms <= dead_ms (stale_ms = 1, dead_ms = 0)");
      (void)drain_log();
      continue;
    }
    const LighterVenueConfig c = parse_lighter_config(table, {});
    EXPECT_EQ(k.get(c), k.used);
    const std::string log = drain_log();
    if (*k.warning == '\0') {
      EXPECT_EQ(log.find("->"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(k.warning), std::string::npos) << log;
    }
  }
}

TEST(LighterConfigTest, OrderApiAndFlagsReadTheirExactTexts) {
  struct ApiCase {
    const char* value;  // nullptr: absent
    bool ws_orders;
  };
  const ApiCase apis[] = {{nullptr, true}, {"rest", false}, {"REST", true}, {"Rest", true},
                          {"ws", true},    {"fix", true},   {"", true},     {"rest ", true}};
  for (const ApiCase& k : apis) {
    SCOPED_TRACE(k.value == nullptr ? "(absent)" : k.value);
    ConfigTextMap extra;
    if (k.value != nullptr) extra["order_api"] = k.value;
    EXPECT_EQ(parse_lighter_config(lcf_table(extra), {}).ws_orders, k.ws_orders);
  }

  using Flag = bool (*)(const LighterVenueConfig&);
  struct FlagCase {
    const char* key;
    Flag get;
    bool absent;
  };
  const FlagCase flags[] = {
      {"order_book", [](const LighterVenueConfig& c) { return c.order_book; }, true},
      {"ticker", [](const LighterVenueConfig& c) { return c.ticker; }, true},
      {"trades", [](const LighterVenueConfig& c) { return c.trades; }, true},
      {"skip_nonce", [](const LighterVenueConfig& c) { return c.skip_nonce; }, true},
      {"emit_ack_from_response",
       [](const LighterVenueConfig& c) { return c.emit_ack_from_response; }, false},
      {"cancel_on_order_channel_loss",
       [](const LighterVenueConfig& c) { return c.cancel_on_order_channel_loss; }, true},
      {"allow_offline_reference_data",
       [](const LighterVenueConfig& c) { return c.allow_offline_reference_data; }, false},
  };
  struct Text {
    const char* value;
    bool value_true;
  };
  const Text texts[] = {{"true", true}, {"1", true},     {"yes", true}, {"false", false},
                        {"0", false},   {"TRUE", false}, {"no", false}, {"on", false}};
  for (const FlagCase& f : flags) {
    SCOPED_TRACE(f.key);
    EXPECT_EQ(f.get(parse_lighter_config(lcf_table(), {})), f.absent);
    EXPECT_EQ(f.get(parse_lighter_config(lcf_table({{f.key, ""}}), {})), f.absent);
    for (const Text& t : texts) {
      SCOPED_TRACE(t.value);
      EXPECT_EQ(f.get(parse_lighter_config(lcf_table({{f.key, t.value}}), {})), t.value_true);
    }
  }
}

TEST(LighterConfigTest, StaleIsCheckedAgainstDeadAsWrittenAndTheLinksRaiseIt) {
  struct Case {
    const char* stale;
    const char* dead;
    const char* ping;
    const char* error;  // "" accepted
    uint32_t link_dead;
  };
  const Case cases[] = {
      {"0", nullptr, nullptr,
       "venue 'lt': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 60000)", 0},
      {"-7", nullptr, nullptr,
       "venue 'lt': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 60000)", 0},
      {"6000", "5000", nullptr,
       "venue 'lt': require 0 < stale_ms <= dead_ms (stale_ms = 6000, dead_ms = 5000)", 0},
      // The raise to 85000 comes after the check.
      {"70000", "60000", "40000",
       "venue 'lt': require 0 < stale_ms <= dead_ms (stale_ms = 70000, dead_ms = 60000)", 0},
      {nullptr, nullptr, nullptr, "", 65000},
      {nullptr, nullptr, "200000", "", 225000},
      {nullptr, "300000", "110000", "", 300000},
      {nullptr, "225001", "110000", "", 225001},
      {"60000", "60000", "1000", "", 60000},
      {"1", "1", "1000", "", 7000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.stale ? k.stale : "-") + "/" + (k.dead ? k.dead : "-") + "/" +
                 (k.ping ? k.ping : "-"));
    ConfigTextMap extra;
    if (k.stale != nullptr) extra["stale_ms"] = k.stale;
    if (k.dead != nullptr) extra["dead_ms"] = k.dead;
    if (k.ping != nullptr) extra["ping_interval_ms"] = k.ping;
    if (*k.error != '\0') {
      EXPECT_EQ(lcf_error_of(lcf_table(extra)), k.error);
      continue;
    }
    const LighterVenueConfig c = parse_lighter_config(lcf_table(extra), {});
    EXPECT_EQ(lighter_dead_ms(c), k.link_dead);
    EXPECT_EQ(lighter_connection_options(c, false).dead_ms, k.link_dead);
    EXPECT_EQ(lighter_connection_options(c, true).dead_ms, k.link_dead);
  }
}

TEST(LighterConfigTest, ConnectionOptionsCarryTheSettingsAndNoWebSocketPings) {
  VenueConfig table = lcf_table({{"stale_ms", "4000"}, {"ping_interval_ms", "20000"}});
  table.ws_url = "wss://testnet.zklighter.elliot.ai/stream";
  table.ca_file = "/etc/lt-ca.pem";
  table.insecure_tls = true;
  table.source_ip = "10.1.2.3";
  const LighterVenueConfig c = parse_lighter_config(table, {});
  for (const bool marks : {false, true}) {
    SCOPED_TRACE(marks);
    const net::ConnectionOptions o = lighter_connection_options(c, marks);
    EXPECT_EQ(o.url, "wss://testnet.zklighter.elliot.ai/stream");
    EXPECT_EQ(o.ca_file, "/etc/lt-ca.pem");
    EXPECT_TRUE(o.insecure_tls);
    EXPECT_EQ(o.source.source_ip, "10.1.2.3");
    EXPECT_TRUE(o.source.source_interface.empty());
    EXPECT_EQ(o.stale_ms, 4000u);
    EXPECT_EQ(o.dead_ms, 60000u);
    EXPECT_EQ(o.backoff_start_ms, 250u);
    EXPECT_EQ(o.backoff_max_ms, 30000u);
    EXPECT_EQ(o.backoff_jitter, 1.0);
    EXPECT_EQ(o.ping_interval_ms, 0u);
    EXPECT_EQ(o.rotate_after_ms, 0u);
    EXPECT_EQ(o.connect_timeout_ms, 10000u);
    EXPECT_FALSE(o.defer_open);
    EXPECT_EQ(o.defer_live, marks);
    EXPECT_TRUE(o.extra_headers.empty());
    EXPECT_FALSE(static_cast<bool>(o.make_headers));
    EXPECT_EQ(o.recv_buffer_bytes, 4194304u);
    EXPECT_EQ(o.send_buffer_bytes, 1048576u);
    EXPECT_NO_THROW((void)o.validate());
  }
  const BlockingHttpOptions b = lighter_blocking_options(c);
  EXPECT_EQ(b.ca_file, "/etc/lt-ca.pem");
  EXPECT_TRUE(b.insecure_tls);
  EXPECT_EQ(b.timeout_ms, 5000);
  EXPECT_EQ(b.source.source_ip, "10.1.2.3");
  EXPECT_TRUE(b.source.source_interface.empty());
}

TEST(LighterConfigTest, UrlsTheVenueCouldNotOpenAreRefusedAtSetUp) {
  const std::string clear_ws =
      "venue 'lt': ws_url ws://testnet.zklighter.elliot.ai/stream is not encrypted: with API keys, "
      "use https or "
      "wss (plain http and ws only to a loopback host)";
  const std::string clear_rest =
      "venue 'lt': rest_url http://testnet.zklighter.elliot.ai is not encrypted: with API keys, "
      "use https or "
      "wss (plain http and ws only to a loopback host)";
  struct Case {
    const char* what;
    std::string ws_url, rest_url;  // "" the default
    bool keyed;                    // account, slot and key
    bool dry_run;
    std::string error;  // "" accepted
  };
  const Case cases[] = {
      {"http as ws_url", "http://127.0.0.1:9/stream", "", false, false,
       "venue 'lt': ws_url: Connection: url scheme must be ws or wss: http://127.0.0.1:9/stream"},
      {"ws_url not a URL", "stream", "", false, true,
       "venue 'lt': ws_url: Connection: invalid url: stream"},
      {"rest_url ftp", "", "ftp://127.0.0.1/", false, true,
       "venue 'lt': rest_url must be an http or https URL, not 'ftp://127.0.0.1/'"},
      {"rest_url ws", "", "wss://testnet.zklighter.elliot.ai", true, false,
       "venue 'lt': rest_url must be an http or https URL, not "
       "'wss://testnet.zklighter.elliot.ai'"},
      {"clear ws, no key", "ws://testnet.zklighter.elliot.ai/stream",
       "http://testnet.zklighter.elliot.ai", false, false, ""},
      {"clear ws, keyed", "ws://testnet.zklighter.elliot.ai/stream", "", true, false, clear_ws},
      {"clear rest, keyed", "", "http://testnet.zklighter.elliot.ai", true, false, clear_rest},
      {"clear both, keyed: ws first", "ws://testnet.zklighter.elliot.ai/stream",
       "http://testnet.zklighter.elliot.ai", true, false, clear_ws},
      {"clear, keyed, dry run", "ws://testnet.zklighter.elliot.ai/stream",
       "http://testnet.zklighter.elliot.ai", true, true, ""},
      {"clear to loopback, keyed", "ws://127.0.0.1:9/stream", "http://localhost:9", true, false,
       ""},
      {"clear to v6 loopback, keyed", "ws://[::1]:9/stream", "http://127.0.0.2:9", true, false, ""},
      {"tls, keyed", "wss://testnet.zklighter.elliot.ai/stream",
       "https://testnet.zklighter.elliot.ai", true, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VenueConfig table = k.keyed ? lcf_keyed() : lcf_table();
    table.ws_url = k.ws_url;
    table.rest_url = k.rest_url;
    const std::string error =
        lcf_error_of(table, k.dry_run ? lcf_dry_run() : VenueFactoryContext{});
    EXPECT_EQ(error, k.error.empty() ? "(no error)" : k.error);
  }
}

TEST(LighterConfigTest, TheKeyTextStaysOutOfErrorsAndLogs) {
  const ConfigTextMap noisy = {{"ping_interval_ms", "1"},    {"auth_ttl_s", "1"},
                               {"order_expiry_s", "1"},      {"latency_log_s", "-1"},
                               {"dead_mans_switch_s", "-1"}, {"quota_reserve", "-1"}};
  std::vector<VenueConfig> refused;
  VenueConfig t = lcf_keyed(noisy);
  t.api_key = "x";
  refused.push_back(t);
  t = lcf_keyed(noisy);
  t.extra["api_key_index"] = "255";
  refused.push_back(t);
  t = lcf_keyed(noisy);
  t.extra.erase("api_key_index");
  refused.push_back(t);
  refused.push_back(lcf_keyed({{"dead_mans_switch_s", "5"}}));
  refused.push_back(lcf_keyed({{"stale_ms", "0"}}));
  t = lcf_keyed(noisy);
  t.ws_url = "ws://testnet.zklighter.elliot.ai/stream";
  refused.push_back(t);
  (void)drain_log();
  for (const VenueConfig& table : refused) {
    const std::string error = lcf_error_of(table);
    SCOPED_TRACE(error);
    EXPECT_NE(error, "(no error)");
    EXPECT_EQ(error.find(kLcfSecret.substr(2)), std::string::npos);
  }
  const LighterVenueConfig c = parse_lighter_config(lcf_keyed(noisy), {});
  EXPECT_EQ(c.private_key, kLcfSecret);
  const std::string log = drain_log();
  EXPECT_NE(log.find("venue 'lt': ping_interval_ms 1 -> 1000"), std::string::npos) << log;
  EXPECT_EQ(log.find(kLcfSecret.substr(2)), std::string::npos) << log;
  EXPECT_EQ(log.find("5eC2e7a1"), std::string::npos) << log;
}

TEST(LighterConfigTest, ScheduledCancelWindowAndRefreshPeriod) {
  struct Case {
    int64_t seconds;
    int64_t window_ms;
    int64_t refresh_ns;
  };
  const Case cases[] = {
      {0, 0, 0},
      {-5, 0, 0},
      {310, 310'000, 103'333'333'333},
      {3600, 3'600'000, 1'200'000'000'000},
      {1'296'000, 1'296'000'000, 432'000'000'000'000},
      // Below what the table admits, the half-second floor holds.
      {1, 1000, 500'000'000},
      {2, 2000, 666'666'666},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seconds);
    LighterVenueConfig c;
    c.dead_mans_switch_s = k.seconds;
    EXPECT_EQ(dms_window_ms(c), k.window_ms);
    EXPECT_EQ(dms_refresh_ns(c), k.refresh_ns);
  }
  // Through the table as well.
  const LighterVenueConfig parsed =
      parse_lighter_config(lcf_table({{"dead_mans_switch_s", "900"}}), {});
  EXPECT_EQ(dms_window_ms(parsed), 900'000);
  EXPECT_EQ(dms_refresh_ns(parsed), 300'000'000'000);
}

TEST(LighterConfigTest, TheLimiterHoldsTheTransactionAndOrderWindows) {
  struct Case {
    const char* per_second;
    const char* per_minute;
    bool tx_window, order_window;
    int orders_admitted;  // of 60 order tries within one second: nine tenths of a window
    int tx_admitted;      // of 60 other transactions within one second
  };
  const Case cases[] = {
      {"10", "3600", true, true, 9, 60}, {"0", "3600", true, false, 60, 60},
      {"0", "0", false, false, 60, 60},  {"100", "25", true, true, 22, 22},
      {"20", "0", false, true, 18, 60},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.per_second) + "/" + k.per_minute);
    const LighterVenueConfig c = parse_lighter_config(
        lcf_table({{"orders_per_second", k.per_second}, {"tx_per_minute", k.per_minute}}), {});
    const LighterRateWindows w = lighter_rate_windows(c);
    EXPECT_EQ(w.tx_limit, c.tx_per_minute);
    EXPECT_EQ(w.tx_interval_ns, 60'000'000'000);
    EXPECT_EQ(w.order_limit, c.orders_per_second);
    EXPECT_EQ(w.order_interval_ns, 1'000'000'000);

    for (const bool orders : {true, false}) {
      SCOPED_TRACE(orders ? "orders" : "other transactions");
      SharedRate rate;
      install_lighter_rate_windows(rate, w);
      EXPECT_EQ(rate.weight_share, 0.9);
      EXPECT_EQ(rate.order_share, 0.9);
      EXPECT_TRUE(rate.parent == nullptr);
      EXPECT_EQ(rate.weight_windows[0].active != 0, k.tx_window);
      EXPECT_EQ(rate.order_windows[0].active != 0, k.order_window);
      EXPECT_EQ(rate.weight_windows[1].active, 0);
      EXPECT_EQ(rate.order_windows[1].active, 0);
      if (k.tx_window) {
        EXPECT_EQ(rate.weight_windows[0].limit, c.tx_per_minute);
        EXPECT_EQ(rate.weight_windows[0].interval, 60'000'000'000);
      }
      if (k.order_window) {
        EXPECT_EQ(rate.order_windows[0].limit, c.orders_per_second);
        EXPECT_EQ(rate.order_windows[0].interval, 1'000'000'000);
      }
      const int64_t t0 = 5'000'000'000;
      int admitted = 0;
      for (int i = 0; i < 60; ++i) {
        const int64_t now = t0 + i * 1'000'000;
        if (rate.admit(1, now, orders, 1.0).status == 0) {
          rate.record(1, now, orders);
          ++admitted;
        }
      }
      EXPECT_EQ(admitted, orders ? k.orders_admitted : k.tx_admitted);
    }
  }
  // A limiter that already holds a window takes the next free slot.
  SharedRate busy;
  ASSERT_TRUE(busy.install_order_window(5, 10'000'000'000));
  install_lighter_rate_windows(busy, lighter_rate_windows(parse_lighter_config(lcf_table(), {})));
  EXPECT_EQ(busy.order_windows[0].limit, 5u);
  EXPECT_EQ(busy.order_windows[1].limit, 20u);
  EXPECT_EQ(busy.weight_windows[0].limit, 3600u);
}

TEST(LighterConfigTest, PrivateSideNeedsEveryPiece) {
  struct Case {
    bool dry_run, key_ok;
    int64_t account, index;
    bool expected;
  };
  const Case cases[] = {
      {false, true, 7, 4, true},    {false, true, 0, 0, true},   {true, true, 7, 4, false},
      {false, false, 7, 4, false},  {false, true, -1, 4, false}, {false, true, 7, -1, false},
      {true, false, -1, -1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.dry_run << k.key_ok << " " << k.account << " " << k.index);
    LighterVenueConfig c;
    c.dry_run = k.dry_run;
    c.account_index = k.account;
    c.api_key_index = k.index;
    EXPECT_EQ(private_side(c, k.key_ok), k.expected);
  }
  // A table without account, slot and key has no private side whatever the signer says.
  const LighterVenueConfig md_only = parse_lighter_config(lcf_table(), {});
  EXPECT_FALSE(private_side(md_only, true));
  const LighterVenueConfig keyed = parse_lighter_config(lcf_keyed(), {});
  EXPECT_TRUE(private_side(keyed, true));
  EXPECT_FALSE(private_side(keyed, false));
  EXPECT_FALSE(private_side(parse_lighter_config(lcf_keyed(), lcf_dry_run()), true));
}

TEST(LighterConfigTest, TheKeyTableListsTheKindsKeysWithTheirHelp) {
  struct Row {
    const char* name;
    VenueKeyType type;
    const char* help;
  };
  const Row rows[] = {
      {"api_key_index", VenueKeyType::Integer,
       "the slot the API key is registered in, 4 to 254 (Lighter's Python or Go SDK registers "
       "one); needed with api_secret"},
      {"order_api", VenueKeyType::String, "order entry: ws (default, jsonapi/sendtx) | rest"},
      {"order_book", VenueKeyType::Boolean, "subscribe order_book, the whole book (default true)"},
      {"ticker", VenueKeyType::Boolean, "subscribe ticker, the touch (default true)"},
      {"trades", VenueKeyType::Boolean, "subscribe trade (default true)"},
      {"skip_nonce", VenueKeyType::Boolean,
       "sign every transaction with the SkipNonce attribute, so one the venue refuses does not "
       "fail the ones after it (default true)"},
      {"stale_ms", VenueKeyType::Integer,
       "no traffic for this long marks the feed stale and pulls the venue's quotes, ms (default "
       "5000)"},
      {"dead_ms", VenueKeyType::Integer,
       "no traffic for this long forces a reconnect, ms; raised to at least 2 x "
       "ping_interval_ms + 5000 (default 60000)"},
      {"ping_interval_ms", VenueKeyType::Integer,
       R"({"type":"ping"} interval on every connection, ms, 1000 to 110000 (default 30000; )"
       "the venue closes a connection that sent nothing for 2 minutes)"},
      {"orders_per_second", VenueKeyType::Integer,
       "client-side cap on new orders and modifies per second (default 20)"},
      {"tx_per_minute", VenueKeyType::Integer,
       "client-side cap on transactions sent per minute (default 3600; the venue allows 4000 "
       "on a Premium account with no LIT staked, 60 on a Standard one)"},
      {"quota_reserve", VenueKeyType::Integer,
       "refuse new orders and modifies when no more than this much of the volume quota would "
       "remain (default 50)"},
      {"order_expiry_s", VenueKeyType::Integer,
       "lifetime of a resting order, s, 300 to 2592000 (default 2419200, 28 days)"},
      {"auth_ttl_s", VenueKeyType::Integer,
       "lifetime of the auth token of the account channel and the authenticated REST calls, "
       "s, 600 to 28740; the account channel reconnects with a new one at 90 % of it (default "
       "25200)"},
      {"terminal_wait_ms", VenueKeyType::Integer,
       "hold an order's cancel or expiry this long for the fills it counts, ms (default 2000)"},
      {"emit_ack_from_response", VenueKeyType::Boolean,
       "acknowledge orders from the sendtx reply (accepted) rather than their open on "
       "account_all_orders (default false)"},
      {"cancel_on_order_channel_loss", VenueKeyType::Boolean,
       "cancel all orders over REST when order entry drops (default true)"},
      {"allow_offline_reference_data", VenueKeyType::Boolean,
       "start without orderBookDetails; no market can be traded then (default false)"},
      {"dead_mans_switch_s", VenueKeyType::Integer,
       "scheduled CancelAll window in seconds, 310 to 1296000, refreshed at a third of it over "
       "the trade connection; each refresh is one transaction. 0 disables it (default 0)"},
      {"latency_log_s", VenueKeyType::Integer,
       "log the sendtx reply round trip and the order open lag (venue time - send time) this "
       "often, s; 0 off (default 60)"},
  };
  const auto keys = lighter_keys();
  ASSERT_EQ(keys.size(), std::size(rows));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(keys[i].name, rows[i].name);
    EXPECT_EQ(keys[i].type, rows[i].type);
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_EQ(keys[i].help, rows[i].help);
  }
  // Every key the parser reads is in the table: a table holding all of them parses.
  ConfigTextMap all;
  for (const VenueKeySpec& k : keys) {
    all[std::string(k.name)] = k.type == VenueKeyType::Boolean  ? "true"
                               : k.type == VenueKeyType::String ? "ws"
                                                                : "4";
  }
  all["stale_ms"] = "4";
  all["dead_mans_switch_s"] = "400";
  const LighterVenueConfig c = parse_lighter_config(lcf_table(all), {});
  EXPECT_EQ(c.api_key_index, 4);
  EXPECT_EQ(c.dead_mans_switch_s, 400);
}

TEST(LighterConfigTest, TheNamesAgreeWithTheRegistrysBuiltInRow) {
  EXPECT_EQ(kKind, "lighter");
  ASSERT_EQ(lighter_aliases().size(), 1u);
  EXPECT_EQ(lighter_aliases()[0], "zklighter");
  std::vector<VenueKind> table;
  register_venue_kinds(table);
  for (const char* name : {"lighter", "zklighter"}) {
    SCOPED_TRACE(name);
    const VenueKind* row = find_venue_kind(table, name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, kKind);
    EXPECT_EQ(row->description, "Lighter (zkLighter) perpetuals");
    ASSERT_EQ(row->aliases.size(), 1u);
    EXPECT_EQ(row->aliases[0], "zklighter");
    // API keys, a paper venue that amends in a dry run, source-address binding.
    EXPECT_EQ(row->capabilities, (std::array<uint8_t, 8>{1, 1, 1, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(row->capabilities[kCapNeedsCredentials] != 0);
    EXPECT_TRUE(row->capabilities[kCapSourceBinding] != 0);
  }
}

}  // namespace
}  // namespace quovix::venues::lighter::config_test
