/*
 * Turns one venue table of the configuration into a checked BinanceUsdmVenueConfig. URLs are
 * resolved for the chosen network first, then the venue's own keys are read through the kKeys
 * table and held to their ranges, and at the end the options of the connections are built and
 * validated. A value refused here throws std::invalid_argument naming the venue and the key,
 * before any connection is opened. The URL and option builders depend only on the config they are
 * given, so that last check runs the same code as their other callers.
 */
#include "quovix/venues/binance_usdm/usdm_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/private_ping.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::binance_usdm {
namespace {

namespace ck = common_keys;
namespace shared = binance::shared_keys;

// The help texts spell out the ranges and defaults that parse_venue_config applies, such as 0 to 8
// ticker connections or leverage up to 125, so a changed limit has to be changed in both places.
const VenueKeySpec kKeys[] = {
    ck::stale_ms_2000(as_read()),
    int_key("dead_ms", 10000, as_read(),
            "no traffic for this long forces a reconnect, ms; raised to at least 45000 for "
            "market data and 240000 for trades; the user and order channels ping every third "
            "of it and take it as set, at least 3000"),
    ck::kOrderApi,
    ck::kAllowOfflineReferenceData,
    int_key("dead_mans_switch_ms", 60000, as_read(),
            "venue-side countdownCancelAll window in ms; the venue cancels every open order of "
            "a symbol if the connector goes quiet for this long. 0 disables it (default 60000)"),
    flag_key("post_only_rpi", false,
             "send post-only orders as RPI (matched only against app and web orders, hidden from "
             "the API depth) instead of GTX; needs supports_replace = false (default false)"),
    ck::kCancelOnOrderChannelLoss,
    ck::kEmitAckFromResponse,
    marked_int_key("depth_limit", 0, as_read(),
                   "REST snapshot depth: 5, 10, 20, 50, 100, 500 or 1000 (weight 2, 5, 10 or "
                   "20); default: 1000 with up to 10 subscribed symbols, else 100"),
    shared::kKeyType,
    shared::kPrivateKeyFile,
    shared::kPrivateKeyEnv,
    shared::kOrderRateThreshold,
    int_key("md_ticker_conns", 0, as_read(),
            "extra connections carrying only the bookTicker streams; the first copy of each "
            "update is used, which takes the occasional slow push server out of the path (0 to "
            "8, default 0)"),
    ck::kPrivateUrlFromWsUrl,
    flag_key("position_from_account_update", true,
             "correct the engine position from ACCOUNT_UPDATE when it differs from the fills "
             "(default true)"),
    flag_key("one_way_mode", false,
             "at start, switch an account in hedge mode to one-way mode when it holds no "
             "position and no open order (default false: a hedge-mode account refuses to "
             "start)"),
    int_key("leverage", 0, as_read(),
            "at start, set this leverage (1 to 125) on every enabled symbol; 0 leaves the "
            "account's (default 0)"),
    shared::kTransferApiKeyEnv,
    shared::kTransferApiSecretEnv,
    shared::kTransferRestUrl,
    shared::kSubAccountEmail,
};
// Fails the build when a key is added or removed without this count being updated.
static_assert(std::size(kKeys) == 22);

// The futures testnet's endpoints and the production hosts: "General Info", "WebSocket API
// General Info" and "Websocket Market Streams" of USDⓈ-M Futures
// (developers.binance.com/docs/derivatives/usds-margined-futures). Demo Trading's
// demo-fapi and demo-fstream share the domain, so whole names are matched. Transfers go to the
// Spot API's hosts (/sapi), which no test network serves.
constexpr NetworkEndpoint kUsdmEndpoints[] = {
    {"ws_url", "wss://fstream.binancefuture.com", "wss://fstream.binance.com"},
    {"ws_api_url", "wss://testnet.binancefuture.com/ws-fapi/v1",
     "wss://ws-fapi.binance.com/ws-fapi/v1"},
    {"rest_url", "https://demo-fapi.binance.com", "https://fapi.binance.com"},
    {"transfer_rest_url", {}, binance::kDefaultTransferRestUrl},
};
// The api hosts are listed for transfer_rest_url, the others for the three futures endpoints.
constexpr std::string_view kUsdmProductionHosts[] = {
    "fapi.binance.com", "fstream.binance.com", "ws-fapi.binance.com",  "api.binance.com",
    "api-gcp.binance.com", "api1.binance.com", "api2.binance.com", "api3.binance.com",
    "api4.binance.com"};
// The same pages' testnet hosts (REST and WebSocket API on testnet.binancefuture.com, the
// streams on fstream.binancefuture.com) and Demo Trading's.
constexpr std::string_view kUsdmTestHosts[] = {"testnet.binancefuture.com",
                                               "fstream.binancefuture.com", "demo-fapi.binance.com",
                                               "demo-fstream.binance.com"};
// Handed to each resolve and check below, so that all URLs of the venue are judged by the same
// host lists.
constexpr VenueNetworks kUsdmNetworks{.venue = "Binance USD-M Futures",
                                      .endpoints = kUsdmEndpoints,
                                      .production_hosts = kUsdmProductionHosts,
                                      .test_hosts = kUsdmTestHosts};

// The snapshot depths the venue serves; a request rounds up to the next one.
constexpr int32_t kDepthLimits[] = {5, 10, 20, 50, 100, 500, 1000};

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw std::invalid_argument("venue '" + name + "': " + what);
}

