#pragma once
// The URLs and connection settings of a Binance Spot venue's three WebSocket connections
// (md, user, order) and of its REST channel. Pure functions of the venue's settings, so
// the factory can check them once at start-up and the venue thread only rebuilds them.

#include <cstdint>
#include <span>
#include <string>

#include "quovix/net/connection_options.hpp"
#include "quovix/venues/binance/binance_config.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::binance {

// Silence before a market-data connection is killed is never shorter than this: Binance
// pings every 20 s and allows a minute for the pong. The user and order connections ping
// the venue themselves (ping_private_link) and keep dead_ms as set, 3000 at least.
inline constexpr uint32_t kMinDeadMs = 45000;

// The md URL: sbe_ws_url for SBE, else ws_url; origin and path kept, an empty path or "/"
// becomes "/stream"; then "?streams=" and, per instrument in order, the lower-case stream
// symbol followed by each suffix of the format, joined by "/". Throws
// std::invalid_argument "binance: bad market-data url <url>" when the URL does not parse.
std::string md_stream_url(const BinanceVenueConfig& config, const InstrumentIndex& symbols,
                          std::span<const uint32_t> instruments);

// The user URL in listen-key mode: ws_url's origin, "/ws/" and the key. Empty when ws_url
// does not parse or no key is held.
std::string listen_key_url(const BinanceVenueConfig& config, const std::string& listen_key);

// The options of one role's connection with the URL given. api_key goes into the SBE md
// upgrade as "X-MBX-APIKEY". Not validated here: the Connection validates.
net::ConnectionOptions binance_connection_options(const BinanceVenueConfig& config, uint8_t role,
                                                  std::string url, const std::string& api_key);

// Start-up check of every role the venue can open: each URL parses and its options pass
// the Connection's validation. Throws std::invalid_argument naming the venue and role.
void check_connection_settings(const BinanceVenueConfig& config);

// The REST channel's options: rest_url, the TLS settings, request_timeout_ms, a queue of
// 32 plus 4 per instrument and the source address.
RestChannel::Options binance_rest_options(const BinanceVenueConfig& config, std::size_t instruments);

}  // namespace quovix::venues::binance
