// A [venues.<name>] table of kind gate_usdt read into the venue's settings: defaults,
// clamps and their warnings, the refusals that keep connect from failing later, the
// factory's refusal of a table that could trade, the registry row, the readiness word,
// the order limiter and the countdown figures.

#include "quovix/venues/gate/gate_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/live/session_kinds.hpp"
#include "support/log_capture.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::drain_log;

VenueConfig gcf_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "g";
  t.kind = "gate_usdt";
  t.extra = std::move(extra);
  return t;
}

VenueFactoryContext gcf_dry_run() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

std::string gcf_error_of(const VenueConfig& table,
                         const VenueFactoryContext& context = gcf_dry_run()) {
  try {
    (void)parse_gate_config(table, context);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(GateConfigTest, ATableWithoutKindKeysGetsEveryDefault) {
  VenueFactoryContext context = gcf_dry_run();
  context.record_dir = "/tmp/g-capture";
  VenueConfig table = gcf_table();
  table.source_interface = "lo";
  table.supports_replace = true;
  const GateUsdtVenueConfig c = parse_gate_config(table, context);
  EXPECT_EQ(c.name, "g");
  EXPECT_EQ(c.ws_url, kTestnetWsUrl);
  EXPECT_EQ(c.rest_url, kTestnetRestUrl);
  EXPECT_EQ(c.settle, "usdt");
  EXPECT_TRUE(c.dry_run);
  EXPECT_TRUE(c.ws_orders);
  EXPECT_TRUE(c.emit_ack_from_response);
  EXPECT_TRUE(c.position_from_stream);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_FALSE(c.fetch_fees);
  EXPECT_TRUE(c.supports_replace);
  EXPECT_EQ(c.book_level, 50u);
  EXPECT_EQ(c.stale_ms, 2000u);
  EXPECT_EQ(c.dead_ms, 30000u);
  EXPECT_EQ(c.ping_interval_ms, 15000u);
  EXPECT_EQ(c.orders_per_second, 50u);
  EXPECT_EQ(c.dead_mans_switch_s, 0);
  EXPECT_EQ(c.record_dir, "/tmp/g-capture");
  EXPECT_EQ(c.source_interface, "lo");
  EXPECT_EQ(c.rest_timeout_ms, 5000);
}

TEST(GateConfigTest, SettleIsLowerCasedAndAnUnknownCodeIsQuotedAsWritten) {
  struct Case {
    const char* written;
    const char* settle;  // null: refused
  };
  const Case cases[] = {{"USDT", "usdt"}, {"Btc", "btc"}, {"usd1", "usd1"}, {"", "usdt"},
                        {"usdc", nullptr}, {"USDC", nullptr}, {"usdt ", nullptr}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.written);
    const VenueConfig table = gcf_table({{"settle", k.written}});
    if (k.settle != nullptr) {
      EXPECT_EQ(parse_gate_config(table, gcf_dry_run()).settle, k.settle);
    } else {
      EXPECT_EQ(gcf_error_of(table), std::string("venues.g.settle: expected usdt, usd1 or btc, "
                                                 "got \"") + k.written + "\"");
    }
  }
  // A btc settle keeps the USDT stream path unless the table names its own.
  EXPECT_EQ(parse_gate_config(gcf_table({{"settle", "btc"}}), gcf_dry_run()).ws_url,
            kTestnetWsUrl);
  // The settle check comes first.
  EXPECT_EQ(gcf_error_of(gcf_table({{"settle", "usdc"}, {"book_level", "100"}})),
            "venues.g.settle: expected usdt, usd1 or btc, got \"usdc\"");
}

TEST(GateConfigTest, OrderApiAndBookLevelTakeOnlyTheirNamedValues) {
  struct Case {
    const char* key;
    const char* value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"order_api", "rest", ""},
      {"order_api", "ws", ""},
      {"order_api", "", ""},
      {"order_api", "REST", "venue 'g': order_api: expected ws or rest, got \"REST\""},
      {"order_api", "fix", "venue 'g': order_api: expected ws or rest, got \"fix\""},
      {"book_level", "400", ""},
      {"book_level", "50", ""},
      {"book_level", "abc", ""},  // not a number: the default
      {"book_level", "100", "venues.g.book_level: expected 50 or 400, got 100"},
      {"book_level", "0", "venues.g.book_level: expected 50 or 400, got 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value);
    const VenueConfig table = gcf_table({{k.key, k.value}});
    EXPECT_EQ(gcf_error_of(table), k.error.empty() ? "(no error)" : k.error);
  }
  EXPECT_FALSE(parse_gate_config(gcf_table({{"order_api", "rest"}}), gcf_dry_run()).ws_orders);
  EXPECT_EQ(parse_gate_config(gcf_table({{"book_level", "400"}}), gcf_dry_run()).book_level,
            400u);
  EXPECT_EQ(parse_gate_config(gcf_table({{"book_level", "abc"}}), gcf_dry_run()).book_level, 50u);
}

TEST(GateConfigTest, ClampedIntegersAreUsedAndSaidSo) {
  struct Case {
    const char* key;
    const char* value;
    int64_t used;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"ping_interval_ms", "500", 1000, "venue 'g': ping_interval_ms 500 -> 1000"},
      {"ping_interval_ms", "2000", 2000, ""},
      {"orders_per_second", "-3", 0, "venue 'g': orders_per_second -3 -> 0"},
      {"orders_per_second", "0", 0, ""},
      {"dead_mans_switch_s", "-1", 0, "venue 'g': dead_mans_switch_s -1 -> 0"},
      {"dead_ms", "-5", 0, "venue 'g': dead_ms -5 -> 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value);
    (void)drain_log();
    const GateUsdtVenueConfig c = parse_gate_config(gcf_table({{k.key, k.value}}), gcf_dry_run());
    const std::string key = k.key;
    const int64_t got = key == "ping_interval_ms"    ? c.ping_interval_ms
                        : key == "orders_per_second" ? c.orders_per_second
                        : key == "dead_ms"           ? c.dead_ms
                                                     : c.dead_mans_switch_s;
    EXPECT_EQ(got, k.used);
    const std::string log = drain_log();
    if (k.warning.empty()) {
      EXPECT_EQ(log.find("->"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(k.warning), std::string::npos) << log;
    }
  }
}

TEST(GateConfigTest, StaleIsCheckedAgainstTheRaisedDeadTime) {
  // dead 30000 with pings every 15000 ms is 35000 ms on the connections.
  EXPECT_EQ(gcf_error_of(gcf_table({{"stale_ms", "34000"}})), "(no error)");
  EXPECT_EQ(gcf_error_of(gcf_table({{"stale_ms", "35000"}})), "(no error)");
  EXPECT_EQ(gcf_error_of(gcf_table({{"stale_ms", "35001"}})),
            "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 35001, dead_ms = 35000)");
  EXPECT_EQ(gcf_error_of(gcf_table({{"stale_ms", "-1"}})),
            "venue 'g': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 35000)");
  // Even a dead time of 0 is raised to two pings and 5 s.
  EXPECT_EQ(gcf_error_of(gcf_table({{"dead_ms", "0"}, {"ping_interval_ms", "1000"}})),
            "(no error)");
}

TEST(GateConfigTest, ConnectionsRaiseTheDeadTimeAndAskForDecimalSizes) {
  struct Case {
    const char* dead;
    const char* ping;
    uint32_t raised;
  };
  const Case cases[] = {{"30000", "15000", 35000}, {"60000", "15000", 60000},
                        {"0", "1000", 7000}, {"4294967295", "4294967295", 4294967295u}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.dead) + "/" + k.ping);
    const GateUsdtVenueConfig c =
        parse_gate_config(gcf_table({{"dead_ms", k.dead}, {"ping_interval_ms", k.ping}}),
                          gcf_dry_run());
    EXPECT_EQ(gate_dead_ms(c), k.raised);
    EXPECT_EQ(make_connection_options(c, false, false).dead_ms, k.raised);
  }
  const GateUsdtVenueConfig c = parse_gate_config(gcf_table(), gcf_dry_run());
  const net::ConnectionOptions md = make_connection_options(c, false, false);
  EXPECT_EQ(md.url, kTestnetWsUrl);
  EXPECT_EQ(md.extra_headers, "X-Gate-Size-Decimal: 1\r\n");
  EXPECT_EQ(md.ping_interval_ms, 0u);
  EXPECT_EQ(md.rotate_after_ms, 0u);
  EXPECT_EQ(md.stale_ms, 2000u);
  EXPECT_FALSE(md.defer_open);
  EXPECT_FALSE(md.defer_live);
  const net::ConnectionOptions priv = make_connection_options(c, true, true);
  EXPECT_TRUE(priv.defer_open);
  EXPECT_TRUE(priv.defer_live);
}

