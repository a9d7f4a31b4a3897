#include "quovix/venues/bybit/bybit_config.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

#include "quovix/config/config.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::bybit {
namespace {

namespace ck = common_keys;

const VenueKeySpec kKeys[] = {
    text_key("category",
             "product: spot (default) | linear (USDT- and USDC-margined perpetuals, one-way "
             "position mode only); ws_url must be the matching public stream"),
    ck::stale_ms_2000(clamped(0, kKeyI64Max)),
    int_key("dead_ms", 30000, clamped(0, kKeyI64Max),
            "no traffic for this long forces a reconnect, ms; raised to at least 45000"),
    ck::kOrderApi,
    ck::kAllowOfflineReferenceData,
    int_key("dead_mans_switch_s", 0, off_or_clamped(3, 300),
            "Bybit disconnect-cancel-all window in seconds, 3 to 300; the venue cancels every "
            "spot order (every derivatives order with category = linear) once no private "
            "connection is left. 0 disables it (default 0: Bybit only grants DCP to "
            "institutional accounts)"),
    ck::kCancelOnOrderChannelLoss,
    ck::kEmitAckFromResponse,
    int_key("depth", 50, as_read(), "order book subscription depth: 50, 200 or 1000"),
    ck::kPrivateUrlFromWsUrl,
    int_key("ping_interval_ms", 20000, clamped(1000, kKeyI64Max),
            "application ping interval, ms, at least 1000"),
    int_key("orders_per_second", 10, clamped(0, kKeyI64Max),
            "client-side order rate cap, orders/s"),
    flag_key("position_from_wallet", false, "spot: derive positions from the wallet"),
    flag_key("position_from_stream", true,
             "linear: correct the engine position from the position topic when it differs from "
             "the fills (default true)"),
};
static_assert(std::size(kKeys) == 14);

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw std::invalid_argument("venue '" + name + "': " + what);
}

// Keys kept in 32 bits: a larger number is refused rather than cut.
int32_t int32_key(const std::string& name, const ConfigTextMap& keys, std::string_view key,
                  int64_t given) {
  if (given > kInt32Max) {
    fail(name, std::string(key) + " " + extra_string(&keys, key) + " is above " +
                   std::to_string(kInt32Max));
  }
  return static_cast<int32_t>(given);
}

// The testnet's endpoints and hosts: "Integration Guidance"
// (bybit-exchange.github.io/docs/v5/guide) for REST and "Connect"
// (bybit-exchange.github.io/docs/v5/ws/connect) for the streams; Demo Trading's, which
// trades no real funds: "Demo Trading Service" (bybit-exchange.github.io/docs/v5/demo). The
// public stream's path is the category's. The mainnet hosts, regional ones too, of the same
// pages name a refusal. Testnet and demo hosts share bybit.com, so whole names are matched.
constexpr std::string_view kBybitTestHosts[] = {"api-testnet.bybit.com", "stream-testnet.bybit.com",
                                                "api-demo.bybit.com", "stream-demo.bybit.com"};
constexpr std::string_view kBybitProductionHosts[] = {
    "api.bybit.com",     "api.bytick.com",   "api.bybit.nl",        "api.byhkbit.com",
    "api.bybit.tr",      "api.bybit.kz",     "api.bybitgeorgia.ge", "api.bybit.ae",
    "api.bybit.eu",      "api.bybit.id",     "api.manepa.jp",       "stream.bybit.com",
    "stream.bytick.com", "stream.bybit.tr",  "stream.bybit.kz",     "stream.bybitgeorgia.ge",
    "stream.bybit.id",   "stream.manepa.jp", "stream.bybit.eu",     "stream.bybit.ae"};
