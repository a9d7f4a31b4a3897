// The kind's registry row, its key table and its factory, and the settings of one Gate
// table: the keys read with their defaults and clamps, and every URL the venue may open
// checked here, so that a bad table stops the session's set-up instead of a connect on the
// venue thread.

#include "quovix/venues/gate/gate_config.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {
namespace {

namespace ck = common_keys;

constexpr int64_t kCfgUint32Max = std::numeric_limits<uint32_t>::max();
// countdown_cancel_all: "At least 5 seconds, 0 means cancel countdown".
constexpr int64_t kCfgCountdownMinS = 5;
constexpr int64_t kCfgPingFloorMs = 1000;

const VenueKeySpec kGateKeys[] = {
    text_key("settle",
             "settlement currency of the futures: usdt (default) | usd1 | btc; ws_url and "
             "rest_url must match it when set"),
    text_key("order_api", "order entry: ws (default, futures.order_place) | rest"),
    int_key("book_level", 50, as_read(),
            "futures.obu depth: 50 (pushed every 20 ms, default) | 400 (every 100 ms)"),
    ck::stale_ms_2000(clamped(0, kCfgUint32Max)),
    int_key("dead_ms", 30000, clamped(0, kCfgUint32Max),
            "no traffic for this long forces a reconnect, ms; raised to at least 2 x "
            "ping_interval_ms + 5000"),
    int_key("ping_interval_ms", 15000, clamped(kCfgPingFloorMs, kCfgUint32Max),
            "futures.ping interval on every connection, ms, at least 1000 (default 15000)"),
    int_key("orders_per_second", 50, clamped(0, kCfgUint32Max),
            "client-side cap on new orders and amends per second (default 50; the venue allows "
            "100 per UID, 200 cancels)"),
    flag_key("emit_ack_from_response", true,
             "acknowledge orders from the order_place reply, not the orders channel (default "
             "true)"),
    ck::kPositionFromStream,
    ck::kCancelOnOrderChannelLoss,
    flag_key("allow_offline_reference_data", false,
             "start without the contract table, using the configured tick, lot and multiplier "
             "(default false)"),
    flag_key("fetch_fees", false,
             "read the account's maker/taker rates from GET /futures/{settle}/fee at start "
             "(default false)"),
    int_key("dead_mans_switch_s", 0, clamped(0, kCfgUint32Max / 1000),
            "POST /futures/{settle}/countdown_cancel_all window in seconds, refreshed at a third "
            "of it; the venue cancels every order of the account when no refresh arrives. 0 "
            "disables it (default 0)"),
};
static_assert(std::size(kGateKeys) == 13);

constexpr NetworkEndpoint kGateEndpoints[] = {
    {"ws_url", kTestnetWsUrl, kProductionWsUrl},
    {"rest_url", kTestnetRestUrl, kProductionRestUrl},
};
// The TestNet hosts of "Futures WebSocket v4" (gate.com/docs/developers/futures/ws/en) and
// "APIv4" (gate.com/docs/developers/apiv4/en): fx-api-testnet is the futures-only REST
// alternative, fx-ws-testnet the BTC-settled test stream's. The live hosts of the same pages
// name a refusal. Both networks share the domains, so only whole names are matched.
constexpr std::string_view kGateTestHosts[] = {"api-testnet.gateapi.io", "ws-testnet.gate.com",
                                               "fx-api-testnet.gateio.ws",
                                               "fx-ws-testnet.gateio.ws"};
constexpr std::string_view kGateProductionHosts[] = {"api.gateio.ws", "fx-api.gateio.ws",
                                                     "fx-ws.gateio.ws"};
constexpr VenueNetworks kGateNetworks{.venue = "Gate",
                                      .endpoints = kGateEndpoints,
                                      .production_hosts = kGateProductionHosts,
                                      .test_hosts = kGateTestHosts};

const VenueKind kGateKind = make_venue_kind(kind_rows::kGateUsdt, kGateKeys, &make_gate_usdt_venue);

}  // namespace

std::span<const VenueKeySpec> gate_keys() noexcept { return kGateKeys; }

