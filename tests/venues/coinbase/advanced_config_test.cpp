// A [venues.<name>] table of kind coinbase_advanced read into the venue's settings: the
// defaults, the integer and boolean readers with their clamps, the CDP key checks (and
// their absence in a dry run), the testnet and URL refusals that keep connect from failing
// later, the figures the venue derives; the key table.

#include "quovix/venues/coinbase/advanced_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "support/log_capture.hpp"
#include "venues/coinbase/advanced_jwt.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::drain_log;

// Made with the openssl CLI: `openssl ecparam -name prime256v1 -genkey -noout`,
// `openssl ecparam -name secp384r1 -genkey -noout`, `openssl genpkey -algorithm ED25519`.
constexpr std::string_view kAcfP256Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIJt8iB9tP+AOP6j2V0LPP4pdw/BfkLACMunBj1akvOc6oAoGCCqGSM49\n"
    "AwEHoUQDQgAExoE8j9Jbs1crQJOyKKiV8DkZywB+0tVs80B9Nf/Qd1451ef1Zeld\n"
    "dejVT4/IZ8SaRYaxtwf482aZgkv4clriiA==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kAcfP384Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIGkAgEBBDCaIWcQ5fbdeyZOm3TrnDqiZubqiMUSSRfk64vvb7GC5jBYozTBqHvH\n"
    "LIcxjalldpKgBwYFK4EEACKhZANiAASWSvrIndkxmANp63T8h356BbHKpeQuMgES\n"
    "z/R0tbI6uxVaZU8nPRUl9LRfpKBhS6yNvVhF6jgZVETcLfuXn3Z+biC5k5FFqwVq\n"
    "Ralafb4/Yr5KxbGwjf6t9mrTQli3rJI=\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kAcfEd25519Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIISjCQSMZKD1kRYVMgBt59Mi8xn0AkpXWrBrDHSaTTsj\n"
    "-----END PRIVATE KEY-----\n";

constexpr std::string_view kAcfKeyName = "organizations/o1/apiKeys/k1";
constexpr std::string_view kAcfSecretError =
    "venues.cb.api_secret: not an EC P-256 private key PEM (the CDP key's \"privateKey\"; "
    "Ed25519 keys are not accepted by Advanced Trade)";
constexpr std::string_view kAcfKeyNameError =
    "venues.cb.api_key: expected the CDP key name, organizations/<org>/apiKeys/<id>";

// A table as the tests run it: testnet (the default) against a simulator on loopback.
VenueConfig acf_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "cb";
  t.kind = "coinbase_advanced";
  t.ws_url = "ws://127.0.0.1:9001/md";
  t.rest_url = "http://127.0.0.1:9002";
  t.api_key = std::string(kAcfKeyName);
  t.api_secret = std::string(kAcfP256Pem);
  t.extra = std::move(extra);
  t.extra["ws_private_url"] = "ws://127.0.0.1:9001/user";
  return t;
}

VenueFactoryContext acf_context(bool dry_run) {
  VenueFactoryContext c;
  c.orders_off = dry_run ? 1 : 0;
  return c;
}

// The refusal of an order road to a host that is not local while testnet is true.
std::string acf_no_test_network(std::string_view host) {
  return "venues.cb.testnet: true (the default), but Coinbase Advanced Trade has no test "
         "network: set testnet = false to trade the real account (rest_url " +
         std::string(host) + "), or public_only = true or a dry run for market data only";
}