TEST(GateConfigTest, BooleansReadTheWayTheirDefaultSays) {
  struct Case {
    const char* key;
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"emit_ack_from_response", "", true},     {"emit_ack_from_response", "TRUE", false},
      {"emit_ack_from_response", "no", false},  {"position_from_stream", "0", false},
      {"cancel_on_order_channel_loss", "yes", true},
      {"fetch_fees", "", false},                {"fetch_fees", "1", true},
      {"allow_offline_reference_data", "true", true},
      {"allow_offline_reference_data", "True", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value);
    const GateUsdtVenueConfig c = parse_gate_config(gcf_table({{k.key, k.value}}), gcf_dry_run());
    const std::string key = k.key;
    const bool got = key == "emit_ack_from_response"         ? c.emit_ack_from_response
                     : key == "position_from_stream"         ? c.position_from_stream
                     : key == "cancel_on_order_channel_loss" ? c.cancel_on_order_channel_loss
                     : key == "fetch_fees"                   ? c.fetch_fees
                                                             : c.allow_offline_reference_data;
    EXPECT_EQ(got, k.want);
  }
}

TEST(GateConfigTest, UrlsAreCheckedHereAndKeysStayOffClearTextToOtherHosts) {
  const auto with = [](const char* ws, const char* rest, bool keyed) {
    VenueConfig t = gcf_table();
    t.ws_url = ws;
    t.rest_url = rest;
    if (keyed) {
      t.api_key = "k";
      t.api_secret = "s";
    }
    return gcf_error_of(t, keyed ? VenueFactoryContext{} : gcf_dry_run());
  };
  EXPECT_EQ(with("ws://127.0.0.1:9000/v4/ws/usdt", "http://127.0.0.1:9001", false), "(no error)");
  EXPECT_EQ(with("ws://10.1.2.3:9000/v4/ws/usdt", "http://10.1.2.3:9001", false), "(no error)");
  EXPECT_EQ(with("ws://127.0.0.1:9000/v4/ws/usdt", "http://127.0.0.1:9001", true), "(no error)");
  EXPECT_NE(with("http://127.0.0.1:9000/ws", "", false).find("venue 'g': ws_url: "),
            std::string::npos);
  EXPECT_EQ(with("", "ws://127.0.0.1:9001", false),
            "venue 'g': rest_url must be an http or https URL, not 'ws://127.0.0.1:9001'");
  const std::string remote_ws = with("ws://10.1.2.3:9000/v4/ws/usdt", "", true);
  EXPECT_EQ(remote_ws.rfind("venue 'g': ws_url ws://10.1.2.3:9000/v4/ws/usdt", 0), 0u)
      << remote_ws;
  const std::string remote_rest = with("", "http://10.1.2.3:9001", true);
  EXPECT_EQ(remote_rest.rfind("venue 'g': rest_url http://10.1.2.3:9001", 0), 0u) << remote_rest;
}