uint32_t gate_dead_ms(const GateUsdtVenueConfig& c) noexcept {
  return raised_dead_ms(c.dead_ms, c.ping_interval_ms);
}

net::ConnectionOptions make_connection_options(const GateUsdtVenueConfig& c, bool handler_opens,
                                               bool handler_marks_live) {
  net::ConnectionOptions o = own_ping_ws_options(c, gate_dead_ms(c));
  o.defer_open = handler_opens;
  o.defer_live = handler_marks_live;
  o.extra_headers = std::string(kSizeDecimalHeader);
  return o;
}

BlockingHttpOptions gate_blocking_options(const GateUsdtVenueConfig& c) {
  return venue_blocking_options(c, c.rest_timeout_ms);
}

GateUsdtVenueConfig parse_gate_config(const VenueConfig& table,
                                      const VenueFactoryContext& context) {
  GateUsdtVenueConfig c;
  c.name = table.name;
  const VenueKeyReader keys(c.name, kGateKeys, &table.extra);
  c.testnet = table.testnet;
  c.ws_url = table.ws_url;
  c.rest_url = table.rest_url;
  resolve_network_url(c.name, kGateNetworks, c.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, kGateNetworks, c.testnet, "rest_url", c.rest_url);
  read_link_keys(c, table);
  c.dry_run = context.orders_off != 0;
  c.supports_replace = table.supports_replace;
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;

  if (const std::string written = keys.text("settle"); !written.empty()) {
    std::string lower = written;
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (lower != "usdt" && lower != "usd1" && lower != "btc") {
      throw std::invalid_argument("venues." + c.name +
                                  ".settle: expected usdt, usd1 or btc, got \"" + written + "\"");
    }
    c.settle = std::move(lower);
  }

  // A misspelt order_api would otherwise trade over a road nobody chose.
  if (const std::string api = keys.text("order_api"); api == "rest") {
    c.ws_orders = false;
  } else if (!api.empty() && api != "ws") {
    fail_venue_setting(c.name, "order_api: expected ws or rest, got \"" + api + "\"");
  }

  const int64_t level = keys.integer("book_level");
  if (level != 50 && level != 400) {
    throw std::invalid_argument("venues." + c.name + ".book_level: expected 50 or 400, got " +
                                std::to_string(level));
  }
  c.book_level = static_cast<uint32_t>(level);

  read_ping_timing(c, keys);
  c.orders_per_second = static_cast<uint32_t>(keys.integer("orders_per_second"));
  // The connections see the raised dead time: that is the one checked.
  check_stale_dead(c.name, c.stale_ms, gate_dead_ms(c));

  c.position_from_stream = keys.flag("position_from_stream");
  read_order_channel_flags(c, keys);
  c.fetch_fees = keys.flag("fetch_fees");

  c.dead_mans_switch_s = keys.integer("dead_mans_switch_s");
  // The venue refuses a shorter countdown: the guard would never be armed.
  if (c.dead_mans_switch_s > 0 && c.dead_mans_switch_s < kCfgCountdownMinS) {
    fail_venue_setting(c.name, "dead_mans_switch_s: the venue's countdown is 0 (off) or at "
                               "least " + std::to_string(kCfgCountdownMinS) + " s, got " +
                                   std::to_string(c.dead_mans_switch_s));
  }
  c.record_dir = context.record_dir;

  check_connection_options(c.name, "ws_url", make_connection_options(c, false, false));
  check_rest_url(c.name, c.rest_url);
  // The login goes over the stream and every signature over REST.
  if (c.trades_account()) {
    check_keyed_url(c.name, "ws_url", c.ws_url);
    check_keyed_url(c.name, "rest_url", c.rest_url);
  }
  return c;
}

std::unique_ptr<Venue> make_gate_usdt_venue(VenueId id, const VenueConfig& config,
                                            const VenueFactoryContext& context) {
  return make_keyed_venue<GateUsdtVenue>(id, parse_gate_config(config, context));
}

const VenueKind& gate_usdt_kind() noexcept { return kGateKind; }

}  // namespace quovix::venues::gate
