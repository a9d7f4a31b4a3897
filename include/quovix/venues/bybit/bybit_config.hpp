#pragma once
// The settings of one Bybit v5 account as its [venues.<name>] table and the session's
// factory settings give them, with every default filled in and every clamp applied, and
// the kind's own key table. Read once per venue on the session thread, before the venue
// exists. The category and its text are also what the request writers put in every query
// and order body.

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
struct VenueNetworks;
}

namespace quovix::venues::bybit {

inline constexpr std::string_view kKind = kind_rows::kBybit.kind;

enum class BybitCategory : uint8_t { Spot = 0, Linear = 1 };

// "spot" or "linear": the category of every REST query and order body.
constexpr std::string_view category_text(BybitCategory c) noexcept {
  return c == BybitCategory::Linear ? "linear" : "spot";
}

struct BybitVenueConfig {
  std::string name = std::string(kKind);
  BybitCategory category = BybitCategory::Spot;
  std::string ws_url;          // public market data
  std::string ws_private_url;  // empty key: origin of ws_url + "/v5/private"
  std::string ws_api_url;      // empty key: origin of ws_url + "/v5/trade"
  std::string rest_url;
  bool testnet = true;  // the venue's testnet
  std::string api_key;
  std::string api_secret;
  int32_t recv_window_ms = 3000;
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool ws_orders = true;  // order_api = ws
  bool emit_ack_from_response = true;
  bool position_from_wallet = false;
  bool position_from_stream = true;
  bool cancel_on_order_channel_loss = true;
  int32_t dead_mans_switch_s = 0;  // 0: off, else 3 .. 300
  bool allow_offline_reference_data = false;
  bool supports_replace = false;
  int32_t depth = 50;
  int32_t stale_ms = 2000;
  int32_t dead_ms = 30000;
  int32_t ping_interval_ms = 20000;
  int64_t auth_expiry_ms = 10000;
  int32_t orders_per_second = 10;  // 0: no client-side order window
  double order_rate_threshold = 0.9;
  std::string record_dir;
  // Where the key's request-id floor lives (the machine's per-key directory); empty:
  // the venue numbers its trade requests in memory only.
  std::string state_dir;
  int32_t blocking_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
};

// The 14 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> bybit_keys() noexcept;

// The testnet's endpoints of the category (the public stream's path is its own) and the
// production hosts.
const VenueNetworks& bybit_networks(BybitCategory category) noexcept;

// Fills the record from a venue table whose keys were checked and whose secrets were
// resolved. Throws std::invalid_argument naming the key: a category other than "spot" or
// "linear", an order_api other than "ws" or "rest", stale_ms/dead_ms out of order, a
// ws_url, ws_private_url or ws_api_url that no connection accepts, a rest_url that is not
// http(s), and, with keys, an unencrypted URL to a host that is not loopback. A clamped
// value logs WARN "venue '<name>': <key> <given> -> <used>".
BybitVenueConfig parse_bybit_config(const VenueConfig& table, const VenueFactoryContext& context);

// One connection's options: the ConnectionOptions defaults with the venue's URL, TLS and
// source settings, stale_ms, a dead time of at least 2 x ping_interval_ms + 5000 ms, the
// back-off, no WebSocket pings (the venue pings itself); wait_auth holds a session after
// its upgrade until the handler authenticated it, defer_live leaves declaring it live to
// the handler. Not validated here.
net::ConnectionOptions bybit_connection_options(const BybitVenueConfig& config, std::string url,
                                                bool wait_auth, bool defer_live);

}  // namespace quovix::venues::bybit