TEST(GateConfigTest, TheFactoryBuildsATradingTableADryRunAndAPublicOne) {
  VenueConfig keyed = gcf_table();
  keyed.ws_url = "ws://127.0.0.1:9000/v4/ws/usdt";
  keyed.rest_url = "http://127.0.0.1:9001";
  keyed.api_key = "k";
  keyed.api_secret = "s";
  const std::unique_ptr<Venue> trading = make_gate_usdt_venue(VenueId{1}, keyed, {});
  ASSERT_NE(trading, nullptr);
  EXPECT_EQ(trading->readiness().private_stream, 1);
  // A dry run and a public table build too; neither trades.
  const std::unique_ptr<Venue> dry = make_gate_usdt_venue(VenueId{1}, keyed, gcf_dry_run());
  ASSERT_NE(dry, nullptr);
  EXPECT_EQ(dry->name(), "g");
  EXPECT_EQ(dry->id(), VenueId{1});
  EXPECT_EQ(dry->readiness().private_stream, 0);
  const std::unique_ptr<Venue> open = make_gate_usdt_venue(VenueId{2}, gcf_table(), {});
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->readiness().private_stream, 0);
  EXPECT_EQ(open->readiness().ws_orders, 1);
}

TEST(GateConfigTest, TheRegistryRowBuildsThisVenueUnderEveryName) {
  std::vector<VenueKind> table;
  live::register_session_venue_kinds(table);
  for (const char* name : {"gate_usdt", "gate", "gate_futures"}) {
    SCOPED_TRACE(name);
    const VenueKind* row = find_venue_kind(table, name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, "gate_usdt");
    EXPECT_EQ(row->factory, &make_gate_usdt_venue);
    EXPECT_TRUE(venue_kind_built(*row));
    EXPECT_EQ(row->capabilities, (std::array<uint8_t, 8>{1, 1, 1, 1, 0, 1, 0, 1}));
    ASSERT_EQ(row->keys.size(), 13u);
  }
  const VenueKind& row = gate_usdt_kind();
  const char* order[] = {"settle",
                         "order_api",
                         "book_level",
                         "stale_ms",
                         "dead_ms",
                         "ping_interval_ms",
                         "orders_per_second",
                         "emit_ack_from_response",
                         "position_from_stream",
                         "cancel_on_order_channel_loss",
                         "allow_offline_reference_data",
                         "fetch_fees",
                         "dead_mans_switch_s"};
  const VenueKeyType types[] = {VenueKeyType::String,  VenueKeyType::String,
                                VenueKeyType::Integer, VenueKeyType::Integer,
                                VenueKeyType::Integer, VenueKeyType::Integer,
                                VenueKeyType::Integer, VenueKeyType::Boolean,
                                VenueKeyType::Boolean, VenueKeyType::Boolean,
                                VenueKeyType::Boolean, VenueKeyType::Boolean,
                                VenueKeyType::Integer};
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(row.keys[i].name, order[i]);
    EXPECT_EQ(row.keys[i].type, types[i]) << order[i];
    EXPECT_FALSE(row.keys[i].help.empty());
  }
}

