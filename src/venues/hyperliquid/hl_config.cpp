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

#include <openssl/crypto.h>

#include "quovix/config/config.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/blocking_http.hpp"
#include "quovix/venues/hyperliquid/hyperliquid_venue.hpp"
#include "quovix/venues/hyperliquid/info.hpp"
#include "quovix/venues/venue_link_settings.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "quovix/venues/venue_urls.hpp"

namespace quovix::venues::hyperliquid {
namespace {

using CfgType = VenueKeyType;

const VenueKeySpec kHyperliquidKeys[] = {
    {"dex", CfgType::String, 0,
     "builder-deployed perp dex whose coins may be named without their prefix (symbol NVDA for "
     "xyz:NVDA with dex = \"xyz\"); default none"},
    {"vault_address", CfgType::String, 0,
     "trade for this vault or sub-account of the account (0x and 40 hex digits); default none"},
    {"order_api", CfgType::String, 0, "order entry: ws (default, WebSocket post) | rest"},
    {"l2_book", CfgType::Boolean, 0, "subscribe l2Book, 20 levels a side (default true)"},
    {"bbo", CfgType::Boolean, 0, "subscribe bbo, the touch (default true)"},
    {"trades", CfgType::Boolean, 0, "subscribe trades (default true)"},
    {"stale_ms", CfgType::Integer, 0,
     "no traffic for this long marks the feed stale and pulls the venue's quotes, ms (default "
     "5000)"},
    {"dead_ms", CfgType::Integer, 0,
     "no traffic for this long forces a reconnect, ms; raised to at least 2 x ping_interval_ms "
     "+ 5000 (default 60000)"},
    {"ping_interval_ms", CfgType::Integer, 0,
     "{\"method\":\"ping\"} interval on every connection, ms, 1000 to 50000 (default 30000; the "
     "venue closes a connection that sent nothing for 60 s)"},
    {"orders_per_second", CfgType::Integer, 0,
     "client-side cap on new orders and modifies per second (default 20)"},
    {"posts_per_minute", CfgType::Integer, 0,
     "client-side cap on actions sent per minute, at most 2000 (default 1800; the venue allows "
     "2000 WebSocket messages a minute)"},
    {"address_reserve", CfgType::Integer, 0,
     "refuse new orders and modifies when no more than this many requests of the address "
     "budget (userRateLimit) would remain (default 200)"},
    {"rate_limit_refresh_s", CfgType::Integer, 0,
     "read the address budget (userRateLimit) this often, s, at least 10 (default 60)"},
    {"emit_ack_from_response", CfgType::Boolean, 0,
     "acknowledge orders from the action's reply, not the orderUpdates stream (default true)"},
    {"cancel_on_order_channel_loss", CfgType::Boolean, 0,
     "cancel all orders over REST when order entry drops (default true)"},
    {"allow_offline_reference_data", CfgType::Boolean, 0,
     "start without metaAndAssetCtxs, using the configured tick and lot (default false)"},
    {"dead_mans_switch_s", CfgType::Integer, 0,
     "scheduleCancel window in seconds, at least 10, refreshed at a third of it; each refresh "
     "spends one request of the address budget and the venue allows 10 triggers a day. 0 "
     "disables it (default 0)"},
    {"latency_log_s", CfgType::Integer, 0,
     "log the post reply round trip and the order open lag (block time - send time) this "
     "often, s; 0 off (default 60)"},
};
static_assert(std::size(kHyperliquidKeys) == 18);

constexpr std::string_view kHyperliquidAliases[] = {"hl"};

const VenueKind kHyperliquidKind{kKind,
                                 "Hyperliquid perpetuals, main and builder-deployed dexes",
                                 kHyperliquidAliases,
                                 kHyperliquidKeys,
                                 {1, 1, 1, 1, 0, 1, 0, 1},
                                 &make_hyperliquid_venue};

constexpr int64_t kHcU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kHcSwitchFloorS = 10;

std::string hc_lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

uint32_t hc_u32(const ConfigTextMap* keys, const std::string& name, std::string_view key,
                int64_t fallback, int64_t low, int64_t high) {
  return static_cast<uint32_t>(extra_int_clamped(keys, name, key, fallback, low, high));
}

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
  const ConfigTextMap* keys = &table.extra;
  c.name = table.name;
  c.mainnet = !table.testnet;
  c.ws_url = !table.ws_url.empty()
                 ? table.ws_url
                 : std::string(table.testnet ? kTestnetWsUrl : kMainnetWsUrl);
  c.rest_url = !table.rest_url.empty()
                   ? table.rest_url
                   : std::string(c.mainnet ? kMainnetRestUrl : kTestnetRestUrl);
  c.insecure_tls = table.insecure_tls;
  c.ca_file = table.ca_file;
  c.dry_run = context.orders_off != 0;
  c.supports_replace = table.supports_replace;
  c.api_secret = table.api_secret;
  c.api_key = table.api_key;

