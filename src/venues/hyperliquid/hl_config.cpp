// The kind's registry row, its key table and its factory, and the settings of one
// Hyperliquid table: the keys read with their defaults and clamps, and every URL the venue
// may open checked here, so that a bad table stops the session's set-up instead of a
// connect on the venue thread.

#include "quovix/venues/hyperliquid/hl_config.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {
namespace {

namespace ck = common_keys;

constexpr int64_t kHcU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kHcSwitchFloorS = 10;

const VenueKeySpec kHyperliquidKeys[] = {
    text_key("dex",
             "builder-deployed perp dex whose coins may be named without their prefix (symbol "
             "NVDA for xyz:NVDA with dex = \"xyz\"); default none"),
    text_key("vault_address",
             "trade for this vault or sub-account of the account (0x and 40 hex digits); default "
             "none"),
    text_key("order_api", "order entry: ws (default, WebSocket post) | rest"),
    flag_key("l2_book", true, "subscribe l2Book, 20 levels a side (default true)"),
    flag_key("bbo", true, "subscribe bbo, the touch (default true)"),
    flag_key("trades", true, "subscribe trades (default true)"),
    ck::kStaleMs5000,
    ck::kDeadMs60000PastPings,
    int_key("ping_interval_ms", 30000, clamped(1000, 50000),
            "{\"method\":\"ping\"} interval on every connection, ms, 1000 to 50000 (default "
            "30000; the venue closes a connection that sent nothing for 60 s)"),
    ck::kOrdersAndModifiesPerSecond20,
    int_key("posts_per_minute", 1800, clamped(0, 2000),
            "client-side cap on actions sent per minute, at most 2000 (default 1800; the venue "
            "allows 2000 WebSocket messages a minute)"),
    int_key("address_reserve", 200, clamped(0, kKeyI64Max),
            "refuse new orders and modifies when no more than this many requests of the address "
            "budget (userRateLimit) would remain (default 200)"),
    int_key("rate_limit_refresh_s", 60, clamped(10, kKeySecondsMax),
            "read the address budget (userRateLimit) this often, s, at least 10 (default 60)"),
    flag_key("emit_ack_from_response", true,
             "acknowledge orders from the action's reply, not the orderUpdates stream (default "
             "true)"),
    ck::kCancelOnOrderChannelLoss,
    flag_key("allow_offline_reference_data", false,
             "start without metaAndAssetCtxs, using the configured tick and lot (default false)"),
    int_key("dead_mans_switch_s", 0, clamped(0, kHcU32Max / 1000),
            "scheduleCancel window in seconds, at least 10, refreshed at a third of it; each "
            "refresh spends one request of the address budget and the venue allows 10 triggers "
            "a day. 0 disables it (default 0)"),
    int_key("latency_log_s", 60, clamped(0, kKeySecondsMax),
            "log the post reply round trip and the order open lag (block time - send time) "
            "this often, s; 0 off (default 60)"),
};
static_assert(std::size(kHyperliquidKeys) == 18);

const VenueKind kHyperliquidKind =
    make_venue_kind(kind_rows::kHyperliquid, kHyperliquidKeys, &make_hyperliquid_venue);

std::string hc_lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The API's base URLs (hyperliquid.gitbook.io/hyperliquid-docs/for-developers/api, the
// "Websocket" page for the streams).
constexpr NetworkEndpoint kHlEndpoints[] = {
    {"ws_url", kTestnetWsUrl, kMainnetWsUrl},
    {"rest_url", kTestnetRestUrl, kMainnetRestUrl},
};
constexpr std::string_view kHlProductionHosts[] = {"api.hyperliquid.xyz"};
constexpr std::string_view kHlTestHosts[] = {"api.hyperliquid-testnet.xyz"};
constexpr VenueNetworks kHlNetworks{.venue = "Hyperliquid",
                                    .endpoints = kHlEndpoints,
                                    .production_hosts = kHlProductionHosts,
                                    .test_hosts = kHlTestHosts};

}  // namespace

std::span<const VenueKeySpec> hyperliquid_keys() noexcept { return kHyperliquidKeys; }

uint32_t hyperliquid_dead_ms(const HyperliquidVenueConfig& c) noexcept {
  return raised_dead_ms(c.dead_ms, c.ping_interval_ms);
}

net::ConnectionOptions hyperliquid_connection_options(const HyperliquidVenueConfig& c,
                                                      bool handler_marks_live) {
  net::ConnectionOptions o = own_ping_ws_options(c, hyperliquid_dead_ms(c));
  o.defer_live = handler_marks_live;
  return o;
}

