// A [venues.<name>] table of kind deribit read into the venue's settings: defaults, clamps,
// the currency list, the private URL's fallbacks, the refusals that keep connect from
// failing later, the key table, the registry row and the readiness word.

#include "quovix/venues/deribit/deribit_config.hpp"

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
#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {
namespace {

using DcfStrings = std::vector<std::string>;

constexpr const char* kDcfWs = "ws://127.0.0.1:9101/ws/api/v2";

// A table as the loader hands it over: the kind's keys as text and a loopback md URL,
// which the kind needs since it has no endpoints of its own.
VenueConfig dcf_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "drb";
  t.kind = "deribit";
  t.ws_url = kDcfWs;
  t.extra = std::move(extra);
  return t;
}

VenueConfig dcf_keyed(ConfigTextMap extra = {}) {
  VenueConfig t = dcf_table(std::move(extra));
  t.api_key = "client-id";
  t.api_secret = "client-secret";
  return t;
}

VenueFactoryContext dcf_dry_run() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

const VenueFactoryContext kDcfTrading{};

std::string dcf_error_of(const VenueConfig& table,
                         const VenueFactoryContext& context = dcf_dry_run()) {
  try {
    (void)parse_deribit_config(table, context);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DeribitConfigTest, ATableWithoutKindKeysGetsEveryDefault) {
  (void)quovix::test::drain_log();
  VenueFactoryContext context = dcf_dry_run();
  context.record_dir = "/tmp/drb-capture";
  VenueConfig table = dcf_table();
  table.source_ip = "127.0.0.1";
  table.source_interface = "lo";
  table.ca_file = "/etc/drb-ca.pem";
  table.insecure_tls = true;
  const DeribitVenueConfig c = parse_deribit_config(table, context);
  EXPECT_EQ(c.name, "drb");
  EXPECT_EQ(c.ws_url, kDcfWs);
  EXPECT_EQ(c.ws_private_url, kDcfWs);
  EXPECT_EQ(c.rest_url, "https://test.deribit.com/api/v2");  // the test network's
  EXPECT_TRUE(c.testnet);
  EXPECT_EQ(c.currencies, DcfStrings{"BTC"});
  EXPECT_EQ(c.book_interval, "100ms");
  EXPECT_EQ(c.ticker_interval, "100ms");
  EXPECT_EQ(c.trades_interval, "100ms");
  EXPECT_EQ(c.heartbeat_interval_s, 10);
  EXPECT_EQ(c.stale_ms, 10000u);
  EXPECT_EQ(c.dead_ms, 30000u);
  EXPECT_EQ(c.reject_post_only, 1);
  EXPECT_EQ(c.cancel_on_disconnect, 1);
  EXPECT_EQ(c.cancel_on_order_channel_loss, 1);
  EXPECT_EQ(c.allow_offline_reference_data, 0);
  EXPECT_EQ(c.emit_ack_from_response, 1);
  EXPECT_EQ(c.matching_engine_rate, 5);
  EXPECT_EQ(c.matching_engine_burst, 20);
  EXPECT_TRUE(c.dry_run);
  EXPECT_FALSE(c.supports_replace);  // the generic key's default, copied
  EXPECT_EQ(c.record_raw, "/tmp/drb-capture");
  EXPECT_EQ(c.source_ip, "127.0.0.1");
  EXPECT_EQ(c.source_interface, "lo");
  EXPECT_EQ(c.ca_file, "/etc/drb-ca.pem");
  EXPECT_TRUE(c.insecure_tls);
  EXPECT_DOUBLE_EQ(c.token_refresh_fraction, 0.8);
  EXPECT_EQ(c.request_timeout_ms, 5000u);

  const net::ConnectionOptions md = deribit_md_options(c);
  EXPECT_EQ(md.url, kDcfWs);
  EXPECT_EQ(md.stale_ms, 10000u);
  EXPECT_EQ(md.dead_ms, 30000u);
  EXPECT_EQ(md.backoff_start_ms, 250u);
  EXPECT_EQ(md.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(md.backoff_jitter, 1.0);
  EXPECT_EQ(md.ping_interval_ms, 0u);
  EXPECT_EQ(md.connect_timeout_ms, 10000u);
  EXPECT_FALSE(md.defer_open);
  EXPECT_FALSE(md.defer_live);
  EXPECT_EQ(md.ca_file, "/etc/drb-ca.pem");
  EXPECT_TRUE(md.insecure_tls);
  EXPECT_EQ(md.source.source_ip, "127.0.0.1");
  EXPECT_EQ(md.source.source_interface, "lo");
  // Nothing was clamped, so nothing is said.
  EXPECT_EQ(quovix::test::drain_log().find("WARN"), std::string::npos);
}

TEST(DeribitConfigTest, NumbersAreClampedAndTheDeadTimeCoversThreeHeartbeats) {
  struct Case {
    ConfigTextMap extra;
    int64_t heartbeat;
    uint32_t md_dead;
    int64_t rate;
    int64_t burst;
  };
  const Case cases[] = {
      {{{"heartbeat_interval_s", "3"}}, 10, 30000, 5, 20},
      {{{"heartbeat_interval_s", "-1"}}, 10, 30000, 5, 20},
      {{{"heartbeat_interval_s", "20"}}, 20, 60000, 5, 20},
      {{{"heartbeat_interval_s", "20"}, {"dead_ms", "90000"}}, 20, 90000, 5, 20},
      // A heartbeat whose three intervals pass 32 bits of ms saturates there.
      {{{"heartbeat_interval_s", "9000000000"}, {"dead_ms", "40000"}},
       9000000000,
       4294967295u,
       5,
       20},
      {{{"matching_engine_rate", "0"}, {"matching_engine_burst", "-3"}}, 10, 30000, 1, 1},
      {{{"matching_engine_rate", "50"}, {"matching_engine_burst", "100"}}, 10, 30000, 50, 100},
      // What extra_int cannot read falls back to the default.
      {{{"matching_engine_rate", "+7"}, {"heartbeat_interval_s", "x"}}, 10, 30000, 5, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heartbeat);
    const DeribitVenueConfig config = parse_deribit_config(dcf_table(c.extra), dcf_dry_run());
    EXPECT_EQ(config.heartbeat_interval_s, c.heartbeat);
    EXPECT_EQ(deribit_md_options(config).dead_ms, c.md_dead);
    EXPECT_EQ(config.matching_engine_rate, c.rate);
    EXPECT_EQ(config.matching_engine_burst, c.burst);
  }
}

TEST(DeribitConfigTest, StaleAndDeadAreOrderedAndRefusedAbove32Bits) {
  struct Case {
    ConfigTextMap extra;
    std::string error;
  };
  const Case cases[] = {
      {{{"stale_ms", "-5"}},
       "venue 'drb': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 30000)"},
      {{{"stale_ms", "40000"}},
       "venue 'drb': require 0 < stale_ms <= dead_ms (stale_ms = 40000, dead_ms = 30000)"},
      {{{"dead_ms", "-1"}},
       "venue 'drb': require 0 < stale_ms <= dead_ms (stale_ms = 10000, dead_ms = 0)"},
      {{{"stale_ms", "4294967296"}, {"dead_ms", "4294967296"}},
       "venue 'drb': stale_ms 4294967296 is above 4294967295"},
      {{{"dead_ms", "4294967296"}}, "venue 'drb': dead_ms 4294967296 is above 4294967295"},
      {{{"stale_ms", "4294967295"}, {"dead_ms", "4294967295"}}, "(no error)"},
      {{{"stale_ms", "30000"}}, "(no error)"},  // equal is allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(dcf_error_of(dcf_table(c.extra)), c.error);
  }
  const DeribitVenueConfig top = parse_deribit_config(
      dcf_table({{"stale_ms", "4294967295"}, {"dead_ms", "4294967295"}}), dcf_dry_run());
  EXPECT_EQ(deribit_md_options(top).stale_ms, 4294967295u);
  EXPECT_EQ(deribit_md_options(top).dead_ms, 4294967295u);
}

TEST(DeribitConfigTest, ThePrivateUrlFallsBackToWsApiUrlThenWsUrl) {
  struct Case {
    const char* kind_key;  // ws_private_url
    const char* ws_api_url;
    const char* expected;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9102/private", "ws://127.0.0.1:9103/api", "ws://127.0.0.1:9102/private"},
      {"", "ws://127.0.0.1:9103/api", "ws://127.0.0.1:9103/api"},
      {"", "", kDcfWs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    VenueConfig table = dcf_table({{"ws_private_url", c.kind_key}});
    table.ws_api_url = c.ws_api_url;
    EXPECT_EQ(parse_deribit_config(table, dcf_dry_run()).ws_private_url, c.expected);
  }
  // The venue applies the last fallback again for a record built by hand.
  DeribitVenueConfig bare;
  bare.ws_url = kDcfWs;
  const DeribitVenue venue(VenueId{0}, bare);
  EXPECT_EQ(venue.config().ws_private_url, kDcfWs);
}

TEST(DeribitConfigTest, CurrencyTextsGiveUpperCaseCodesInTheirOrder) {
  struct Case {
    const char* text;
    DcfStrings codes;  // what the list reader gives
  };
  const Case cases[] = {
      {R"([" btc","eth"])", {"BTC", "ETH"}},
      {R"(["BTC", "ETH"])", {"BTC", "ETH"}},
      {"eth", {"ETH"}},
      {"btc, eth,", {"BTC", "ETH"}},
      {"eth,btc,eth", {"ETH", "BTC", "ETH"}},
      {"['sol']", {"SOL"}},
      {"usdc-x9", {"USDC-X9"}},  // only a to z change
      {",", {}},
      {"[]", {}},
      {" , ,", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_currency_list(c.text), c.codes);
    // Through the table, an empty list keeps the default.
    const DcfStrings expected = c.codes.empty() ? DcfStrings{"BTC"} : c.codes;
    EXPECT_EQ(parse_deribit_config(dcf_table({{"currencies", c.text}}), dcf_dry_run()).currencies,
              expected);
  }
}

TEST(DeribitConfigTest, IntervalsAreTakenVerbatimWhenGiven) {
  const DeribitVenueConfig c = parse_deribit_config(
      dcf_table({{"book_interval", "agg2"}, {"ticker_interval", "raw"}, {"trades_interval", ""}}),
      dcf_dry_run());
  EXPECT_EQ(c.book_interval, "agg2");
  EXPECT_EQ(c.ticker_interval, "raw");  // not compared with the venue's words
  EXPECT_EQ(c.trades_interval, "100ms");
}

TEST(DeribitConfigTest, BooleansReadOnlyTheirTrueSpellings) {
  struct Flag {
    const char* text;
    uint8_t default_true;   // reject_post_only, cancel_on_*, emit_ack_from_response
    uint8_t default_false;  // allow_offline_reference_data
  };
  const Flag flags[] = {{"", 1, 0},     {"true", 1, 1},  {"1", 1, 1}, {"yes", 1, 1},
                        {"TRUE", 0, 0}, {"false", 0, 0}, {"0", 0, 0}, {"on", 0, 0}};
  for (const Flag& f : flags) {
    SCOPED_TRACE(std::string("'") + f.text + "'");
    const DeribitVenueConfig c =
        parse_deribit_config(dcf_table({{"reject_post_only", f.text},
                                        {"cancel_on_disconnect", f.text},
                                        {"cancel_on_order_channel_loss", f.text},
                                        {"emit_ack_from_response", f.text},
                                        {"allow_offline_reference_data", f.text}}),
                             dcf_dry_run());
    EXPECT_EQ(c.reject_post_only, f.default_true);
    EXPECT_EQ(c.cancel_on_disconnect, f.default_true);
    EXPECT_EQ(c.cancel_on_order_channel_loss, f.default_true);
    EXPECT_EQ(c.emit_ack_from_response, f.default_true);
    EXPECT_EQ(c.allow_offline_reference_data, f.default_false);
  }
}

TEST(DeribitConfigTest, UrlsNoConnectionTakesAreRefusedNamingTheKey) {
  struct Case {
    const char* label;
    VenueConfig table;
    std::string error;
  };
  VenueConfig md = dcf_table();
  md.ws_url = "ftp://127.0.0.1/ws";
  VenueConfig priv = dcf_table({{"ws_private_url", "http://127.0.0.1/private"}});
  VenueConfig api = dcf_table();
  api.ws_api_url = "ws//broken";
  VenueConfig rest = dcf_table();
  rest.rest_url = "ftp://127.0.0.1";
  VenueConfig rest_ws = dcf_table();
  rest_ws.rest_url = "wss://test.deribit.com";
  VenueConfig rest_bad = dcf_table();
  rest_bad.rest_url = "nonsense";
  const Case cases[] = {
      {"ws_url", md,
       "venue 'drb': ws_url: Connection: url scheme must be ws or wss: ftp://127.0.0.1/ws"},
      {"ws_private_url", priv,
       "venue 'drb': ws_private_url: Connection: url scheme must be ws or wss: "
       "http://127.0.0.1/private"},
      {"ws_api_url", api, "venue 'drb': ws_api_url: Connection: invalid url: ws//broken"},
      {"rest_url", rest,
       "venue 'drb': rest_url must be an http or https URL, not 'ftp://127.0.0.1'"},
      {"rest_url wss", rest_ws,
       "venue 'drb': rest_url must be an http or https URL, not 'wss://test.deribit.com'"},
      {"rest_url text", rest_bad,
       "venue 'drb': rest_url must be an http or https URL, not 'nonsense'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dcf_error_of(c.table), c.error);
  }
  VenueConfig fine = dcf_table();
  fine.ws_url = "wss://test.deribit.com/ws/api/v2";
  fine.rest_url = "https://test.deribit.com/api/v2";
  EXPECT_EQ(dcf_error_of(fine), "(no error)");
}

TEST(DeribitConfigTest, KeysTravelOnlyOverEncryptedOrLoopbackLinks) {
  const std::string tail =
      " is not encrypted: with API keys, use https or wss (plain http and ws only to a loopback "
      "host)";
  VenueConfig priv = dcf_keyed({{"ws_private_url", "ws://test.deribit.com/ws/api/v2"}});
  EXPECT_EQ(dcf_error_of(priv, kDcfTrading),
            "venue 'drb': ws_private_url ws://test.deribit.com/ws/api/v2" + tail);
  EXPECT_EQ(dcf_error_of(priv, dcf_dry_run()), "(no error)");  // nothing keyed goes out
  VenueConfig unkeyed = priv;
  unkeyed.api_secret.clear();
  EXPECT_EQ(dcf_error_of(unkeyed, kDcfTrading), "(no error)");

  // The private URL that came from ws_url is refused under that key.
  VenueConfig via_md = dcf_keyed();
  via_md.ws_url = "ws://test.deribit.com/ws/api/v2";
  EXPECT_EQ(dcf_error_of(via_md, kDcfTrading),
            "venue 'drb': ws_url ws://test.deribit.com/ws/api/v2" + tail);
  // Market data alone carries no secret.
  via_md.extra["ws_private_url"] = "wss://test.deribit.com/ws/api/v2";
  EXPECT_EQ(dcf_error_of(via_md, kDcfTrading), "(no error)");

  VenueConfig rest = dcf_keyed();
  rest.rest_url = "http://test.deribit.com/api/v2";
  EXPECT_EQ(dcf_error_of(rest, kDcfTrading),
            "venue 'drb': rest_url http://test.deribit.com/api/v2" + tail);
  rest.rest_url = "http://127.0.0.1:9100";
  EXPECT_EQ(dcf_error_of(rest, kDcfTrading), "(no error)");
}

TEST(DeribitConfigTest, KeyTableRowsInOrderWithTheirTypesAndHelp) {
  struct Row {
    const char* name;
    VenueKeyType type;
    const char* help;
  };
  const Row rows[] = {
      {"stale_ms", VenueKeyType::Integer,
       "no traffic for this long marks the feed stale and pulls the venue's quotes, ms (default "
       "10000)"},
      {"dead_ms", VenueKeyType::Integer,
       "no traffic for this long forces a reconnect, ms; raised to three heartbeat intervals, "
       "30000 by default"},
      {"allow_offline_reference_data", VenueKeyType::Boolean,
       "start without REST reference data, using the configured tick and lot (default false)"},
      {"cancel_on_order_channel_loss", VenueKeyType::Boolean,
       "cancel all orders over REST when order entry drops (default true)"},
      {"emit_ack_from_response", VenueKeyType::Boolean,
       "acknowledge orders from the request response, not the event stream (default true)"},
      {"ws_private_url", VenueKeyType::String,
       "private WebSocket URL; empty = derived from ws_url"},
      {"currencies", VenueKeyType::Any,
       "currencies for reference data, user channels and reconciliation, \"BTC\" or [\"BTC\", "
       "\"ETH\"] (default \"BTC\")"},
      {"book_interval", VenueKeyType::String, "book channel interval, 100ms (default) | agg2"},
      {"ticker_interval", VenueKeyType::String, "ticker channel interval, 100ms (default) | agg2"},
      {"trades_interval", VenueKeyType::String, "trades channel interval, 100ms (default) | agg2"},
      {"heartbeat_interval_s", VenueKeyType::Integer,
       "public/set_heartbeat interval, s, at least 10"},
      {"reject_post_only", VenueKeyType::Boolean,
       "reject crossing post-only orders instead of repricing them (default true)"},
      {"cancel_on_disconnect", VenueKeyType::Boolean,
       "cancel-on-disconnect on the order connection (default true)"},
      {"matching_engine_rate", VenueKeyType::Integer,
       "order requests per second of the account tier (default 5)"},
      {"matching_engine_burst", VenueKeyType::Integer,
       "order request burst of the account tier (default 20)"},
  };
  const auto keys = deribit_keys();
  ASSERT_EQ(keys.size(), std::size(rows));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(keys[i].name, rows[i].name);
    EXPECT_EQ(keys[i].type, rows[i].type);
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_EQ(keys[i].help, rows[i].help);
  }
}

TEST(DeribitConfigTest, KindRowRegistryAndFactory) {
  const VenueKind& row = deribit_kind();
  EXPECT_EQ(row.kind, "deribit");
  EXPECT_EQ(row.description, "Deribit options and futures");
  EXPECT_TRUE(row.aliases.empty());
  EXPECT_EQ(row.keys.data(), deribit_keys().data());
  EXPECT_EQ(row.keys.size(), 15u);
  EXPECT_EQ(row.capabilities, (std::array<uint8_t, 8>{1, 1, 1, 1, 0, 1, 0, 1}));
  EXPECT_EQ(row.factory, &make_deribit_venue);

  // The session's registry takes this row in place of the stand-in.
  std::vector<VenueKind> table;
  live::register_session_venue_kinds(table);
  const VenueKind* registered = find_venue_kind(table, "deribit");
  ASSERT_NE(registered, nullptr);
  EXPECT_TRUE(venue_kind_built(*registered));
  EXPECT_EQ(registered->factory, &make_deribit_venue);
  EXPECT_EQ(registered->keys.size(), 15u);

  VenueConfig keyed = dcf_keyed({{"matching_engine_burst", "7"}, {"matching_engine_rate", "3"}});
  keyed.supports_replace = true;
  const std::unique_ptr<Venue> v = row.factory(VenueId{3}, keyed, kDcfTrading);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->id(), VenueId{3});
  EXPECT_EQ(v->name(), "drb");
  auto& drb = static_cast<DeribitVenue&>(*v);
  EXPECT_EQ(drb.config().api_key, "client-id");
  EXPECT_EQ(drb.config().api_secret, "client-secret");
  EXPECT_FALSE(drb.config().dry_run);
  // The order bucket of the account tier starts full.
  EXPECT_EQ(drb.token_bucket().capacity, 7000);
  EXPECT_EQ(drb.token_bucket().rate, 3000);
  EXPECT_EQ(drb.token_bucket().tokens, 7000);
  EXPECT_EQ(drb.token_bucket().last, 0);
  EXPECT_EQ(drb.order_table().count(), 0u);
  EXPECT_EQ(drb.tick_steps(0).base_tick, 0);
  EXPECT_FALSE(drb.connected());

  try {
    (void)row.factory(VenueId{2}, dcf_table({{"stale_ms", "-5"}}), dcf_dry_run());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "venue 'drb': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 30000)");
  }
}

TEST(DeribitConfigTest, ReadinessPacksAmendsAndThePrivateStream) {
  struct Case {
    const char* label;
    bool dry_run;
    const char* key;
    const char* secret;
    bool replace;
    uint64_t packed;  // bytes 0 amends, 1 ready, 2 WebSocket orders, 3 private stream
  };
  const Case cases[] = {
      {"trading with keys", false, "k", "s", true, 0x01'01'01'01},
      {"dry run with keys", true, "k", "s", true, 0x00'01'01'01},
      {"empty secret", false, "k", "", true, 0x00'01'01'01},
      {"empty key", false, "", "s", true, 0x00'01'01'01},
      {"no amends", false, "k", "s", false, 0x01'01'01'00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VenueConfig table = dcf_table();
    table.api_key = c.key;
    table.api_secret = c.secret;
    table.supports_replace = c.replace;
    const std::unique_ptr<Venue> v =
        make_deribit_venue(VenueId{0}, table, c.dry_run ? dcf_dry_run() : kDcfTrading);
    EXPECT_EQ(v->readiness().packed(), c.packed);
  }
}

}  // namespace
}  // namespace quovix::venues::deribit