constexpr NetworkEndpoint kBybitSpotEndpoints[] = {
    {"ws_url", "wss://stream-testnet.bybit.com/v5/public/spot",
     "wss://stream.bybit.com/v5/public/spot"},
    {"rest_url", "https://api-testnet.bybit.com", "https://api.bybit.com"},
};
constexpr NetworkEndpoint kBybitLinearEndpoints[] = {
    {"ws_url", "wss://stream-testnet.bybit.com/v5/public/linear",
     "wss://stream.bybit.com/v5/public/linear"},
    {"rest_url", "https://api-testnet.bybit.com", "https://api.bybit.com"},
};
constexpr VenueNetworks kBybitSpotNetworks{.venue = "Bybit",
                                           .endpoints = kBybitSpotEndpoints,
                                           .production_hosts = kBybitProductionHosts,
                                           .test_hosts = kBybitTestHosts};
constexpr VenueNetworks kBybitLinearNetworks{.venue = "Bybit",
                                             .endpoints = kBybitLinearEndpoints,
                                             .production_hosts = kBybitProductionHosts,
                                             .test_hosts = kBybitTestHosts};

// options.validate(), its refusal rethrown with the venue and the key it came from.
void check_connection(const BybitVenueConfig& c, std::string_view key, const std::string& url,
                      bool wait_auth, bool defer_live) {
  try {
    (void)bybit_connection_options(c, url, wait_auth, defer_live).validate();
  } catch (const std::invalid_argument& e) {
    fail(c.name, std::string(key) + ": " + e.what());
  }
}

// Every connection the venue may open is checked now, so that a bad URL stops the start
// instead of a connection later on the venue thread.
void check_urls(const BybitVenueConfig& c) {
  check_connection(c, "ws_url", c.ws_url, false, false);
  if (!c.ws_private_url.empty()) {
    check_connection(c, "ws_private_url", c.ws_private_url, true, true);
  }
  if (!c.ws_api_url.empty()) check_connection(c, "ws_api_url", c.ws_api_url, true, false);
  const std::optional<net::Url> rest = net::parse_url(c.rest_url);
  if (!rest || (rest->scheme != "http" && rest->scheme != "https")) {
    fail(c.name, "rest_url must be an http or https URL, not '" + c.rest_url + "'");
  }
  if (c.dry_run || (c.api_key.empty() && c.api_secret.empty())) return;
  check_keyed_urls(c.name, {c.ws_url, c.ws_private_url, c.ws_api_url, c.rest_url});
}

}  // namespace

std::span<const VenueKeySpec> bybit_keys() noexcept { return kKeys; }

net::ConnectionOptions bybit_connection_options(const BybitVenueConfig& config, std::string url,
                                                bool wait_auth, bool defer_live) {
  net::ConnectionOptions o;
  o.url = std::move(url);
  o.ca_file = config.ca_file;
  o.insecure_tls = config.insecure_tls;
  o.source = net::SourceAddress{config.source_ip, config.source_interface};
  o.stale_ms = static_cast<uint32_t>(std::max(config.stale_ms, 0));
  // The venue's own pings keep a link alive: two may be missed before it counts as dead.
  const int64_t least_dead = 2 * int64_t{config.ping_interval_ms} + 5000;
  o.dead_ms = static_cast<uint32_t>(
      std::min<int64_t>(std::max<int64_t>(config.dead_ms, least_dead), UINT32_MAX));
  o.backoff_start_ms = config.backoff_start_ms;
  o.backoff_max_ms = config.backoff_max_ms;
  o.backoff_jitter = config.backoff_jitter;
  o.ping_interval_ms = 0;
  o.defer_open = wait_auth;
  o.defer_live = defer_live;
  return o;
}

const VenueNetworks& bybit_networks(BybitCategory category) noexcept {
  return category == BybitCategory::Linear ? kBybitLinearNetworks : kBybitSpotNetworks;
}