BlockingHttpOptions hyperliquid_blocking_options(const HyperliquidVenueConfig& c) {
  return venue_blocking_options(c, c.request_timeout_ms);
}

HyperliquidVenueConfig parse_hyperliquid_config(const VenueConfig& table,
                                                const VenueFactoryContext& context) {
  HyperliquidVenueConfig c;
  c.name = table.name;
  const VenueKeyReader keys(c.name, kHyperliquidKeys, &table.extra);
  c.mainnet = !table.testnet;
  c.ws_url = table.ws_url;
  c.rest_url = table.rest_url;
  resolve_network_url(c.name, kHlNetworks, table.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, kHlNetworks, table.testnet, "rest_url", c.rest_url);
  read_link_keys(c, table);
  c.dry_run = context.orders_off != 0;
  c.supports_replace = table.supports_replace;
  c.api_secret = table.api_secret;
  c.api_key = table.api_key;

  c.vault_address = keys.text("vault_address");
  c.dex = keys.text("dex");
  std::array<uint8_t, 20> bytes{};
  if (!c.api_key.empty() && !parse_address(c.api_key, bytes)) {
    throw std::invalid_argument("venues." + c.name +
                                ".api_key: the account address, expected 0x and 40 hex digits");
  }
  if (!c.vault_address.empty() && !parse_address(c.vault_address, bytes)) {
    throw std::invalid_argument("venues." + c.name +
                                ".vault_address: expected 0x and 40 hex digits");
  }
  c.api_key = hc_lower(std::move(c.api_key));
  c.vault_address = hc_lower(std::move(c.vault_address));

  // A misspelt order_api would otherwise trade over a road nobody chose.
  if (const std::string api = keys.text("order_api"); api == "rest") {
    c.order_api_ws = false;
  } else if (!api.empty() && api != "ws") {
    fail_venue_setting(c.name, "order_api: expected ws or rest, got \"" + api + "\"");
  }
  c.l2_book = keys.flag("l2_book");
  c.bbo = keys.flag("bbo");
  c.trades = keys.flag("trades");
  read_ping_timing(c, keys);
  c.orders_per_second = static_cast<uint32_t>(keys.integer("orders_per_second"));
  c.posts_per_minute = static_cast<uint32_t>(keys.integer("posts_per_minute"));
  c.address_reserve = keys.integer("address_reserve");
  c.rate_limit_refresh_s = keys.integer("rate_limit_refresh_s");
  read_order_channel_flags(c, keys);
  // Within the clamp's range, so the clamp cannot hide a window the venue would refuse.
  c.dead_mans_switch_s = keys.integer("dead_mans_switch_s");
  if (c.dead_mans_switch_s > 0 && c.dead_mans_switch_s < kHcSwitchFloorS) {
    throw std::invalid_argument("venues." + c.name +
                                ".dead_mans_switch_s: at least 10 (the venue wants the cancel time "
                                "5 s ahead)");
  }
  c.latency_log_s = keys.integer("latency_log_s");
  // The stale watchdog is checked against dead_ms as written, before the connections'
  // raise.
  check_stale_dead(c.name, c.stale_ms, c.dead_ms);
  c.record_raw = context.record_dir;

  check_connection_options(c.name, "ws_url", hyperliquid_connection_options(c, false));
  check_rest_url(c.name, c.rest_url);
  // Signed actions go over both.
  if (!c.dry_run && !c.api_secret.empty()) {
    check_keyed_url(c.name, "ws_url", c.ws_url);
    check_keyed_url(c.name, "rest_url", c.rest_url);
  }
  return c;
}

std::unique_ptr<Venue> make_hyperliquid_venue(VenueId id, const VenueConfig& config,
                                              const VenueFactoryContext& context) {
  auto venue = make_keyed_venue<HyperliquidVenue>(id, parse_hyperliquid_config(config, context));
  if (!venue->key_error().empty()) {
    QUOVIX_LOG_ERROR("venue '{}': api_secret refused: {}", venue->name(), venue->key_error());
    if (std::string refused = venue->key_refusal(); !refused.empty()) {
      keep_start_refusal(std::move(refused));
    }
  }
  return venue;
}

const VenueKind& hyperliquid_kind() noexcept { return kHyperliquidKind; }

}  // namespace quovix::venues::hyperliquid
