// A [venues.<name>] table of kind hyperliquid read into the venue's settings: endpoints,
// addresses, defaults, clamps and their warnings, the refusals that keep connect from
// failing later; the signing key the venue makes of api_secret; the factory's refusal of
// a table that could trade; the registry row, the readiness word, the limiter's windows
// and the dead-man's switch figures.

#include "quovix/venues/hyperliquid/hl_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/log_capture.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {
namespace {

using ::quovix::test::drain_log;

// Secret 1 and the address of its key (ethers v6 Wallet, computed once).
constexpr const char* kHcfKeyOne =
    "0x0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kHcfKeyOneAddress = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
constexpr const char* kHcfAccount = "0x1111111111111111111111111111111111111111";

VenueConfig hcf_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "h";
  t.kind = "hyperliquid";
  t.extra = std::move(extra);
  return t;
}

VenueFactoryContext hcf_dry_run() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

std::string hcf_error_of(const VenueConfig& table,
                         const VenueFactoryContext& context = hcf_dry_run()) {
  try {
    (void)parse_hyperliquid_config(table, context);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(HyperliquidConfigTest, EndpointsFollowTestnetUnlessTheTableNamesThem) {
  VenueConfig table = hcf_table();
  HyperliquidVenueConfig c = parse_hyperliquid_config(table, hcf_dry_run());
  EXPECT_FALSE(c.mainnet);
  EXPECT_EQ(c.ws_url, kTestnetWsUrl);
  EXPECT_EQ(c.rest_url, kTestnetRestUrl);
  table.testnet = false;
  c = parse_hyperliquid_config(table, hcf_dry_run());
  EXPECT_TRUE(c.mainnet);
  EXPECT_EQ(c.ws_url, kMainnetWsUrl);
  EXPECT_EQ(c.rest_url, kMainnetRestUrl);
  table.testnet = true;
  table.ws_url = "ws://127.0.0.1:9/ws";
  table.rest_url = "http://127.0.0.1:9";
  c = parse_hyperliquid_config(table, hcf_dry_run());
  EXPECT_FALSE(c.mainnet);
  EXPECT_EQ(c.ws_url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(c.rest_url, "http://127.0.0.1:9");
}

TEST(HyperliquidConfigTest, ATableWithoutKindKeysGetsEveryDefault) {
  VenueFactoryContext context = hcf_dry_run();
  context.record_dir = "/tmp/h-capture";
  const HyperliquidVenueConfig c = parse_hyperliquid_config(hcf_table(), context);
  EXPECT_EQ(c.name, "h");
  EXPECT_TRUE(c.dry_run);
  EXPECT_TRUE(c.order_api_ws);
  EXPECT_TRUE(c.l2_book && c.bbo && c.trades);
  EXPECT_TRUE(c.emit_ack_from_response);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_EQ(c.stale_ms, 5000u);
  EXPECT_EQ(c.dead_ms, 60000u);
  EXPECT_EQ(c.ping_interval_ms, 30000u);
  EXPECT_EQ(c.orders_per_second, 20u);
  EXPECT_EQ(c.posts_per_minute, 1800u);
  EXPECT_EQ(c.address_reserve, 200);
  EXPECT_EQ(c.rate_limit_refresh_s, 60);
  EXPECT_EQ(c.dead_mans_switch_s, 0);
  EXPECT_EQ(c.latency_log_s, 60);
  EXPECT_EQ(c.record_raw, "/tmp/h-capture");
  EXPECT_EQ(c.request_timeout_ms, 5000);
  EXPECT_TRUE(c.dex.empty() && c.vault_address.empty());
}

TEST(HyperliquidConfigTest, AddressesAreCheckedAndKeptInLowerCase) {
  const std::string upper40 = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  const std::string lower40 = "abcdef0123456789abcdef0123456789abcdef01";
  struct Case {
    std::string key, value, stored, error;  // error empty: accepted
  };
  const std::string api_error =
      "venues.h.api_key: the account address, expected 0x and 40 hex digits";
  const std::string vault_error = "venues.h.vault_address: expected 0x and 40 hex digits";
  const Case cases[] = {
      {"api_key", "0X" + upper40, "0x" + lower40, ""},
      {"api_key", "0x" + lower40, "0x" + lower40, ""},
      {"api_key", lower40, lower40, ""},
      {"api_key", "0x" + lower40.substr(0, 39), "", api_error},
      {"api_key", "0x" + lower40 + "a", "", api_error},
      {"api_key", "0x" + lower40.substr(0, 39) + "g", "", api_error},
      {"vault_address", "0X" + upper40, "0x" + lower40, ""},
      {"vault_address", "0x12", "", vault_error},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key + "=" + k.value);
    VenueConfig table = hcf_table();
    if (k.key == "api_key") {
      table.api_key = k.value;
    } else {
      table.extra[k.key] = k.value;
    }
    if (!k.error.empty()) {
      EXPECT_EQ(hcf_error_of(table), k.error);
      continue;
    }
    const HyperliquidVenueConfig c = parse_hyperliquid_config(table, hcf_dry_run());
    EXPECT_EQ(k.key == "api_key" ? c.api_key : c.vault_address, k.stored);
  }
  // The account is checked before the vault.
  VenueConfig both = hcf_table({{"vault_address", "x"}});
  both.api_key = "y";
  EXPECT_EQ(hcf_error_of(both), api_error);
}

TEST(HyperliquidConfigTest, SettingsTakeTheirRangesAndOrderApiOnlyItsNames) {
  struct Case {
    const char* key;
    const char* value;
    int64_t used;
    const char* warning;  // "" when none
  };
  const Case cases[] = {
      {"ping_interval_ms", "100", 1000, "venue 'h': ping_interval_ms 100 -> 1000"},
      {"ping_interval_ms", "60000", 50000, "venue 'h': ping_interval_ms 60000 -> 50000"},
      {"posts_per_minute", "5000", 2000, "venue 'h': posts_per_minute 5000 -> 2000"},
      {"posts_per_minute", "0", 0, ""},
      {"rate_limit_refresh_s", "3", 10, "venue 'h': rate_limit_refresh_s 3 -> 10"},
      {"latency_log_s", "-1", 0, "venue 'h': latency_log_s -1 -> 0"},
      {"address_reserve", "-7", 0, "venue 'h': address_reserve -7 -> 0"},
      {"dead_mans_switch_s", "-5", 0, "venue 'h': dead_mans_switch_s -5 -> 0"},
      {"orders_per_second", "abc", 20, ""},  // not a number: the default
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value);
    (void)drain_log();
    const HyperliquidVenueConfig c =
        parse_hyperliquid_config(hcf_table({{k.key, k.value}}), hcf_dry_run());
    const std::string key = k.key;
    const int64_t got = key == "ping_interval_ms"       ? c.ping_interval_ms
                        : key == "posts_per_minute"     ? c.posts_per_minute
                        : key == "rate_limit_refresh_s" ? c.rate_limit_refresh_s
                        : key == "latency_log_s"        ? c.latency_log_s
                        : key == "address_reserve"      ? c.address_reserve
                        : key == "orders_per_second"    ? c.orders_per_second
                                                        : c.dead_mans_switch_s;
    EXPECT_EQ(got, k.used);
    const std::string log = drain_log();
    if (*k.warning == '\0') {
      EXPECT_EQ(log.find("->"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(k.warning), std::string::npos) << log;
    }
  }
  EXPECT_FALSE(parse_hyperliquid_config(hcf_table({{"order_api", "rest"}}), hcf_dry_run())
                   .order_api_ws);
  EXPECT_TRUE(parse_hyperliquid_config(hcf_table({{"order_api", "ws"}}), hcf_dry_run())
                  .order_api_ws);
  for (const char* bad : {"REST", "fix"}) {
    EXPECT_EQ(hcf_error_of(hcf_table({{"order_api", bad}})),
              std::string("venue 'h': order_api: expected ws or rest, got \"") + bad + "\"");
  }
  EXPECT_FALSE(parse_hyperliquid_config(hcf_table({{"bbo", "no"}}), hcf_dry_run()).bbo);
  EXPECT_TRUE(
      parse_hyperliquid_config(hcf_table({{"allow_offline_reference_data", "yes"}}), hcf_dry_run())
          .allow_offline_reference_data);
}

TEST(HyperliquidConfigTest, StaleIsCheckedAgainstDeadAsWrittenAndTheLinksRaiseIt) {
  EXPECT_EQ(hcf_error_of(hcf_table({{"stale_ms", "0"}})),
            "venue 'h': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 60000)");
  EXPECT_EQ(hcf_error_of(hcf_table({{"stale_ms", "6000"}, {"dead_ms", "5000"}})),
            "venue 'h': require 0 < stale_ms <= dead_ms (stale_ms = 6000, dead_ms = 5000)");
  const HyperliquidVenueConfig raised = parse_hyperliquid_config(hcf_table(), hcf_dry_run());
  EXPECT_EQ(hyperliquid_connection_options(raised, false).dead_ms, 65000u);
  const HyperliquidVenueConfig kept =
      parse_hyperliquid_config(hcf_table({{"dead_ms", "200000"}}), hcf_dry_run());
  const net::ConnectionOptions o = hyperliquid_connection_options(kept, true);
  EXPECT_EQ(o.dead_ms, 200000u);
  EXPECT_TRUE(o.defer_live);
  EXPECT_EQ(o.ping_interval_ms, 0u);
  EXPECT_EQ(o.backoff_start_ms, 250u);
  EXPECT_EQ(o.backoff_max_ms, 30000u);
}

TEST(HyperliquidConfigTest, DeadMansSwitchBelowTenSecondsIsRefused) {
  for (const char* s : {"1", "2", "9"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(hcf_error_of(hcf_table({{"dead_mans_switch_s", s}})),
              "venues.h.dead_mans_switch_s: at least 10 (the venue wants the cancel time 5 s "
              "ahead)");
  }
  struct Case {
    const char* seconds;
    int64_t window_ms;
    int64_t refresh_ns;
  };
  const Case cases[] = {{"10", 10'000, 3'333'333'333},
                        {"1000", 1'000'000, 333'333'333'333},
                        {"0", 0, 0},
                        {"-5", 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seconds);
    const HyperliquidVenue v(VenueId{1},
                             parse_hyperliquid_config(
                                 hcf_table({{"dead_mans_switch_s", k.seconds}}), hcf_dry_run()));
    EXPECT_EQ(v.dead_mans_window_ms(), k.window_ms);
    EXPECT_EQ(v.dead_mans_refresh_ns(), k.refresh_ns);
  }
}

TEST(HyperliquidConfigTest, ARemoteClearTextUrlIsRefusedOnlyWithAKeyOutsideADryRun) {
  VenueConfig table = hcf_table();
  table.ws_url = "ws://api.hyperliquid-testnet.xyz:80/ws";
  table.rest_url = "https://api.hyperliquid-testnet.xyz";
  EXPECT_EQ(hcf_error_of(table), "(no error)");
  table.api_secret = kHcfKeyOne;
  EXPECT_EQ(hcf_error_of(table), "(no error)");  // a dry run signs nothing
  EXPECT_NE(hcf_error_of(table, {}).find("ws_url"), std::string::npos);
  table.ws_url = "ws://127.0.0.1:80/ws";
  EXPECT_EQ(hcf_error_of(table, {}), "(no error)");
  table.ws_url = "ftp://127.0.0.1/ws";
  EXPECT_NE(hcf_error_of(table).find("ws_url"), std::string::npos);
}

TEST(HyperliquidConfigTest, TheVenueMakesItsKeyOfTheSecretAndWipesTheText) {
  const std::string zeros(64, '0');
  struct Case {
    std::string secret;
    std::string error;  // empty: a usable key
  };
  const std::string not_hex = "the private key is not 64 hex digits";
  const Case cases[] = {
      {kHcfKeyOne, ""},
      {"0X" + std::string(63, '0') + "1", ""},
      {std::string(62, '0') + "AB", ""},
      {std::string(63, '0'), not_hex},
      {std::string(65, '0'), not_hex},
      {std::string(63, '0') + "g", not_hex},
      {"x", not_hex},
      {zeros, "the private key is not a valid secp256k1 key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.secret);
    VenueConfig table = hcf_table();
    table.api_secret = k.secret;
    const HyperliquidVenue v(VenueId{1}, parse_hyperliquid_config(table, {}));
    EXPECT_TRUE(v.config().api_secret.empty());
    EXPECT_EQ(v.key_error(), k.error);
    EXPECT_EQ(v.has_key(), k.error.empty());
    EXPECT_EQ(v.readiness().private_stream, k.error.empty() ? 1 : 0);
    if (k.error.empty()) {
      EXPECT_EQ(v.signer_address().size(), 42u);
    } else {
      EXPECT_TRUE(v.signer_address().empty());
    }
  }
  // No secret is no key, not a refused one; an empty account becomes the signer.
  const HyperliquidVenue none(VenueId{1}, parse_hyperliquid_config(hcf_table(), {}));
  EXPECT_FALSE(none.has_key());
  EXPECT_TRUE(none.key_error().empty());
  VenueConfig own = hcf_table();
  own.api_secret = kHcfKeyOne;
  const HyperliquidVenue self(VenueId{1}, parse_hyperliquid_config(own, {}));
  EXPECT_EQ(self.signer_address(), kHcfKeyOneAddress);
  EXPECT_EQ(self.config().api_key, kHcfKeyOneAddress);
  own.api_key = kHcfAccount;
  const HyperliquidVenue agent(VenueId{1}, parse_hyperliquid_config(own, {}));
  EXPECT_EQ(agent.config().api_key, kHcfAccount);
  EXPECT_EQ(agent.signer_address(), kHcfKeyOneAddress);
}

TEST(HyperliquidConfigTest, TheFactoryBuildsATradingVenueAndShowsARefusedKey) {
  VenueConfig keyed = hcf_table();
  keyed.api_secret = kHcfKeyOne;
  const std::unique_ptr<Venue> trading = make_hyperliquid_venue(VenueId{1}, keyed, {});
  EXPECT_EQ(trading->readiness().private_stream, 1);
  EXPECT_EQ(trading->readiness().ws_orders, 1);
  const std::unique_ptr<Venue> dry = make_hyperliquid_venue(VenueId{1}, keyed, hcf_dry_run());
  EXPECT_EQ(dry->id(), VenueId{1});
  EXPECT_EQ(dry->readiness().private_stream, 0);
  EXPECT_EQ(dry->readiness().ws_orders, 1);

  // A refused key builds a venue that cannot sign, and says so without the secret.
  (void)drain_log();
  VenueConfig bad = hcf_table();
  bad.api_secret = std::string(64, '0');
  const std::unique_ptr<Venue> refused = make_hyperliquid_venue(VenueId{2}, bad, {});
  const std::string log = drain_log();
  EXPECT_NE(log.find("venue 'h': api_secret refused: the private key is not a valid secp256k1 key"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(bad.api_secret), std::string::npos);
  EXPECT_EQ(refused->readiness().private_stream, 0);
}

TEST(HyperliquidConfigTest, TheRegistryRowBuildsThisVenueUnderEveryName) {
  std::vector<VenueKind> table;
  live::register_session_venue_kinds(table);
  for (const char* name : {"hyperliquid", "hl"}) {
    SCOPED_TRACE(name);
    const VenueKind* row = find_venue_kind(table, name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, "hyperliquid");
    EXPECT_EQ(row->factory, &make_hyperliquid_venue);
    EXPECT_TRUE(venue_kind_built(*row));
    EXPECT_EQ(row->capabilities, (std::array<uint8_t, 8>{1, 1, 1, 1, 0, 1, 0, 1}));
    ASSERT_EQ(row->keys.size(), 18u);
  }
  const char* order[] = {"dex",
                         "vault_address",
                         "order_api",
                         "l2_book",
                         "bbo",
                         "trades",
                         "stale_ms",
                         "dead_ms",
                         "ping_interval_ms",
                         "orders_per_second",
                         "posts_per_minute",
                         "address_reserve",
                         "rate_limit_refresh_s",
                         "emit_ack_from_response",
                         "cancel_on_order_channel_loss",
                         "allow_offline_reference_data",
                         "dead_mans_switch_s",
                         "latency_log_s"};
  const auto keys = hyperliquid_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].name, order[i]);
  EXPECT_EQ(keys[3].type, VenueKeyType::Boolean);
  EXPECT_EQ(keys[6].type, VenueKeyType::Integer);
}

TEST(HyperliquidConfigTest, TheLimiterHoldsThePostAndOrderWindows) {
  struct Case {
    const char* per_second;
    const char* per_minute;
    int admitted;  // of 60 order tries within one second: nine tenths of a window
  };
  const Case cases[] = {{"10", "1800", 9}, {"0", "1800", 60}, {"0", "0", 60}, {"100", "25", 22}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.per_second) + "/" + k.per_minute);
    HyperliquidVenue v(VenueId{1},
                       parse_hyperliquid_config(hcf_table({{"orders_per_second", k.per_second},
                                                           {"posts_per_minute", k.per_minute}}),
                                                hcf_dry_run()));
    SharedRate& rate = v.rate();
    const int64_t t0 = 5'000'000'000;
    int admitted = 0;
    for (int i = 0; i < 60; ++i) {
      const int64_t now = t0 + i * 1'000'000;
      if (rate.admit(1, now, true, 1.0).status == 0) {
        rate.record(1, now, true);
        ++admitted;
      }
    }
    EXPECT_EQ(admitted, k.admitted);
  }
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