// Gives the smallest served depth that is not below the request: 30 becomes 50 and 100 stays 100.
// Anything above 1000 becomes 1000, and zero or a negative number becomes 5. The table has to stay
// in ascending order for this.
int32_t round_depth(int64_t given) noexcept {
  for (const int32_t limit : kDepthLimits) {
    if (given <= limit) return limit;
  }
  return kDepthLimits[std::size(kDepthLimits) - 1];
}

void check_rest_url(const BinanceUsdmVenueConfig& c) {
  const std::optional<net::Url> url = net::parse_url(c.rest_url);
  // An unreadable URL yields no value, so that is tested before the scheme is looked at.
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    fail(c.name, "rest_url must be an http or https URL, not '" + c.rest_url + "'");
  }
}

// options.validate(), its refusal rethrown with the venue and the key it came from.
void check_connection_options(const std::string& name, std::string_view key,
                              const net::ConnectionOptions& options) {
  // The options know neither the venue nor the key their URL came from. Both are put in front of
  // the original message, so the user can find the entry to correct.
  try {
    (void)options.validate();
  } catch (const std::invalid_argument& e) {
    fail(name, std::string(key) + ": " + e.what());
  }
}

// Every connection the venue may open is validated now, so that a bad URL stops the
// start instead of a channel later on the venue thread.
void check_channels(const BinanceUsdmVenueConfig& c) {
  check_connection_options(
      c.name, "ws_url",
      connection_options(c, base_url(c.ws_url) + "/public/stream", kMdLeastDeadMs));
  // When it is empty the user stream's address is derived from ws_url, whose base has just been
  // checked.
  if (!c.ws_private_url.empty()) {
    check_connection_options(c.name, "ws_private_url",
                             private_connection_options(c, user_stream_url(c, "key")));
  }
  if (!c.ws_api_url.empty()) {
    check_connection_options(c.name, "ws_api_url",
                             private_connection_options(c, c.ws_api_url));
  } else if (c.order_api && !c.no_orders) {
    // Order entry over WebSocket cannot work without its URL. With orders off the channel is not
    // needed, so the empty URL is accepted.
    fail(c.name, "order_api = ws needs ws_api_url");
  }
  check_rest_url(c);
  // The remaining check concerns URLs used together with an API key, so it is skipped without a
  // key or with orders off.
  if (c.no_orders || c.api_key.empty()) return;
  check_keyed_urls(c.name, {c.ws_url, c.ws_private_url, c.ws_api_url, c.rest_url});
}

}  // namespace

std::span<const VenueKeySpec> binance_usdm_keys() noexcept { return kKeys; }

std::string base_url(std::string_view url) { return venues::base_url(kKind, url); }

// Without ws_private_url the result is the base of ws_url followed by "/private/ws/" and the key.
// A configured ws_private_url gets only "/ws/" and the key, so it has to contain any "/private"
// part itself.
std::string user_stream_url(const BinanceUsdmVenueConfig& config, std::string_view listen_key) {
  const std::string base = config.ws_private_url.empty() ? base_url(config.ws_url) + "/private"
                                                         : base_url(config.ws_private_url);
  return base + "/ws/" + std::string(listen_key);
}

