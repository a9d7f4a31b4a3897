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
#include "quovix/venues/venue_registry.hpp"
#include "quovix/venues/venue_urls.hpp"

namespace quovix::venues::bybit {
namespace {

using T = VenueKeyType;

const VenueKeySpec kKeys[] = {
    {"category", T::String, 0,
     "product: spot (default) | linear (USDT- and USDC-margined perpetuals, one-way position "
     "mode only); ws_url must be the matching public stream"},
    {"stale_ms", T::Integer, 0,
     "no traffic for this long marks the feed stale and pulls the venue's quotes, ms (default "
     "2000)"},
    {"dead_ms", T::Integer, 0,
     "no traffic for this long forces a reconnect, ms; raised to at least 45000"},
    {"order_api", T::String, 0, "order entry: ws (default) | rest"},
    {"allow_offline_reference_data", T::Boolean, 0,
     "start without REST reference data, using the configured tick and lot (default false)"},
    {"dead_mans_switch_s", T::Integer, 0,
     "Bybit disconnect-cancel-all window in seconds, 3 to 300; the venue cancels every spot "
     "order (every derivatives order with category = linear) once no private connection is "
     "left. 0 disables it (default 0: Bybit only grants DCP to institutional accounts)"},
    {"cancel_on_order_channel_loss", T::Boolean, 0,
     "cancel all orders over REST when order entry drops (default true)"},
    {"emit_ack_from_response", T::Boolean, 0,
     "acknowledge orders from the request response, not the event stream (default true)"},
    {"depth", T::Integer, 0, "order book subscription depth: 50, 200 or 1000"},
    {"ws_private_url", T::String, 0, "private WebSocket URL; empty = derived from ws_url"},
    {"ping_interval_ms", T::Integer, 0, "application ping interval, ms, at least 1000"},
    {"orders_per_second", T::Integer, 0, "client-side order rate cap, orders/s"},
    {"position_from_wallet", T::Boolean, 0, "spot: derive positions from the wallet"},
    {"position_from_stream", T::Boolean, 0,
     "linear: correct the engine position from the position topic when it differs from the "
     "fills (default true)"},
};
static_assert(std::size(kKeys) == 14);

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw std::invalid_argument("venue '" + name + "': " + what);
}

// A value the factory moved into its range is used, and said so.
int64_t clamped(const std::string& name, std::string_view key, int64_t given, int64_t lo,
                int64_t hi) {
  const int64_t used = std::clamp(given, lo, hi);
  if (used != given) QUOVIX_LOG_WARN("venue '{}': {} {} -> {}", name, key, given, used);
  return used;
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

BybitVenueConfig parse_bybit_config(const VenueConfig& table, const VenueFactoryContext& context) {
  BybitVenueConfig c;
  const ConfigTextMap& keys = table.extra;
  c.name = table.name;
  c.ws_url = table.ws_url;
  c.ws_api_url = table.ws_api_url;
  c.rest_url = table.rest_url;
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;
  if (table.recv_window_ms >= 1) {
    c.recv_window_ms = table.recv_window_ms;
  } else {
    c.recv_window_ms = 5000;
    QUOVIX_LOG_WARN("venue '{}': recv_window_ms {} -> {}", c.name, table.recv_window_ms,
                    c.recv_window_ms);
  }
  c.insecure_tls = table.insecure_tls;
  c.ca_file = table.ca_file;
  c.supports_replace = table.supports_replace;
  c.dry_run = context.orders_off != 0;

  const std::string category = extra_string(&keys, "category");
  if (category.empty() || category == "spot") {
    c.category = BybitCategory::Spot;
  } else if (category == "linear") {
    c.category = BybitCategory::Linear;
  } else {
    throw std::invalid_argument("[venues." + c.name + "] category = \"" + category +
                                "\": expected \"spot\" or \"linear\"");
  }

  c.ws_private_url = extra_string(&keys, "ws_private_url");
  if (c.ws_private_url.empty()) c.ws_private_url = net::url_origin_of(c.ws_url, "/v5/private");
  if (c.ws_api_url.empty()) c.ws_api_url = net::url_origin_of(c.ws_url, "/v5/trade");

  // A typo here would silently move order entry to the other API: refuse it.
  if (const std::string api = extra_string(&keys, "order_api"); !api.empty()) {
    if (api == "rest") {
      c.ws_orders = false;
    } else if (api != "ws") {
      fail(c.name, "order_api must be ws or rest, not '" + api + "'");
    }
  }

  // The venue has orderbook.<depth> topics of these depths only, on spot and linear; any
  // other would be refused at the first subscribe, long after start-up.
  const int64_t depth = extra_int(&keys, "depth", 50);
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
  const int64_t stale =
      clamped(c.name, "stale_ms", extra_int(&keys, "stale_ms", 2000), 0, INT64_MAX);
  const int64_t dead = clamped(c.name, "dead_ms", extra_int(&keys, "dead_ms", 30000), 0, INT64_MAX);
  check_stale_dead(c.name, stale, dead);
  c.stale_ms = int32_key(c.name, keys, "stale_ms", stale);
  c.dead_ms = int32_key(c.name, keys, "dead_ms", dead);
  c.ping_interval_ms =
      int32_key(c.name, keys, "ping_interval_ms",
                clamped(c.name, "ping_interval_ms", extra_int(&keys, "ping_interval_ms", 20000),
                        1000, INT64_MAX));
  c.orders_per_second = int32_key(c.name, keys, "orders_per_second",
                                  clamped(c.name, "orders_per_second",
                                          extra_int(&keys, "orders_per_second", 10), 0, INT64_MAX));

  c.position_from_wallet = config_flag_or_false(&keys, "position_from_wallet");
  c.position_from_stream = config_flag_or_true(&keys, "position_from_stream");
  c.allow_offline_reference_data = config_flag_or_false(&keys, "allow_offline_reference_data");
  c.cancel_on_order_channel_loss = config_flag_or_true(&keys, "cancel_on_order_channel_loss");

  // 1 and 2 s are below what the venue accepts; the window is off at 0 or below.
  const int64_t dcp = extra_int(&keys, "dead_mans_switch_s", 0);
  c.dead_mans_switch_s = dcp <= 0 ? 0 : static_cast<int32_t>(std::clamp<int64_t>(dcp, 3, 300));
  if (dcp != c.dead_mans_switch_s) {
    QUOVIX_LOG_WARN("venue '{}': dead_mans_switch_s {} -> {}", c.name, dcp, c.dead_mans_switch_s);
  }
  c.emit_ack_from_response = config_flag_or_true(&keys, "emit_ack_from_response");

  c.record_dir = context.record_dir;
  c.source_ip = table.source_ip;
  c.source_interface = table.source_interface;

  check_urls(c);
  return c;
}

}  // namespace quovix::venues::bybit
