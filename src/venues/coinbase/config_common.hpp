#pragma once
// The refusal form, the common settings and the URL checks both Coinbase venues' table
// readers share. Private to the venues' configuration files.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::coinbase {

[[noreturn]] inline void refuse_config_key(const std::string& venue, std::string_view key,
                                           const std::string& what) {
  throw std::invalid_argument("venues." + venue + "." + std::string(key) + ": " + what);
}

// The settings every Coinbase table gives the same way: name, URLs, TLS and source, the key
// and its secret, and the session's orders-off switch as a dry run.
template <class Config>
void read_coinbase_table(Config& c, const VenueConfig& table, const VenueFactoryContext& context) {
  c.name = table.name;
  c.ws_url = table.ws_url;
  c.rest_url = table.rest_url;
  read_link_keys(c, table);
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;
  c.dry_run = context.orders_off != 0;
}

// The rows both kinds have: stale_ms and dead_ms (2 s and 10 s), a negative time becoming
// 0 and refused, one beyond 32 bits refused rather than cut to a different figure.
namespace coinbase_keys {
inline constexpr VenueKeySpec kStaleMs = common_keys::stale_ms_2000(clamped(0, kKeyI64Max));
inline constexpr VenueKeySpec kDeadMs =
    int_key("dead_ms", 10000, clamped(0, kKeyI64Max),
            "no traffic for this long forces a reconnect, ms (default 10000; heartbeats come "
            "every second)");
}  // namespace coinbase_keys

// stale_ms, dead_ms and orders_per_second (8, 0 none).
template <class Config>
void read_coinbase_timing(Config& c, const VenueKeyReader& keys) {
  const VenueKeyReader::StaleDead timing = keys.stale_dead_u32();
  c.stale_ms = timing.stale_ms;
  c.dead_ms = timing.dead_ms;
  c.orders_per_second = static_cast<uint32_t>(keys.integer("orders_per_second"));
}

// Every URL the venue may open, checked here so that a bad table stops the session's set-up
// instead of a connect on the venue thread; options(c, url) are the venue's connection
// options for url.
template <class Config, class Options>
void check_coinbase_urls(const Config& c, Options&& options) {
  // The market-data URL has no default: an empty one would only fail at connect.
  if (c.ws_url.empty()) {
    refuse_config_key(c.name, "ws_url", "empty; set the market-data WebSocket URL");
  }
  check_connection_options(c.name, "ws_url", options(c, c.ws_url));
  check_connection_options(c.name, "ws_private_url", options(c, c.ws_private_url));
  check_rest_url(c.name, c.rest_url);
  // Signatures go over REST and the user channel; the market-data link is held to the rule
  // of every keyed venue's URLs. A dry run with keys is held to it too: the keys are still
  // there.
  if (!c.api_key.empty() && !c.api_secret.empty()) {
    check_keyed_urls(c.name, KeyedUrls{c.ws_url, c.ws_private_url, {}, c.rest_url});
  }
}

}  // namespace quovix::venues::coinbase