std::string acf_error_of(const VenueConfig& table, bool dry_run = false) {
  try {
    (void)make_advanced_config(table, acf_context(dry_run));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

JwtSigner acf_signer(const AdvancedVenueConfig& c) {
  std::string secret = c.api_secret;
  return JwtSigner(c.api_key, secret);
}

TEST(AdvConfigTest, DefaultsOfATestTable) {
  VenueFactoryContext context = acf_context(false);
  context.record_dir = "/tmp/cb-capture";
  VenueConfig table = acf_table();
  table.extra.erase("ws_private_url");
  table.source_ip = "127.0.0.1";
  table.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  const AdvancedVenueConfig c = make_advanced_config(table, context);
  EXPECT_EQ(c.name, "cb");
  EXPECT_EQ(c.ws_url, "ws://127.0.0.1:9001/md");
  EXPECT_EQ(c.ws_private_url, "wss://advanced-trade-ws-user.coinbase.com");
  EXPECT_EQ(c.rest_url, "http://127.0.0.1:9002");
  EXPECT_EQ(c.api_key, kAcfKeyName);
  // The check loads a copy: the venue still gets the secret to build its own signer.
  EXPECT_EQ(c.api_secret, kAcfP256Pem);
  EXPECT_EQ(c.ca_file, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(c.source_ip, "127.0.0.1");
  EXPECT_EQ(c.record_raw, "/tmp/cb-capture");
  EXPECT_FALSE(c.dry_run);
  EXPECT_TRUE(c.emit_ack_from_response);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_EQ(c.stale_ms, 2000u);
  EXPECT_EQ(c.dead_ms, 10000u);
  EXPECT_EQ(c.orders_per_second, 8u);
  EXPECT_EQ(c.cancel_batch, 50u);
  EXPECT_DOUBLE_EQ(c.order_rate_threshold, 0.9);
  EXPECT_EQ(c.request_timeout_ms, 5000);
  EXPECT_EQ(c.backoff_start_ms, 250u);
  EXPECT_EQ(c.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(c.backoff_jitter, 1.0);
  EXPECT_EQ(advanced_rest_host(c), "127.0.0.1");
  const JwtSigner signer = acf_signer(c);
  EXPECT_TRUE(signer.usable());
  EXPECT_EQ(advanced_readiness(c, signer).packed(), 0x0100'0100u);
}

TEST(AdvConfigTest, IntegerKeysAndTheirClamps) {
  const struct {
    const char* key;
    const char* value;
    uint32_t AdvancedVenueConfig::*field;
    uint32_t want;
    const char* warning;  // null: none
  } cases[] = {
      {"cancel_batch", "0", &AdvancedVenueConfig::cancel_batch, 1, "cancel_batch 0 -> 1"},
      {"cancel_batch", "500", &AdvancedVenueConfig::cancel_batch, 100, "cancel_batch 500 -> 100"},
      {"cancel_batch", "-7", &AdvancedVenueConfig::cancel_batch, 1, "cancel_batch -7 -> 1"},
      {"cancel_batch", "100", &AdvancedVenueConfig::cancel_batch, 100, nullptr},
      {"cancel_batch", "1", &AdvancedVenueConfig::cancel_batch, 1, nullptr},
      {"cancel_batch", "lots", &AdvancedVenueConfig::cancel_batch, 50, nullptr},
      {"orders_per_second", "0", &AdvancedVenueConfig::orders_per_second, 0, nullptr},
      {"orders_per_second", "-3", &AdvancedVenueConfig::orders_per_second, 0,
       "orders_per_second -3 -> 0"},
      {"orders_per_second", "25", &AdvancedVenueConfig::orders_per_second, 25, nullptr},
      {"orders_per_second", "9999999999", &AdvancedVenueConfig::orders_per_second, 4294967295u,
       "orders_per_second 9999999999 -> 4294967295"},
      {"stale_ms", "1500", &AdvancedVenueConfig::stale_ms, 1500, nullptr},
      {"dead_ms", "60000", &AdvancedVenueConfig::dead_ms, 60000, nullptr},
      {"dead_ms", "+9", &AdvancedVenueConfig::dead_ms, 10000, nullptr},
  };
  (void)drain_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const AdvancedVenueConfig cfg =
        make_advanced_config(acf_table({{c.key, c.value}}), acf_context(false));
    EXPECT_EQ(cfg.*c.field, c.want);
    const std::string log = drain_log();
    if (c.warning != nullptr) {
      EXPECT_NE(log.find("venue 'cb': " + std::string(c.warning)), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find(c.key), std::string::npos) << log;
    }
  }
}

TEST(AdvConfigTest, StaleAndDeadOutOfOrderAreRefused) {
  const struct {
    const char* stale;
    const char* dead;
    const char* message;
  } cases[] = {
      {"-5", "10000",
       "venue 'cb': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 10000)"},
      {"0", "10000", "venue 'cb': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 10000)"},
      {"3000", "2000",
       "venue 'cb': require 0 < stale_ms <= dead_ms (stale_ms = 3000, dead_ms = 2000)"},
      {"2000", "5000000000", "venue 'cb': dead_ms 5000000000 is above 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stale) + "/" + c.dead);
    EXPECT_EQ(acf_error_of(acf_table({{"stale_ms", c.stale}, {"dead_ms", c.dead}})), c.message);
  }
  (void)drain_log();
}

TEST(AdvConfigTest, BooleanKeys) {
  const struct {
    const char* value;  // null: key absent
    bool or_true;       // cancel_on_order_channel_loss and emit_ack_from_response
    bool or_false;      // allow_offline_reference_data
  } cases[] = {
      {nullptr, true, false}, {"", true, false},      {"true", true, true},
      {"1", true, true},      {"yes", true, true},    {"false", false, false},
      {"no", false, false},   {"TRUE", false, false}, {"0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    ConfigTextMap extra;
    if (c.value != nullptr) {
      extra = {{"cancel_on_order_channel_loss", c.value},
               {"emit_ack_from_response", c.value},
               {"allow_offline_reference_data", c.value}};
    }
    const AdvancedVenueConfig cfg = make_advanced_config(acf_table(extra), acf_context(false));
    EXPECT_EQ(cfg.cancel_on_order_channel_loss, c.or_true);
    EXPECT_EQ(cfg.emit_ack_from_response, c.or_true);
    EXPECT_EQ(cfg.allow_offline_reference_data, c.or_false);
  }
}

TEST(AdvConfigTest, UserChannelUrl) {
  const struct {
    const char* value;  // null: key absent
    const char* want;
  } cases[] = {
      {nullptr, "wss://advanced-trade-ws-user.coinbase.com"},
      {"", "wss://advanced-trade-ws-user.coinbase.com"},
      {"ws://127.0.0.1:7000/u", "ws://127.0.0.1:7000/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    VenueConfig table = acf_table();
    if (c.value == nullptr) {
      table.extra.erase("ws_private_url");
    } else {
      table.extra["ws_private_url"] = c.value;
    }
    EXPECT_EQ(make_advanced_config(table, acf_context(false)).ws_private_url, c.want);
  }
}

// How a CDP key may be written: the multi-line PEM, one line with literal \n, quoted.
TEST(AdvConfigTest, SecretFormsThatLoad) {
  std::string one_line;
  for (char ch : kAcfP256Pem) {
    if (ch == '\n') {
      one_line += "\\n";
    } else {
      one_line += ch;
    }
  }
  for (const std::string& secret :
       {std::string(kAcfP256Pem), one_line, "\"" + one_line + "\"", "'" + one_line + "'"}) {
    SCOPED_TRACE(secret);
    VenueConfig table = acf_table();
    table.api_secret = secret;
    const AdvancedVenueConfig c = make_advanced_config(table, acf_context(false));
    EXPECT_EQ(c.api_secret, secret);
    EXPECT_TRUE(acf_signer(c).usable());
  }
}

TEST(AdvConfigTest, Refusals) {
  const struct {
    const char* what;
    void (*edit)(VenueConfig&);
    std::string message;
  } cases[] = {
      {"supports_replace", [](VenueConfig& t) { t.supports_replace = true; },
       "venues.cb.supports_replace: the connector does not edit orders; set it to false (cancel "
       "and new)"},
      {"P-384 secret", [](VenueConfig& t) { t.api_secret = std::string(kAcfP384Pem); },
       std::string(kAcfSecretError)},
      {"Ed25519 secret", [](VenueConfig& t) { t.api_secret = std::string(kAcfEd25519Pem); },
       std::string(kAcfSecretError)},
      {"garbage secret", [](VenueConfig& t) { t.api_secret = "c2VjcmV0"; },
       std::string(kAcfSecretError)},
      {"key name in another case",
       [](VenueConfig& t) { t.api_key = "organizations/o1/apikeys/k1"; },
       std::string(kAcfKeyNameError)},
      {"key name ending in /apiKeys",
       [](VenueConfig& t) { t.api_key = "organizations/o1/apiKeys"; },
       std::string(kAcfKeyNameError)},
      {"legacy key", [](VenueConfig& t) { t.api_key = "abcdef0123456789"; },
       std::string(kAcfKeyNameError)},
      {"key name without a secret",
       [](VenueConfig& t) {
         t.api_key = "k1";
         t.api_secret.clear();
       },
       std::string(kAcfKeyNameError)},
      {"testnet with the production host",
       [](VenueConfig& t) { t.rest_url = "https://api.coinbase.com"; },
       acf_no_test_network("api.coinbase.com")},
      {"production host in upper case",
       [](VenueConfig& t) { t.rest_url = "https://API.Coinbase.COM/api/v3"; },
       acf_no_test_network("API.Coinbase.COM")},
      {"production host with the root dot",
       [](VenueConfig& t) { t.rest_url = "https://api.coinbase.com.:443"; },
       acf_no_test_network("api.coinbase.com.")},
      {"ws_url not a WebSocket", [](VenueConfig& t) { t.ws_url = "http://127.0.0.1:9001"; },
       "venue 'cb': ws_url: Connection: url scheme must be ws or wss: http://127.0.0.1:9001"},
      {"ws_private_url unparsable", [](VenueConfig& t) { t.extra["ws_private_url"] = "wss://"; },
       "venue 'cb': ws_private_url: Connection: invalid url: wss://"},
      // The venue's own REST host, which testnet keeps orders away from.
      {"empty rest_url", [](VenueConfig& t) { t.rest_url.clear(); },
       acf_no_test_network("api.coinbase.com")},
      {"rest_url a WebSocket", [](VenueConfig& t) { t.rest_url = "wss://127.0.0.1"; },
       "venue 'cb': rest_url must be an http or https URL, not 'wss://127.0.0.1'"},
      {"keys over clear-text market data",
       [](VenueConfig& t) { t.ws_url = "ws://md.example.test/ws"; },
       "venue 'cb': ws_url ws://md.example.test/ws is not encrypted: with API keys, use https or "
       "wss (plain http and ws only to a loopback host)"},
      {"keys over a clear-text user channel",
       [](VenueConfig& t) { t.extra["ws_private_url"] = "ws://10.0.0.7/user"; },
       "venue 'cb': ws_private_url ws://10.0.0.7/user is not encrypted: with API keys, use https "
       "or wss (plain http and ws only to a loopback host)"},
      // Any host that is not local may be the real account.
      {"testnet with a simulator on a public host",
       [](VenueConfig& t) { t.rest_url = "https://api.coinbase.com.example.test"; },
       acf_no_test_network("api.coinbase.com.example.test")},
      {"keys over clear-text REST", [](VenueConfig& t) { t.rest_url = "http://api.example.test"; },
       "venue 'cb': rest_url http://api.example.test is not encrypted: with API keys, use https "
       "or wss (plain http and ws only to a loopback host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VenueConfig table = acf_table();
    c.edit(table);
    EXPECT_EQ(acf_error_of(table), c.message);
  }
}

TEST(AdvConfigTest, TablesThatBuild) {
  const struct {
    const char* what;
    bool dry_run;
    void (*edit)(VenueConfig&);
    bool usable;  // the venue's signer
  } cases[] = {
      {"P-384 in a dry run", true, [](VenueConfig& t) { t.api_secret = std::string(kAcfP384Pem); },
       false},
      {"Ed25519 in a dry run", true,
       [](VenueConfig& t) { t.api_secret = std::string(kAcfEd25519Pem); }, false},
      {"bad key name in a dry run", true, [](VenueConfig& t) { t.api_key = "k1"; }, true},
      {"dry run without credentials", true,
       [](VenueConfig& t) {
         t.api_key.clear();
         t.api_secret.clear();
       },
       false},
      {"no api_key: nothing checked", false,
       [](VenueConfig& t) {
         t.api_key.clear();
         t.api_secret = std::string(kAcfP384Pem);
       },
       false},
      {"key name, no secret", false, [](VenueConfig& t) { t.api_secret.clear(); }, false},
      {"testnet with a simulator on a private address", false,
       [](VenueConfig& t) { t.rest_url = "https://10.1.2.3:9443"; }, true},
      {"testnet in a dry run on the production hosts", true,
       [](VenueConfig& t) {
         t.ws_url.clear();
         t.extra.erase("ws_private_url");
         t.rest_url.clear();
       },
       true},
      {"testnet false with the production host", false,
       [](VenueConfig& t) {
         t.testnet = false;
         t.ws_url = "wss://advanced-trade-ws.coinbase.com";
         t.extra.erase("ws_private_url");
         t.rest_url = "https://api.coinbase.com";
       },
       true},
      {"keyed clear text to localhost", false,
       [](VenueConfig& t) {
         t.ws_url = "ws://localhost:9001";
         t.rest_url = "http://[::1]:9002";
       },
       true},
      {"clear text to a remote host without keys", false,
       [](VenueConfig& t) {
         t.api_key.clear();
         t.api_secret.clear();
         t.ws_url = "ws://md.example.test";
         t.rest_url = "http://api.example.test";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VenueConfig table = acf_table();
    c.edit(table);
    AdvancedVenueConfig cfg;
    ASSERT_NO_THROW(cfg = make_advanced_config(table, acf_context(c.dry_run)));
    EXPECT_EQ(cfg.dry_run, c.dry_run);
    const JwtSigner signer = acf_signer(cfg);
    EXPECT_EQ(signer.usable(), c.usable);
    // A dry run never reports credentials it could sign with.
    EXPECT_EQ(advanced_readiness(cfg, signer).private_stream, !c.dry_run && c.usable ? 1 : 0);
    // What connect will build from the settings passes the connection's own check.
    EXPECT_NO_THROW((void)advanced_connection_options(cfg, cfg.ws_url).validate());
    EXPECT_NO_THROW((void)advanced_connection_options(cfg, cfg.ws_private_url).validate());
  }
}

TEST(AdvConfigTest, DerivedFigures) {
  VenueConfig table = acf_table({{"stale_ms", "1500"}, {"dead_ms", "7000"}});
  table.insecure_tls = true;
  table.ca_file = "/tmp/ca.pem";
  table.source_ip = "127.0.0.1";
  table.source_interface = "lo";
  table.rest_url = "https://127.0.0.1:8443/base?x=1";
  const AdvancedVenueConfig c = make_advanced_config(table, acf_context(false));
  const net::ConnectionOptions o = advanced_connection_options(c, "wss://127.0.0.1:9443/user");
  EXPECT_EQ(o.url, "wss://127.0.0.1:9443/user");
  EXPECT_EQ(o.ca_file, "/tmp/ca.pem");
  EXPECT_TRUE(o.insecure_tls);
  EXPECT_EQ(o.source.source_ip, "127.0.0.1");
  EXPECT_EQ(o.source.source_interface, "lo");
  EXPECT_EQ(o.stale_ms, 1500u);
  EXPECT_EQ(o.dead_ms, 7000u);
  EXPECT_EQ(o.backoff_start_ms, 250u);
  EXPECT_EQ(o.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(o.backoff_jitter, 1.0);
  EXPECT_EQ(o.ping_interval_ms, 0u);
  EXPECT_EQ(o.rotate_after_ms, 0u);
  const BlockingHttpOptions b = advanced_blocking_options(c);
  EXPECT_EQ(b.timeout_ms, 5000);
  EXPECT_TRUE(b.insecure_tls);
  EXPECT_EQ(b.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(advanced_rest_host(c), "127.0.0.1");
  AdvancedVenueConfig unparsable = c;
  unparsable.rest_url = "not a url";
  EXPECT_EQ(advanced_rest_host(unparsable), "");
}

TEST(AdvConfigTest, KeyTable) {
  const auto keys = advanced_keys();
  const struct {
    std::string_view name;
    VenueKeyType type;
  } want[] = {
      {"ws_private_url", VenueKeyType::String},
      {"stale_ms", VenueKeyType::Integer},
      {"dead_ms", VenueKeyType::Integer},
      {"orders_per_second", VenueKeyType::Integer},
      {"cancel_batch", VenueKeyType::Integer},
      {"allow_offline_reference_data", VenueKeyType::Boolean},
      {"cancel_on_order_channel_loss", VenueKeyType::Boolean},
      {"emit_ack_from_response", VenueKeyType::Boolean},
  };
  ASSERT_EQ(keys.size(), std::size(want));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(std::string(want[i].name));
    EXPECT_EQ(keys[i].name, want[i].name);
    EXPECT_EQ(keys[i].type, want[i].type);
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_FALSE(keys[i].help.empty());
  }
  EXPECT_EQ(keys[0].help,
            "WebSocket URL of the user channel (order states); empty = "
            "wss://advanced-trade-ws-user.coinbase.com");
  EXPECT_EQ(keys[4].help,
            "orders one batch_cancel request names in cancel-all, 1 to 100 (default 50)");
}

}  // namespace
}  // namespace quovix::venues::coinbase