GateUsdtVenueConfig gcf_keyed_config(ConfigTextMap extra = {}) {
  VenueConfig t = gcf_table(std::move(extra));
  t.ws_url = "ws://127.0.0.1:9000/v4/ws/usdt";
  t.rest_url = "http://127.0.0.1:9001";
  t.api_key = "key-1";
  t.api_secret = "secret-1";
  return parse_gate_config(t, VenueFactoryContext{});
}

TEST(GateConfigTest, TheVenueKeysItsSignerOnceAndKeepsNoSecretText) {
  GateUsdtVenue v(VenueId{3}, gcf_keyed_config());
  EXPECT_TRUE(v.credentials().complete());
  EXPECT_EQ(v.credentials().api_key(), "key-1");
  EXPECT_TRUE(v.config().api_secret.empty());
  EXPECT_TRUE(v.config().api_key.empty());
  EXPECT_TRUE(v.trades_account());
  EXPECT_EQ(v.readiness().private_stream, 1);
  GateUsdtVenueConfig rest = gcf_keyed_config({{"order_api", "rest"}});
  rest.supports_replace = true;
  const GateUsdtVenue r(VenueId{4}, std::move(rest));
  EXPECT_EQ(r.readiness().ws_orders, 0);
  EXPECT_EQ(r.readiness().amends, 1);
}

TEST(GateConfigTest, TheCountdownWindowAndItsRefresh) {
  struct Case {
    const char* seconds;
    int64_t window_ms;
    int64_t refresh_ns;
  };
  const Case cases[] = {{"5", 5000, 1'666'666'666},
                        {"30", 30000, 10'000'000'000},
                        {"0", 0, 0},
                        {"-4", 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seconds);
    const GateUsdtVenue v(VenueId{1}, parse_gate_config(
                                          gcf_table({{"dead_mans_switch_s", k.seconds}}),
                                          gcf_dry_run()));
    EXPECT_EQ(v.countdown_window_ms(), k.window_ms);
    EXPECT_EQ(v.countdown_refresh_ns(), k.refresh_ns);
  }
}

// countdown_cancel_all's timeout is "At least 5 seconds, 0 means cancel countdown"
// (https://www.gate.io/docs/developers/apiv4/en/#countdowncancelallfutures): a shorter
// window would be refused by the venue from its first refresh on.
TEST(GateConfigTest, ACountdownShorterThanTheVenueAcceptsIsRefused) {
  for (const char* seconds : {"1", "4"}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(gcf_error_of(gcf_table({{"dead_mans_switch_s", seconds}})),
              std::string("venue 'g': dead_mans_switch_s: the venue's countdown is 0 (off) or at "
                          "least 5 s, got ") +
                  seconds);
  }
  EXPECT_EQ(gcf_error_of(gcf_table({{"dead_mans_switch_s", "5"}})), "(no error)");
  EXPECT_EQ(gcf_error_of(gcf_table({{"dead_mans_switch_s", "0"}})), "(no error)");
}

TEST(GateConfigTest, TheOrderLimiterLetsNineInTenThrough) {
  struct Case {
    const char* per_second;
    int admitted;  // of 60 tries within one second
  };
  const Case cases[] = {{"10", 9}, {"50", 45}, {"0", 60}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.per_second);
    GateUsdtVenue v(VenueId{1}, parse_gate_config(gcf_table({{"orders_per_second", k.per_second}}),
                                                  gcf_dry_run()));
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
    // The next window lets them through again.
    EXPECT_EQ(rate.admit(1, t0 + 1'100'000'000, true, 1.0).status, 0);
  }
}

}  // namespace
}  // namespace quovix::venues::gate
