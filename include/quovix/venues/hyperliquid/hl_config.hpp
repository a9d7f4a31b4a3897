#pragma once
// The settings of one Hyperliquid account as its [venues.<name>] table and the session's
// factory settings give them, with defaults and clamps applied and every URL checked, and
// the kind's own key table. Read once per venue on the session thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/connection_options.hpp"

namespace quovix {
struct VenueConfig;
}

namespace quovix::venues {
struct BlockingHttpOptions;
}

namespace quovix::venues::hyperliquid {

inline constexpr std::string_view kKind = kind_rows::kHyperliquid.kind;
// The venue's endpoints, used when the table names none.
inline constexpr std::string_view kMainnetWsUrl = "wss://api.hyperliquid.xyz/ws";
inline constexpr std::string_view kTestnetWsUrl = "wss://api.hyperliquid-testnet.xyz/ws";
inline constexpr std::string_view kMainnetRestUrl = "https://api.hyperliquid.xyz";
inline constexpr std::string_view kTestnetRestUrl = "https://api.hyperliquid-testnet.xyz";

struct HyperliquidVenueConfig {
  std::string name = std::string(kKind);
  std::string ws_url;
  std::string rest_url;
  bool mainnet = false;
  std::string api_key;     // the account address, lower case
  std::string api_secret;  // the signing key's hex text; the venue wipes it
  std::string vault_address;
  std::string dex;
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool order_api_ws = true;
  bool l2_book = true;
  bool bbo = true;
  bool trades = true;
  bool emit_ack_from_response = true;
  bool cancel_on_order_channel_loss = true;
  bool allow_offline_reference_data = false;
  bool supports_replace = false;
  uint32_t stale_ms = 5000;
  uint32_t dead_ms = 60000;  // as read; the connections raise it
  uint32_t ping_interval_ms = 30000;
  uint32_t orders_per_second = 20;
  uint32_t posts_per_minute = 1800;
  int64_t address_reserve = 200;
  int64_t rate_limit_refresh_s = 60;
  int64_t dead_mans_switch_s = 0;
  int64_t latency_log_s = 60;
  std::string record_raw;
  int32_t request_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
};

// The 18 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> hyperliquid_keys() noexcept;

// The silence after which a connection is dead: dead_ms, but at least two of the venue's
// own pings and 5 s, saturated at 32 bits.
uint32_t hyperliquid_dead_ms(const HyperliquidVenueConfig& c) noexcept;

// One WebSocket connection's options: ws_url, the TLS and source settings, stale_ms, the
// raised dead time, the back-off, no WebSocket pings (the tick sends the venue's own) and
// no rotation. handler_marks_live: the handler says when the session is live.
net::ConnectionOptions hyperliquid_connection_options(const HyperliquidVenueConfig& c,
                                                      bool handler_marks_live);

// The blocking REST client's options of start-up and the kill switch.
BlockingHttpOptions hyperliquid_blocking_options(const HyperliquidVenueConfig& c);

// Throws std::invalid_argument naming the venue and the setting for a table it cannot
// build: a bad account or vault address, an unknown order_api, a dead-man's switch under
// 10 s, stale/dead out of order, a URL the connections or the REST channel would refuse, a
// clear-text URL to a remote host with a key.
HyperliquidVenueConfig parse_hyperliquid_config(const VenueConfig& config,
                                                const VenueFactoryContext& context);

}  // namespace quovix::venues::hyperliquid