// Common options of the venue's WebSocket links. least_dead_ms is a floor under the configured
// dead_ms: a configured 10000 with a floor of 45000 gives 45000, while a floor of 0 keeps 10000.
net::ConnectionOptions connection_options(const BinanceUsdmVenueConfig& config, std::string url,
                                          uint32_t least_dead_ms) {
  net::ConnectionOptions o;
  o.url = std::move(url);
  o.ca_file = config.ca_file;
  o.insecure_tls = config.insecure_tls;
  o.stale_ms = config.stale_ms;
  o.dead_ms = std::max(config.dead_ms, least_dead_ms);
  o.backoff_start_ms = config.backoff_start_ms;
  o.backoff_max_ms = config.backoff_max_ms;
  o.backoff_jitter = config.backoff_jitter;
  o.rotate_after_ms = static_cast<uint64_t>(config.rotate_after_ms);
  // No pings of our own by default; private_connection_options turns them on afterwards for the
  // user and order links.
  o.ping_interval_ms = 0;
  o.connect_timeout_ms = 10000;
  o.source = net::SourceAddress{config.source_ip, config.source_interface};
  o.recv_buffer_bytes = 4 * 1024 * 1024;
  o.send_buffer_bytes = 1024 * 1024;
  return o;
}

net::ConnectionOptions private_connection_options(const BinanceUsdmVenueConfig& config,
                                                  std::string url) {
  // The floor of 0 keeps dead_ms exactly as configured, so a silent private link is noticed sooner
  // than a market data link would be.
  net::ConnectionOptions o = connection_options(config, std::move(url), 0);
  // The venue pings every 3 minutes; a silence on these links costs fills and orders.
  ping_private_link(o, config.dead_ms);
  return o;
}

// Built from the REST URL and the outgoing address or interface, with no account data in it,
// because the venue counts request weight per IP address and not per key.
std::string pool_limiter_key(const BinanceUsdmVenueConfig& config) {
  return pool_rate_key(kKind, config.rest_url,
                       net::SourceAddress{config.source_ip, config.source_interface});
}

