#include "quovix/venues/bybit/bybit_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "quovix/config/config.hpp"
#include "support/log_capture.hpp"
#include "venues/bybit/bybit_venue.hpp"

namespace quovix::venues::bybit {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

VenueConfig cfg_bybit_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "by";
  t.kind = "bybit";
  t.ws_url = "wss://stream-testnet.bybit.com/v5/public/spot";
  t.rest_url = "https://api-testnet.bybit.com";
  t.api_key = "key";
  t.api_secret = "secret";
  t.extra = std::move(extra);
  return t;
}

VenueFactoryContext cfg_dry_run() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

std::string cfg_error_of(const VenueConfig& table,
                         const VenueFactoryContext& context = cfg_dry_run()) {
  try {
    (void)parse_bybit_config(table, context);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BybitConfigTest, TableWithoutKindKeysGivesEveryDefault) {
  drain_log();
  VenueFactoryContext context = cfg_dry_run();
  context.record_dir = "/tmp/capture";
  VenueConfig table = cfg_bybit_table();
  table.source_ip = "127.0.0.1";
  table.ca_file = "/etc/ca.pem";
  const BybitVenueConfig c = parse_bybit_config(table, context);
  EXPECT_EQ(c.name, "by");
  EXPECT_EQ(c.category, BybitCategory::Spot);
  EXPECT_EQ(category_text(c.category), "spot");
  EXPECT_EQ(c.ws_private_url, "wss://stream-testnet.bybit.com/v5/private");
  EXPECT_EQ(c.ws_api_url, "wss://stream-testnet.bybit.com/v5/trade");
  EXPECT_EQ(c.rest_url, "https://api-testnet.bybit.com");
  EXPECT_EQ(c.api_key, "key");
  EXPECT_EQ(c.api_secret, "secret");
  EXPECT_EQ(c.recv_window_ms, 3000);
  EXPECT_TRUE(c.dry_run);
  EXPECT_TRUE(c.ws_orders);
  EXPECT_EQ(c.depth, 50);
  EXPECT_EQ(c.stale_ms, 2000);
  EXPECT_EQ(c.dead_ms, 30000);
  EXPECT_EQ(c.ping_interval_ms, 20000);
  EXPECT_EQ(c.orders_per_second, 10);
  EXPECT_EQ(c.dead_mans_switch_s, 0);
  EXPECT_TRUE(c.position_from_stream);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_TRUE(c.emit_ack_from_response);
  EXPECT_FALSE(c.position_from_wallet);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_FALSE(c.supports_replace);
  EXPECT_EQ(c.auth_expiry_ms, 10000);
  EXPECT_DOUBLE_EQ(c.order_rate_threshold, 0.9);
  EXPECT_EQ(c.blocking_timeout_ms, 5000);
  EXPECT_EQ(c.record_dir, "/tmp/capture");
  EXPECT_EQ(c.source_ip, "127.0.0.1");
  EXPECT_EQ(c.ca_file, "/etc/ca.pem");

  const net::ConnectionOptions md = bybit_connection_options(c, c.ws_url, false, false);
  EXPECT_EQ(md.url, c.ws_url);
  EXPECT_EQ(md.stale_ms, 2000u);
  EXPECT_EQ(md.dead_ms, 45000u);  // 2 x 20000 + 5000 over the configured 30000
  EXPECT_EQ(md.backoff_start_ms, 250u);
  EXPECT_EQ(md.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(md.backoff_jitter, 1.0);
  EXPECT_EQ(md.ping_interval_ms, 0u);
  EXPECT_EQ(md.connect_timeout_ms, 10000u);
  EXPECT_EQ(md.recv_buffer_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(md.send_buffer_bytes, 1024u * 1024);
  EXPECT_EQ(md.ca_file, "/etc/ca.pem");
  EXPECT_EQ(md.source.source_ip, "127.0.0.1");
  EXPECT_FALSE(md.defer_open);
  EXPECT_FALSE(md.defer_live);
  const net::ConnectionOptions priv = bybit_connection_options(c, c.ws_private_url, true, true);
  EXPECT_TRUE(priv.defer_open);
  EXPECT_TRUE(priv.defer_live);
  const net::ConnectionOptions trade = bybit_connection_options(c, c.ws_api_url, true, false);
  EXPECT_TRUE(trade.defer_open);
  EXPECT_FALSE(trade.defer_live);
  EXPECT_EQ(drain_log().find("WARN"), std::string::npos);
}

TEST(BybitConfigTest, ExplicitUrlsAndDerivedOnesKeepANonDefaultPort) {
  VenueConfig table = cfg_bybit_table({{"ws_private_url", "ws://127.0.0.1:9002/p"}});
  table.ws_url = "ws://127.0.0.1:9001/v5/public/linear";
  table.ws_api_url = "ws://127.0.0.1:9003/t";
  BybitVenueConfig c = parse_bybit_config(table, cfg_dry_run());
  EXPECT_EQ(c.ws_private_url, "ws://127.0.0.1:9002/p");
  EXPECT_EQ(c.ws_api_url, "ws://127.0.0.1:9003/t");
  table.extra.clear();
  table.ws_api_url.clear();
  c = parse_bybit_config(table, cfg_dry_run());
  EXPECT_EQ(c.ws_private_url, "ws://127.0.0.1:9001/v5/private");
  EXPECT_EQ(c.ws_api_url, "ws://127.0.0.1:9001/v5/trade");
}

TEST(BybitConfigTest, ClampedValuesAreUsedAndLogged) {
  struct Case {
    const char* key;
    const char* given;
    int32_t BybitVenueConfig::*field;
    int32_t used;
    bool warns;
  };
  const Case cases[] = {
      {"depth", "200", &BybitVenueConfig::depth, 200, false},
      {"depth", "1000", &BybitVenueConfig::depth, 1000, false},
      {"depth", "abc", &BybitVenueConfig::depth, 50, false},  // unreadable: the default
      {"dead_mans_switch_s", "1", &BybitVenueConfig::dead_mans_switch_s, 3, true},
      {"dead_mans_switch_s", "2", &BybitVenueConfig::dead_mans_switch_s, 3, true},
      {"dead_mans_switch_s", "3", &BybitVenueConfig::dead_mans_switch_s, 3, false},
      {"dead_mans_switch_s", "301", &BybitVenueConfig::dead_mans_switch_s, 300, true},
      {"dead_mans_switch_s", "-5", &BybitVenueConfig::dead_mans_switch_s, 0, true},
      {"dead_mans_switch_s", "0", &BybitVenueConfig::dead_mans_switch_s, 0, false},
      {"ping_interval_ms", "10", &BybitVenueConfig::ping_interval_ms, 1000, true},
      {"ping_interval_ms", "1000", &BybitVenueConfig::ping_interval_ms, 1000, false},
      {"orders_per_second", "-1", &BybitVenueConfig::orders_per_second, 0, true},
      {"orders_per_second", "0", &BybitVenueConfig::orders_per_second, 0, false},
      {"stale_ms", "1500", &BybitVenueConfig::stale_ms, 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.given);
    drain_log();
    const BybitVenueConfig config =
        parse_bybit_config(cfg_bybit_table({{c.key, c.given}}), cfg_dry_run());
    EXPECT_EQ(config.*c.field, c.used);
    const std::string line =
        "venue 'by': " + std::string(c.key) + " " + c.given + " -> " + std::to_string(c.used);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, line), c.warns ? 1u : 0u) << log;
    if (!c.warns) {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    }
  }
}

TEST(BybitConfigTest, ReceiveWindowBelowOneBecomes5000) {
  for (const int32_t given : {0, -3}) {
    drain_log();
    VenueConfig table = cfg_bybit_table();
    table.recv_window_ms = given;
    EXPECT_EQ(parse_bybit_config(table, cfg_dry_run()).recv_window_ms, 5000);
    EXPECT_NE(drain_log().find("venue 'by': recv_window_ms " + std::to_string(given) + " -> 5000"),
              std::string::npos);
  }
  VenueConfig table = cfg_bybit_table();
  table.recv_window_ms = 1;
  EXPECT_EQ(parse_bybit_config(table, cfg_dry_run()).recv_window_ms, 1);
}

TEST(BybitConfigTest, SlowPingsRaiseTheConnectionsDeadTime) {
  const BybitVenueConfig c = parse_bybit_config(
      cfg_bybit_table({{"ping_interval_ms", "30000"}, {"dead_ms", "30000"}}), cfg_dry_run());
  EXPECT_EQ(bybit_connection_options(c, c.ws_url, false, false).dead_ms, 65000u);
  const BybitVenueConfig longer =
      parse_bybit_config(cfg_bybit_table({{"dead_ms", "90000"}}), cfg_dry_run());
  EXPECT_EQ(bybit_connection_options(longer, longer.ws_url, false, false).dead_ms, 90000u);
}

TEST(BybitConfigTest, CategoryOrderApiAndBooleans) {
  EXPECT_EQ(parse_bybit_config(cfg_bybit_table({{"category", "linear"}}), cfg_dry_run()).category,
            BybitCategory::Linear);
  EXPECT_EQ(parse_bybit_config(cfg_bybit_table({{"category", "spot"}}), cfg_dry_run()).category,
            BybitCategory::Spot);
  EXPECT_EQ(parse_bybit_config(cfg_bybit_table({{"category", ""}}), cfg_dry_run()).category,
            BybitCategory::Spot);
  EXPECT_FALSE(
      parse_bybit_config(cfg_bybit_table({{"order_api", "rest"}}), cfg_dry_run()).ws_orders);
  EXPECT_TRUE(parse_bybit_config(cfg_bybit_table({{"order_api", "ws"}}), cfg_dry_run()).ws_orders);

  struct Flag {
    const char* text;
    bool default_false;  // position_from_wallet
    bool default_true;   // position_from_stream
  };
  const Flag flags[] = {{"true", true, true}, {"1", true, true},      {"yes", true, true},
                        {"", false, true},    {"TRUE", false, false}, {"no", false, false}};
  for (const Flag& f : flags) {
    SCOPED_TRACE(std::string("'") + f.text + "'");
    const BybitVenueConfig c =
        parse_bybit_config(cfg_bybit_table({{"position_from_wallet", f.text},
                                            {"position_from_stream", f.text},
                                            {"allow_offline_reference_data", f.text},
                                            {"cancel_on_order_channel_loss", f.text},
                                            {"emit_ack_from_response", f.text}}),
                           cfg_dry_run());
    EXPECT_EQ(c.position_from_wallet, f.default_false);
    EXPECT_EQ(c.allow_offline_reference_data, f.default_false);
    EXPECT_EQ(c.position_from_stream, f.default_true);
    EXPECT_EQ(c.cancel_on_order_channel_loss, f.default_true);
    EXPECT_EQ(c.emit_ack_from_response, f.default_true);
  }
}

TEST(BybitConfigTest, RefusedTablesNameWhatWasWrong) {
  struct Case {
    ConfigTextMap extra;
    std::string error;
  };
  const Case cases[] = {
      {{{"category", "Linear"}}, R"([venues.by] category = "Linear": expected "spot" or "linear")"},
      {{{"category", "inverse"}},
       R"([venues.by] category = "inverse": expected "spot" or "linear")"},
      {{{"depth", "1"}},
       "venue 'by': depth 1 is the top-of-book topic, not a depth book: use 50, 200 or 1000"},
      // The venue's depths (https://bybit-exchange.github.io/docs/v5/websocket/public/orderbook):
      // 1, 50, 200 and 1000 on spot and linear.
      {{{"depth", "0"}},
       "venue 'by': depth 0 is no order book depth of the venue (1, 50, 200, 1000): use 50, 200 "
       "or 1000"},
      {{{"depth", "5000"}},
       "venue 'by': depth 5000 is no order book depth of the venue (1, 50, 200, 1000): use 50, "
       "200 or 1000"},
      {{{"depth", "25"}},
       "venue 'by': depth 25 is no order book depth of the venue (1, 50, 200, 1000): use 50, 200 "
       "or 1000"},
      {{{"depth", "500"}},
       "venue 'by': depth 500 is no order book depth of the venue (1, 50, 200, 1000): use 50, "
       "200 or 1000"},
      {{{"order_api", "WS"}}, "venue 'by': order_api must be ws or rest, not 'WS'"},
      {{{"order_api", "Rest"}}, "venue 'by': order_api must be ws or rest, not 'Rest'"},
      {{{"stale_ms", "5000"}, {"dead_ms", "4000"}},
       "venue 'by': require 0 < stale_ms <= dead_ms (stale_ms = 5000, dead_ms = 4000)"},
      {{{"stale_ms", "0"}},
       "venue 'by': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 30000)"},
      {{{"dead_ms", "-1"}},
       "venue 'by': require 0 < stale_ms <= dead_ms (stale_ms = 2000, dead_ms = 0)"},
      {{{"dead_ms", "3000000000"}}, "venue 'by': dead_ms 3000000000 is above 2147483647"},
      {{{"ws_private_url", "https://stream-testnet.bybit.com/p"}},
       "venue 'by': ws_private_url: Connection: url scheme must be ws or wss: "
       "https://stream-testnet.bybit.com/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(cfg_error_of(cfg_bybit_table(c.extra)), c.error);
  }
}

TEST(BybitConfigTest, BadUrlsFailInTheFactory) {
  VenueConfig table = cfg_bybit_table();
  table.ws_url = "https://stream-testnet.bybit.com/v5/public/spot";
  EXPECT_EQ(cfg_error_of(table),
            "venue 'by': ws_url: Connection: url scheme must be ws or wss: "
            "https://stream-testnet.bybit.com/v5/public/spot");
  table.ws_url = "wss://";
  EXPECT_EQ(cfg_error_of(table), "venue 'by': ws_url: Connection: invalid url: wss://");
  table = cfg_bybit_table();
  table.ws_api_url = "not a url";
  EXPECT_EQ(cfg_error_of(table), "venue 'by': ws_api_url: Connection: invalid url: not a url");
  table = cfg_bybit_table();
  table.rest_url = "wss://api-testnet.bybit.com";
  EXPECT_EQ(cfg_error_of(table),
            "venue 'by': rest_url must be an http or https URL, not 'wss://api-testnet.bybit.com'");
}

TEST(BybitConfigTest, KeysGoOnlyOverEncryptedOrLoopbackLinks) {
  const VenueFactoryContext trading{};
  VenueConfig table = cfg_bybit_table();
  table.rest_url = "http://api-testnet.bybit.com";
  EXPECT_EQ(
      cfg_error_of(table, trading),
      "venue 'by': rest_url http://api-testnet.bybit.com is not encrypted: with API keys, use "
      "https or wss (plain http and ws only to a loopback host)");
  table = cfg_bybit_table();
  table.ws_url = "ws://stream-testnet.bybit.com/v5/public/spot";
  EXPECT_NE(cfg_error_of(table, trading).find("venue 'by': ws_url ws://stream-testnet.bybit.com"),
            std::string::npos);
  // Without keys, in a dry run, or to a loopback host a plain link is fine.
  EXPECT_EQ(cfg_error_of(table, cfg_dry_run()), "(no error)");
  table.api_key.clear();
  table.api_secret.clear();
  EXPECT_EQ(cfg_error_of(table, trading), "(no error)");
  table = cfg_bybit_table();
  table.ws_url = "ws://127.0.0.1:9001/v5/public/spot";
  table.rest_url = "http://localhost:9000";
  EXPECT_EQ(cfg_error_of(table, trading), "(no error)");
}

TEST(BybitConfigTest, KeyTableRowsInOrderWithTheirTypes) {
  struct Row {
    const char* name;
    VenueKeyType type;
  };
  const Row rows[] = {
      {"category", VenueKeyType::String},
      {"stale_ms", VenueKeyType::Integer},
      {"dead_ms", VenueKeyType::Integer},
      {"order_api", VenueKeyType::String},
      {"allow_offline_reference_data", VenueKeyType::Boolean},
      {"dead_mans_switch_s", VenueKeyType::Integer},
      {"cancel_on_order_channel_loss", VenueKeyType::Boolean},
      {"emit_ack_from_response", VenueKeyType::Boolean},
      {"depth", VenueKeyType::Integer},
      {"ws_private_url", VenueKeyType::String},
      {"ping_interval_ms", VenueKeyType::Integer},
      {"orders_per_second", VenueKeyType::Integer},
      {"position_from_wallet", VenueKeyType::Boolean},
      {"position_from_stream", VenueKeyType::Boolean},
  };
  const auto keys = bybit_keys();
  ASSERT_EQ(keys.size(), std::size(rows));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(keys[i].name, rows[i].name);
    EXPECT_EQ(keys[i].type, rows[i].type);
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_FALSE(keys[i].help.empty());
  }
  EXPECT_EQ(keys[2].help,
            "no traffic for this long forces a reconnect, ms; raised to at least 45000");
  EXPECT_EQ(keys[8].help, "order book subscription depth: 50, 200 or 1000");
}

TEST(BybitConfigTest, KindRowAndFactory) {
  const VenueKind& row = bybit_kind();
  EXPECT_EQ(row.kind, "bybit");
  EXPECT_EQ(row.description, "Bybit v5 spot and linear perpetuals");
  ASSERT_EQ(row.aliases.size(), 1u);
  EXPECT_EQ(row.aliases[0], "bybit_spot");
  EXPECT_EQ(row.keys.size(), 14u);
  EXPECT_EQ(row.capabilities, (std::array<uint8_t, 8>{1, 1, 1, 1, 0, 1, 0, 1}));
  EXPECT_EQ(row.factory, &make_bybit_venue);

  // A venue that may send orders is built as one, keys and all.
  const std::unique_ptr<Venue> trading =
      make_bybit_venue(VenueId{3}, cfg_bybit_table(), VenueFactoryContext{});
  ASSERT_NE(trading, nullptr);
  EXPECT_EQ(trading->id(), VenueId{3});
  EXPECT_FALSE(trading->start_refused());
  EXPECT_FALSE(static_cast<BybitVenue&>(*trading).config().dry_run);
  // A bad table is refused.
  try {
    (void)make_bybit_venue(VenueId{2}, cfg_bybit_table({{"category", "x"}}), VenueFactoryContext{});
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), R"([venues.by] category = "x": expected "spot" or "linear")");
  }
  const std::unique_ptr<Venue> venue =
      make_bybit_venue(VenueId{2}, cfg_bybit_table(), cfg_dry_run());
  ASSERT_NE(venue, nullptr);
  EXPECT_EQ(venue->id(), VenueId{2});
  EXPECT_EQ(venue->name(), "by");
  EXPECT_FALSE(venue->start_refused());
}

}  // namespace
}  // namespace quovix::venues::bybit