  c.vault_address = extra_string(keys, "vault_address");
  c.dex = extra_string(keys, "dex");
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
  if (const std::string api = extra_string(keys, "order_api"); api == "rest") {
    c.order_api_ws = false;
  } else if (!api.empty() && api != "ws") {
    fail_venue_setting(c.name, "order_api: expected ws or rest, got \"" + api + "\"");
  }
  c.l2_book = config_flag_or_true(keys, "l2_book");
  c.bbo = config_flag_or_true(keys, "bbo");
  c.trades = config_flag_or_true(keys, "trades");
  c.stale_ms = hc_u32(keys, c.name, "stale_ms", 5000, 0, kHcU32Max);
  c.dead_ms = hc_u32(keys, c.name, "dead_ms", 60000, 0, kHcU32Max);
  c.ping_interval_ms = hc_u32(keys, c.name, "ping_interval_ms", 30000, 1000, 50000);
  c.orders_per_second = hc_u32(keys, c.name, "orders_per_second", 20, 0, kHcU32Max);
  c.posts_per_minute = hc_u32(keys, c.name, "posts_per_minute", 1800, 0, 2000);
  c.address_reserve =
      extra_int_clamped(keys, c.name, "address_reserve", 200, 0, std::numeric_limits<int64_t>::max());
  c.rate_limit_refresh_s = extra_int_clamped(keys, c.name, "rate_limit_refresh_s", 60, 10,
                                             std::numeric_limits<int64_t>::max() / 1'000'000'000);
  c.emit_ack_from_response = config_flag_or_true(keys, "emit_ack_from_response");
  c.cancel_on_order_channel_loss = config_flag_or_true(keys, "cancel_on_order_channel_loss");
  c.allow_offline_reference_data = config_flag_or_false(keys, "allow_offline_reference_data");
  const int64_t dms = extra_int(keys, "dead_mans_switch_s", 0);
  if (dms > 0 && dms < kHcSwitchFloorS) {
    throw std::invalid_argument("venues." + c.name +
                                ".dead_mans_switch_s: at least 10 (the venue wants the cancel time "
                                "5 s ahead)");
  }
  c.dead_mans_switch_s = extra_int_clamped(keys, c.name, "dead_mans_switch_s", 0, 0, kHcU32Max / 1000);
  c.latency_log_s = extra_int_clamped(keys, c.name, "latency_log_s", 60, 0,
                                      std::numeric_limits<int64_t>::max() / 1'000'000'000);
  // The stale watchdog is checked against dead_ms as written, before the connections'
  // raise.
  check_stale_dead(c.name, c.stale_ms, c.dead_ms);
  c.record_raw = context.record_dir;
  c.source_ip = table.source_ip;
  c.source_interface = table.source_interface;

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
  HyperliquidVenueConfig c = parse_hyperliquid_config(config, context);
  auto venue = std::make_unique<HyperliquidVenue>(id, std::move(c));
  // A short secret moved into the venue left its bytes in this copy's inline buffer.
  OPENSSL_cleanse(c.api_secret.data(), c.api_secret.capacity());
  if (!venue->key_error().empty()) {
    QUOVIX_LOG_ERROR("venue '{}': api_secret refused: {}", venue->name(), venue->key_error());
  }
  return venue;
}

const VenueKind& hyperliquid_kind() noexcept { return kHyperliquidKind; }

}  // namespace quovix::venues::hyperliquid