BybitVenueConfig parse_bybit_config(const VenueConfig& table, const VenueFactoryContext& context) {
  BybitVenueConfig c;
  const ConfigTextMap& extra = table.extra;
  c.name = table.name;
  const VenueKeyReader keys(c.name, kKeys, &extra);
  c.ws_url = table.ws_url;
  c.ws_api_url = table.ws_api_url;
  c.rest_url = table.rest_url;
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;
  if (table.recv_window_ms >= 1) {
    c.recv_window_ms = table.recv_window_ms;
  } else {
    c.recv_window_ms = 5000;
    warn_clamp(c.name, "recv_window_ms", table.recv_window_ms, c.recv_window_ms);
  }
  read_link_keys(c, table);
  c.supports_replace = table.supports_replace;
  c.dry_run = context.orders_off != 0;

  const std::string category = keys.text("category");
  if (category.empty() || category == "spot") {
    c.category = BybitCategory::Spot;
  } else if (category == "linear") {
    c.category = BybitCategory::Linear;
  } else {
    throw std::invalid_argument("[venues." + c.name + "] category = \"" + category +
                                "\": expected \"spot\" or \"linear\"");
  }

  c.testnet = table.testnet;
  const VenueNetworks& networks = bybit_networks(c.category);
  resolve_network_url(c.name, networks, c.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, networks, c.testnet, "rest_url", c.rest_url);
  c.ws_private_url = keys.text("ws_private_url");
  if (c.ws_private_url.empty()) c.ws_private_url = net::url_origin_of(c.ws_url, "/v5/private");
  if (c.ws_api_url.empty()) c.ws_api_url = net::url_origin_of(c.ws_url, "/v5/trade");
  check_network_url(c.name, networks, c.testnet, "ws_private_url", c.ws_private_url);
  check_network_url(c.name, networks, c.testnet, "ws_api_url", c.ws_api_url);

  // A typo here would silently move order entry to the other API: refuse it.
  if (const std::string api = keys.text("order_api"); !api.empty()) {
    if (api == "rest") {
      c.ws_orders = false;
    } else if (api != "ws") {
      fail(c.name, "order_api must be ws or rest, not '" + api + "'");
    }
  }

  // The venue has orderbook.<depth> topics of these depths only, on spot and linear; any
  // other would be refused at the first subscribe, long after start-up.
  const int64_t depth = keys.integer("depth");
  if (depth != 1 && depth != 50 && depth != 200 && depth != 1000) {
    fail(c.name,
         "depth " + std::to_string(depth) +
             " is no order book depth of the venue (1, 50, 200, 1000): use 50, 200 or 1000");
  }
  c.depth = static_cast<int32_t>(depth);
  // "orderbook.1.<symbol>" is the top of book, which the venue subscribes anyway: a depth
  // book of 1 would never see a depth frame and never sync.
  if (c.depth == 1) {
    fail(c.name, "depth 1 is the top-of-book topic, not a depth book: use 50, 200 or 1000");
  }
  const int64_t stale = keys.integer("stale_ms");
  const int64_t dead = keys.integer("dead_ms");
  check_stale_dead(c.name, stale, dead);
  c.stale_ms = int32_key(c.name, extra, "stale_ms", stale);
  c.dead_ms = int32_key(c.name, extra, "dead_ms", dead);
  c.ping_interval_ms =
      int32_key(c.name, extra, "ping_interval_ms", keys.integer("ping_interval_ms"));
  c.orders_per_second =
      int32_key(c.name, extra, "orders_per_second", keys.integer("orders_per_second"));

  c.position_from_wallet = keys.flag("position_from_wallet");
  c.position_from_stream = keys.flag("position_from_stream");
  read_order_channel_flags(c, keys);

  // 1 and 2 s are below what the venue accepts; the window is off at 0 or below.
  c.dead_mans_switch_s = static_cast<int32_t>(keys.integer("dead_mans_switch_s"));

  c.record_dir = context.record_dir;
  c.state_dir = context.state_dir;

  check_urls(c);
  return c;
}

}  // namespace quovix::venues::bybit
