#include "quovix/venues/binance_usdm/usdm_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/scoped_env.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using binance::test::log_lines;

// Spot's test table (keys "key" and "secret") with the futures name and endpoints.
VenueConfig usdm_table(ConfigTextMap extra = {}) {
  VenueConfig t = binance::test::venue_table(std::move(extra));
  t.name = "um";
  t.kind = "binance_usdm";
  t.ws_url = "wss://fstream.binancefuture.com";
  t.ws_api_url = "wss://testnet.binancefuture.com/ws-fapi/v1";
  t.rest_url = "https://demo-fapi.binance.com";
  return t;
}

VenueFactoryContext orders_off() {
  VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

std::string error_of(const VenueConfig& table, const VenueFactoryContext& context = {}) {
  try {
    parse_venue_config(table, context);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(UsdmConfigTest, TableWithoutKindKeysGivesEveryDefault) {
  log_lines();
  const BinanceUsdmVenueConfig c = parse_venue_config(usdm_table(), {});
  EXPECT_EQ(c.name, "um");
  EXPECT_EQ(c.ws_url, "wss://fstream.binancefuture.com");
  EXPECT_EQ(c.rest_url, "https://demo-fapi.binance.com");
  EXPECT_EQ(c.api_key, "key");
  EXPECT_EQ(c.api_secret, "secret");
  EXPECT_EQ(c.key_type, kKeyHmac);
  EXPECT_TRUE(c.private_key_pem.empty());
  EXPECT_TRUE(c.order_api);
  EXPECT_EQ(c.stale_ms, 2000u);
  EXPECT_EQ(c.dead_ms, 10000u);
  EXPECT_DOUBLE_EQ(c.order_rate_threshold, 0.9);
  EXPECT_EQ(c.dead_mans_switch_ms, 60000);
  EXPECT_EQ(c.depth_limit, 0);
  EXPECT_EQ(c.leverage, 0);
  EXPECT_EQ(c.md_ticker_conns, 0);
  EXPECT_EQ(c.recv_window_ms, 3000u);
  EXPECT_TRUE(c.emit_ack_from_response);
  EXPECT_TRUE(c.position_from_account_update);
  EXPECT_TRUE(c.cancel_on_order_channel_loss);
  EXPECT_FALSE(c.allow_offline_reference_data);
  EXPECT_FALSE(c.one_way_mode);
  EXPECT_FALSE(c.post_only_rpi);
  EXPECT_FALSE(c.no_orders);
  EXPECT_FALSE(c.supports_replace);  // the table's value
  EXPECT_EQ(c.owner_venue, kNoOwnerVenue);
  EXPECT_FALSE(c.in_pool);
  EXPECT_EQ(c.rotate_after_ms, 82'800'000);
  EXPECT_EQ(c.position_settle_ms, 1000);
  EXPECT_DOUBLE_EQ(c.weight_share, 0.9);
  EXPECT_EQ(c.snapshot_min_interval_ns, 2'000'000'000);
  EXPECT_EQ(c.rest_timeout_ms, 5000u);
  EXPECT_EQ(c.backoff_start_ms, 250u);
  EXPECT_EQ(c.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(c.backoff_jitter, 1.0);
  EXPECT_EQ(c.transfer.wallet, "USDT_FUTURE");
  EXPECT_EQ(c.transfer.rest_url, "");  // the test network has no transfer endpoint
  EXPECT_TRUE(c.transfer.api_key.empty());
  EXPECT_EQ(log_lines().find("WARN"), std::string::npos);

  const BinanceUsdmVenueConfig blank;
  EXPECT_EQ(blank.name, "binance_usdm");
  EXPECT_EQ(blank.transfer.wallet, "SPOT");
  EXPECT_TRUE(blank.supports_replace);
}

TEST(UsdmConfigTest, KeyTableRowsInOrderWithTheirTypes) {
  const std::span<const VenueKeySpec> keys = binance_usdm_keys();
  const char* const names[] = {
      "stale_ms", "dead_ms", "order_api", "allow_offline_reference_data",
      "dead_mans_switch_ms", "post_only_rpi", "cancel_on_order_channel_loss",
      "emit_ack_from_response", "depth_limit", "key_type", "private_key_file",
      "private_key_env", "order_rate_threshold", "md_ticker_conns", "ws_private_url",
      "position_from_account_update", "one_way_mode", "leverage", "transfer_api_key_env",
      "transfer_api_secret_env", "transfer_rest_url", "sub_account_email"};
  const VenueKeyType I = VenueKeyType::Integer, S = VenueKeyType::String,
                     B = VenueKeyType::Boolean, N = VenueKeyType::Number;
  const VenueKeyType types[] = {I, I, S, B, I, B, B, B, I, S, S, S, N, I, S, B, B, I, S, S, S, S};
  ASSERT_EQ(keys.size(), std::size(names));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(keys[i].name, names[i]);
    EXPECT_EQ(keys[i].type, types[i]);
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_FALSE(keys[i].help.empty());
  }
  EXPECT_EQ(keys[1].help,
            "no traffic for this long forces a reconnect, ms; raised to at least 45000 for "
            "market data and 240000 for trades; the user and order channels ping every third of "
            "it and take it as set, at least 3000");
  EXPECT_EQ(keys[8].help,
            "REST snapshot depth: 5, 10, 20, 50, 100, 500 or 1000 (weight 2, 5, 10 or 20); "
            "default: 1000 with up to 10 subscribed symbols, else 100");
  EXPECT_EQ(keys[20].help,
            "host of the transfer endpoint, /sapi/v1/sub-account/universalTransfer; held to "
            "testnet like every URL, and the test network has none: a transfer key needs testnet "
            "= false or a local URL (default with testnet = false: https://api.binance.com)");
}

TEST(UsdmConfigTest, AcceptedIntegerValues) {
  using Field = std::function<int64_t(const BinanceUsdmVenueConfig&)>;
  const Field depth = [](const BinanceUsdmVenueConfig& c) { return c.depth_limit; };
  const Field tickers = [](const BinanceUsdmVenueConfig& c) { return c.md_ticker_conns; };
  const Field leverage = [](const BinanceUsdmVenueConfig& c) { return c.leverage; };
  const Field window = [](const BinanceUsdmVenueConfig& c) { return c.dead_mans_switch_ms; };
  const Field dead = [](const BinanceUsdmVenueConfig& c) { return c.dead_ms; };
  struct Case {
    ConfigTextMap extra;
    Field field;
    int64_t want;
  };
  const Case cases[] = {
      {{{"depth_limit", "0"}}, depth, 5},
      {{{"depth_limit", "-3"}}, depth, 5},
      {{{"depth_limit", "5"}}, depth, 5},
      {{{"depth_limit", "7"}}, depth, 10},
      {{{"depth_limit", "20"}}, depth, 20},
      {{{"depth_limit", "21"}}, depth, 50},
      {{{"depth_limit", "100"}}, depth, 100},
      {{{"depth_limit", "101"}}, depth, 500},
      {{{"depth_limit", "500"}}, depth, 500},
      {{{"depth_limit", "501"}}, depth, 1000},
      {{{"depth_limit", "5000"}}, depth, 1000},
      {{{"depth_limit", "99999999999999999999"}}, depth, 0},
      {{{"depth_limit", "ten"}}, depth, 0},
      {{}, depth, 0},
      {{{"md_ticker_conns", "8"}}, tickers, 8},
      {{{"md_ticker_conns", "0"}}, tickers, 0},
      {{{"leverage", "125"}}, leverage, 125},
      {{{"leverage", "0"}}, leverage, 0},
      {{{"dead_mans_switch_ms", "0"}}, window, 0},
      {{{"dead_mans_switch_ms", "5000"}}, window, 5000},
      {{{"stale_ms", "3000"}, {"dead_ms", "3000"}}, dead, 3000},
      {{{"dead_ms", "4294967295"}}, dead, 4294967295},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra.empty() ? std::string("(none)")
                                 : k.extra.begin()->first + " " + k.extra.begin()->second);
    EXPECT_EQ(k.field(parse_venue_config(usdm_table(k.extra), {})), k.want);
  }
}

TEST(UsdmConfigTest, RefusedTablesNameTheVenueAndKey) {
  struct Case {
    ConfigTextMap extra;
    std::string message;
  };
  const Case cases[] = {
      {{{"key_type", "HMAC"}}, "venue 'um': key_type must be hmac or ed25519"},
      {{{"key_type", ""}}, "venue 'um': key_type must be hmac or ed25519"},
      {{{"md_ticker_conns", "9"}}, "venue 'um': md_ticker_conns must be 0 to 8"},
      {{{"md_ticker_conns", "-1"}}, "venue 'um': md_ticker_conns must be 0 to 8"},
      {{{"order_api", "websocket"}}, "venue 'um': order_api must be ws or rest"},
      {{{"order_api", "REST"}}, "venue 'um': order_api must be ws or rest"},
      {{{"stale_ms", "0"}},
       "venue 'um': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 10000)"},
      {{{"stale_ms", "3000"}, {"dead_ms", "2000"}},
       "venue 'um': require 0 < stale_ms <= dead_ms (stale_ms = 3000, dead_ms = 2000)"},
      {{{"dead_ms", "4294967296"}}, "venue 'um': stale_ms and dead_ms must be at most 4294967295"},
      {{{"order_rate_threshold", "0"}}, "venue 'um': order_rate_threshold must be in (0, 1]"},
      {{{"order_rate_threshold", "1.5"}}, "venue 'um': order_rate_threshold must be in (0, 1]"},
      {{{"order_rate_threshold", "nan"}}, "venue 'um': order_rate_threshold must be in (0, 1]"},
      {{{"dead_mans_switch_ms", "-1"}},
       "venue 'um': dead_mans_switch_ms must be 0 (off) or at least 5000"},
      {{{"dead_mans_switch_ms", "1"}},
       "venue 'um': dead_mans_switch_ms must be 0 (off) or at least 5000"},
      {{{"dead_mans_switch_ms", "4999"}},
       "venue 'um': dead_mans_switch_ms must be 0 (off) or at least 5000"},
      {{{"leverage", "126"}}, "venue 'um': leverage must be 0 to 125"},
      {{{"leverage", "-1"}}, "venue 'um': leverage must be 0 to 125"},
      {{{"transfer_api_key_env", "QV_UM_TK"}},
       "venue 'um': transfer_api_key_env and transfer_api_secret_env go together"},
      {{{"ws_private_url", "private"}}, "binance_usdm: bad URL private"},
      {{{"ws_private_url", "https://fstream.binancefuture.com/private"}},
       "venue 'um': ws_private_url: Connection: url scheme must be ws or wss: "
       "https://fstream.binancefuture.com/private/ws/key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(error_of(usdm_table(k.extra)), k.message);
  }
}

TEST(UsdmConfigTest, RefusedUrls) {
  struct Case {
    std::string VenueConfig::*field;
    const char* url;
    std::string message;
  };
  const Case cases[] = {
      {&VenueConfig::ws_url, "not a url", "binance_usdm: bad URL not a url"},
      {&VenueConfig::ws_url, "https://fstream.binancefuture.com",
       "venue 'um': ws_url: Connection: url scheme must be ws or wss: "
       "https://fstream.binancefuture.com/public/stream"},
      {&VenueConfig::ws_api_url, "https://testnet.binancefuture.com/ws-fapi/v1",
       "venue 'um': ws_api_url: Connection: url scheme must be ws or wss: "
       "https://testnet.binancefuture.com/ws-fapi/v1"},
      {&VenueConfig::rest_url, "wss://demo-fapi.binance.com",
       "venue 'um': rest_url must be an http or https URL, not 'wss://demo-fapi.binance.com'"},
      {&VenueConfig::rest_url, "demo-fapi.binance.com",
       "venue 'um': rest_url must be an http or https URL, not 'demo-fapi.binance.com'"},
      // With keys, a plain link must stay on this host.
      {&VenueConfig::rest_url, "http://10.1.2.3:8080",
       "venue 'um': rest_url http://10.1.2.3:8080 is not encrypted: with API keys, use https "
       "or wss (plain http and ws only to a loopback host)"},
      {&VenueConfig::ws_url, "ws://fstream.binancefuture.com",
       "venue 'um': ws_url ws://fstream.binancefuture.com is not encrypted: with API keys, use "
       "https or "
       "wss (plain http and ws only to a loopback host)"},
      {&VenueConfig::ws_api_url, "ws://[fd00::1]:9443/ws-fapi/v1",
       "venue 'um': ws_api_url ws://[fd00::1]:9443/ws-fapi/v1 is not encrypted: with API "
       "keys, use https or wss (plain http and ws only to a loopback host)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    VenueConfig t = usdm_table();
    t.*k.field = k.url;
    EXPECT_EQ(error_of(t), k.message);
  }
  VenueConfig t = usdm_table({{"ws_private_url", "ws://10.0.0.9/pv"}});
  EXPECT_EQ(error_of(t), "venue 'um': ws_private_url ws://10.0.0.9/pv is not encrypted: with "
                         "API keys, use https or wss (plain http and ws only to a loopback "
                         "host)");
}

TEST(UsdmConfigTest, PlainUrlsPassToLoopbackOrWithoutKeys) {
  VenueConfig local = usdm_table({{"ws_private_url", "ws://localhost:9080/pv"}});
  local.ws_url = "ws://127.0.0.1:9080";
  local.ws_api_url = "ws://[::1]:9080/ws-fapi/v1";
  local.rest_url = "http://127.0.0.2:9080";
  EXPECT_EQ(error_of(local), "(no error)");

  VenueConfig remote = usdm_table({{"ws_private_url", "ws://10.0.0.9/pv"}});
  remote.ws_url = "ws://10.0.0.9";
  remote.ws_api_url = "ws://10.0.0.9/ws-fapi/v1";
  remote.rest_url = "http://10.0.0.9";
  EXPECT_EQ(error_of(remote, orders_off()), "(no error)");
  remote.api_key.clear();
  EXPECT_EQ(error_of(remote), "(no error)");
}

TEST(UsdmConfigTest, OrderApiAndBooleans) {
  EXPECT_FALSE(parse_venue_config(usdm_table({{"order_api", "rest"}}), {}).order_api);
  EXPECT_TRUE(parse_venue_config(usdm_table({{"order_api", "ws"}}), {}).order_api);
  EXPECT_TRUE(parse_venue_config(usdm_table({{"order_api", ""}}), {}).order_api);
  // REST order entry and no order entry need no WebSocket API.
  VenueConfig no_ws_api = usdm_table({{"order_api", "rest"}});
  no_ws_api.ws_api_url.clear();
  EXPECT_EQ(error_of(no_ws_api), "(no error)");
  no_ws_api.extra.clear();
  EXPECT_EQ(error_of(no_ws_api, orders_off()), "(no error)");

  const BinanceUsdmVenueConfig flipped = parse_venue_config(
      usdm_table({{"position_from_account_update", "false"},
                  {"allow_offline_reference_data", "yes"},
                  {"cancel_on_order_channel_loss", "0"},
                  {"post_only_rpi", "1"},
                  {"emit_ack_from_response", "no"},
                  {"one_way_mode", "true"},
                  {"key_type", "hmac"}}),
      {});
  EXPECT_FALSE(flipped.position_from_account_update);
  EXPECT_TRUE(flipped.allow_offline_reference_data);
  EXPECT_FALSE(flipped.cancel_on_order_channel_loss);
  EXPECT_TRUE(flipped.post_only_rpi);
  EXPECT_FALSE(flipped.emit_ack_from_response);
  EXPECT_TRUE(flipped.one_way_mode);
  EXPECT_EQ(flipped.key_type, kKeyHmac);
  // Empty keeps a true default; only the exact words turn a false one on.
  const BinanceUsdmVenueConfig words = parse_venue_config(
      usdm_table({{"emit_ack_from_response", ""}, {"one_way_mode", "TRUE"}}), {});
  EXPECT_TRUE(words.emit_ack_from_response);
  EXPECT_FALSE(words.one_way_mode);
  EXPECT_DOUBLE_EQ(
      parse_venue_config(usdm_table({{"order_rate_threshold", "1"}}), {}).order_rate_threshold,
      1.0);
  EXPECT_DOUBLE_EQ(
      parse_venue_config(usdm_table({{"order_rate_threshold", "0.5x"}}), {}).order_rate_threshold,
      0.9);
}

TEST(UsdmConfigTest, Ed25519KeyFromItsSource) {
  binance::test::KeyDir keys;
  ::quovix::test::ScopedEnv pem("QV_UM_PEM", keys.ed_pem());
  const BinanceUsdmVenueConfig c = parse_venue_config(
      usdm_table({{"key_type", "ed25519"}, {"private_key_env", "QV_UM_PEM"}}), {});
  EXPECT_EQ(c.key_type, kKeyEd25519);
  EXPECT_EQ(c.private_key_pem, keys.ed_pem());
  EXPECT_EQ(parse_venue_config(usdm_table({{"key_type", "ed25519"},
                                           {"private_key_file", keys.path("ed25519.pem")}}),
                               {})
                .private_key_pem,
            keys.ed_pem());

  const VenueConfig none = usdm_table({{"key_type", "ed25519"}});
  const std::string message =
      "venue 'um': key_type = ed25519 needs private_key_file or private_key_env with a PKCS#8 "
      "Ed25519 private key";
  EXPECT_EQ(error_of(none), message);
  log_lines();
  const BinanceUsdmVenueConfig dry = parse_venue_config(none, orders_off());
  EXPECT_EQ(dry.key_type, kKeyEd25519);
  EXPECT_TRUE(dry.private_key_pem.empty());
  EXPECT_TRUE(dry.no_orders);
  EXPECT_NE(log_lines().find(message + "; dry run continues without order entry"),
            std::string::npos);
}

TEST(UsdmConfigTest, FactorySettingsAndCommonKeysAreCopied) {
  ::quovix::test::ScopedEnv key("QV_UM_TK", "tkey");
  ::quovix::test::ScopedEnv secret("QV_UM_TS", "tsecret");
  VenueConfig t = usdm_table({{"transfer_api_key_env", "QV_UM_TK"},
                              {"transfer_api_secret_env", "QV_UM_TS"},
                              {"sub_account_email", "a@b.c"},
                              {"transfer_rest_url", "https://127.0.0.1:9443"},  // a local host
                              {"ws_private_url", "wss://fstream.binancefuture.com/pv"}});
  t.recv_window_ms = 0;
  t.insecure_tls = true;
  t.ca_file = "/etc/ca.pem";
  t.supports_replace = true;
  t.source_ip = "10.1.2.3";
  VenueFactoryContext context;
  context.record_dir = "/tmp/wire";
  context.pool_primary = 2;
  context.in_pool = 1;
  log_lines();
  const BinanceUsdmVenueConfig c = parse_venue_config(t, context);
  EXPECT_NE(
      log_lines().find("venue 'um': insecure_tls = true: the venue's TLS certificates are not "
                       "verified"),
      std::string::npos);
  EXPECT_EQ(c.recv_window_ms, 3000u);
  EXPECT_TRUE(c.insecure_tls);
  EXPECT_TRUE(c.supports_replace);
  EXPECT_EQ(c.ca_file, "/etc/ca.pem");
  EXPECT_EQ(c.source_ip, "10.1.2.3");
  EXPECT_EQ(c.record_dir, "/tmp/wire");
  EXPECT_EQ(c.owner_venue, 2);
  EXPECT_TRUE(c.in_pool);
  EXPECT_EQ(c.ws_private_url, "wss://fstream.binancefuture.com/pv");
  EXPECT_EQ(c.transfer.wallet, "USDT_FUTURE");
  EXPECT_EQ(c.transfer.api_key, "tkey");
  EXPECT_EQ(c.transfer.api_secret, "tsecret");
  EXPECT_EQ(c.transfer.sub_account_email, "a@b.c");
  EXPECT_EQ(c.transfer.ca_file, "/etc/ca.pem");
  EXPECT_TRUE(c.transfer.insecure_tls);
  t.recv_window_ms = -5;
  EXPECT_EQ(parse_venue_config(t, context).recv_window_ms, 3000u);
  t.recv_window_ms = 7000;
  EXPECT_EQ(parse_venue_config(t, context).recv_window_ms, 7000u);
  // No order entry reads no transfer key.
  EXPECT_TRUE(parse_venue_config(t, orders_off()).transfer.api_key.empty());
}

TEST(UsdmConfigTest, DerivedUrlsOptionsAndPoolKey) {
  BinanceUsdmVenueConfig c = parse_venue_config(usdm_table({{"stale_ms", "1500"}}), {});
  c.ws_url = "wss://fstream.binancefuture.com/";
  EXPECT_EQ(user_stream_url(c, "LK"), "wss://fstream.binancefuture.com/private/ws/LK");
  c.ws_private_url = "wss://fstream.binancefuture.com:443/pv/?x=1";
  EXPECT_EQ(user_stream_url(c, "LK"), "wss://fstream.binancefuture.com/pv/ws/LK");

  const net::ConnectionOptions md = connection_options(c, "wss://h/public/stream", kMdLeastDeadMs);
  EXPECT_EQ(md.url, "wss://h/public/stream");
  EXPECT_EQ(md.stale_ms, 1500u);
  EXPECT_EQ(md.dead_ms, 45000u);
  EXPECT_EQ(md.backoff_start_ms, 250u);
  EXPECT_EQ(md.backoff_max_ms, 30000u);
  EXPECT_DOUBLE_EQ(md.backoff_jitter, 1.0);
  EXPECT_EQ(md.rotate_after_ms, 82'800'000u);
  EXPECT_EQ(md.ping_interval_ms, 0u);
  EXPECT_EQ(md.connect_timeout_ms, 10000u);
  EXPECT_EQ(md.recv_buffer_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(md.send_buffer_bytes, 1024u * 1024);
  EXPECT_TRUE(md.extra_headers.empty());
  c.dead_ms = 300000;
  EXPECT_EQ(connection_options(c, "wss://h/market/ws", kTradesLeastDeadMs).dead_ms, 300000u);
  c.dead_ms = 10000;
  EXPECT_EQ(connection_options(c, "wss://h/market/ws", kTradesLeastDeadMs).dead_ms, 240000u);
  EXPECT_EQ(connection_options(c, "wss://h/market/ws", kTradesLeastDeadMs).ping_interval_ms, 0u);

  // The user and order channels ping every third of dead_ms, taken as set (3000 at least).
  struct PingCase {
    uint32_t dead_ms, want_dead, want_ping;
  };
  for (const PingCase& p : {PingCase{10000, 10000, 3333}, PingCase{300000, 300000, 100000},
                            PingCase{1500, 3000, 1000}}) {
    SCOPED_TRACE(p.dead_ms);
    c.dead_ms = p.dead_ms;
    const net::ConnectionOptions o = private_connection_options(c, "wss://h/ws-fapi/v1");
    EXPECT_EQ(o.url, "wss://h/ws-fapi/v1");
    EXPECT_EQ(o.dead_ms, p.want_dead);
    EXPECT_EQ(o.ping_interval_ms, p.want_ping);
    EXPECT_EQ(o.stale_ms, 1500u);
  }
  c.dead_ms = 10000;

  EXPECT_EQ(pool_limiter_key(c), "binance_usdm https://demo-fapi.binance.com");
  c.source_ip = "10.1.2.3";
  EXPECT_EQ(pool_limiter_key(c), "binance_usdm https://demo-fapi.binance.com from 10.1.2.3");
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