// The order of the steps matters: the name comes first because each error text uses it, the
// network URLs are resolved before anything inspects them, and check_channels runs last because it
// needs the finished config.
BinanceUsdmVenueConfig parse_venue_config(const VenueConfig& table,
                                          const VenueFactoryContext& context) {
  BinanceUsdmVenueConfig c;
  const bool no_orders = context.orders_off != 0;
  c.name = table.name;
  // The reader is given a pointer to table.extra, so the table has to outlive it.
  const VenueKeyReader keys(c.name, kKeys, &table.extra);
  c.ws_url = table.ws_url;
  c.ws_api_url = table.ws_api_url;
  c.rest_url = table.rest_url;
  c.testnet = table.testnet;
  // The URL is passed by reference and resolved in place, so later steps see the final value.
  resolve_network_url(c.name, kUsdmNetworks, c.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, kUsdmNetworks, c.testnet, "ws_api_url", c.ws_api_url);
  resolve_network_url(c.name, kUsdmNetworks, c.testnet, "rest_url", c.rest_url);
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;
  // Zero or a negative value means not configured and gives 3000 ms; the sign is tested before the
  // cast to unsigned.
  c.recv_window_ms = table.recv_window_ms > 0 ? static_cast<uint32_t>(table.recv_window_ms) : 3000;
  read_link_keys(c, table);
  c.supports_replace = table.supports_replace;
  c.no_orders = no_orders;

  // An absent key and an explicit "hmac" both leave key_type at its default. The private key is
  // loaded only for ed25519, and any other word is refused.
  if (keys.given("key_type")) {
    const std::string key_type = keys.text("key_type");
    if (key_type == "ed25519") {
      c.key_type = kKeyEd25519;
      c.private_key_pem = binance::load_ed25519_key(c.name, keys.text("private_key_file"),
                                                    keys.text("private_key_env"), no_orders);
    } else if (key_type != "hmac") {
      fail(c.name, "key_type must be hmac or ed25519");
    }
  }

  c.ws_private_url = keys.text("ws_private_url");
  // Only checked, not resolved: an empty value has to stay empty, as that tells user_stream_url to
  // derive the address from ws_url.
  check_network_url(c.name, kUsdmNetworks, c.testnet, "ws_private_url", c.ws_private_url);

  const int64_t tickers = keys.integer("md_ticker_conns");
  // The range is tested on the 64-bit value, before the cast to int32_t could bring a huge number
  // back into range.
  if (tickers < 0 || tickers > kMaxTickerConns) {
    fail(c.name, "md_ticker_conns must be 0 to " + std::to_string(kMaxTickerConns));
  }
  c.md_ticker_conns = static_cast<int32_t>(tickers);

  // A typo here would silently move order entry to the other API: refuse it.
  if (const std::string oa = keys.text("order_api"); !oa.empty()) {
    if (oa == "rest") {
      // Only "rest" changes the flag; "ws" or an absent key leaves the default.
      c.order_api = false;
    } else if (oa != "ws") {
      fail(c.name, "order_api must be ws or rest");
    }
  }

  // When the key is absent depth_limit stays untouched, which leaves the choice by number of
  // subscribed symbols in force.
  if (keys.given("depth_limit")) {
    const DecimalResult depth = parse_int(keys.text("depth_limit"));
    if (depth) c.depth_limit = round_depth(depth.value());
  }

  const int64_t stale = keys.integer("stale_ms");
  const int64_t dead = keys.integer("dead_ms");
  check_stale_dead(c.name, stale, dead);
  // The fields are 32 bits wide: without this limit 4294967296 would be cut to 0 by the cast
  // below.
  if (dead > UINT32_MAX) {
    fail(c.name, "stale_ms and dead_ms must be at most " + std::to_string(UINT32_MAX));
  }
  c.stale_ms = static_cast<uint32_t>(stale);
  c.dead_ms = static_cast<uint32_t>(dead);

  c.position_from_account_update = keys.flag("position_from_account_update");
  read_order_channel_flags(c, keys);

  c.order_rate_threshold = keys.number("order_rate_threshold");
  // Written as a negated range so that NaN is refused too; it would slip through a test for <= 0
  // or > 1.
  if (!(c.order_rate_threshold > 0.0 && c.order_rate_threshold <= 1.0)) {
    fail(c.name, "order_rate_threshold must be in (0, 1]");
  }

  const int64_t window = keys.integer("dead_mans_switch_ms");
  // 0 switches the countdown off. Any other value below kMinDeadMansSwitchMs is refused rather
  // than raised, negative ones included.
  if (window < 0 || (window > 0 && window < kMinDeadMansSwitchMs)) {
    fail(c.name,
         "dead_mans_switch_ms must be 0 (off) or at least " + std::to_string(kMinDeadMansSwitchMs));
  }
  c.dead_mans_switch_ms = window;
  c.post_only_rpi = keys.flag("post_only_rpi");
  c.one_way_mode = keys.flag("one_way_mode");

  const int64_t leverage = keys.integer("leverage");
  // 0 is valid and means that check_symbol leaves the account's leverage as it is.
  if (leverage < 0 || leverage > kMaxLeverage) {
    fail(c.name, "leverage must be 0 to " + std::to_string(kMaxLeverage));
  }
  c.leverage = static_cast<int32_t>(leverage);

  (void)base_url(c.ws_url);

  // Transfers go through the same network tables, so their URL is held to the same choice of
  // testnet or production.
  c.transfer = binance::parse_transfer_settings(c.name, table, "USDT_FUTURE", no_orders,
                                                 kUsdmNetworks);
  // Copied after the assignment above, which replaces the whole struct and would overwrite them.
  c.transfer.ca_file = c.ca_file;
  c.transfer.insecure_tls = c.insecure_tls;

  c.record_dir = context.record_dir;
  c.owner_venue = context.pool_primary;
  c.in_pool = context.in_pool != 0;

  // Builds the options from the final URLs, timeouts and TLS settings, so any field they use has
  // to be set above this call.
  check_channels(c);
  if (c.insecure_tls) {
    QUOVIX_SETUP_WARN(
        "venue '{}': insecure_tls = true: the venue's TLS certificates are not "
        "verified",
        c.name);
  }
  return c;
}

}  // namespace quovix::venues::binance_usdm
