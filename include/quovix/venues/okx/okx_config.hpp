#pragma once
// The settings of one OKX v5 account as its [venues.<name>] table and the session's
// factory settings give them, with every default filled in, every clamp applied and
// every URL checked, and the kind's own key table. Read once per venue on the session
// thread, before the venue exists. The secrets are not kept here: the venue's
// credentials hold them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/connection_options.hpp"

namespace quovix {
struct VenueConfig;
}

namespace quovix::venues::okx {

inline constexpr std::string_view kKind = kind_rows::kOkx.kind;

enum class OkxRegion : uint8_t { Global = 0, Eea = 1, Us = 2 };

// 0 "books" (400 levels, 100 ms), 1 "books50-l2-tbt", 2 "books-l2-tbt" (10 ms).
inline constexpr uint8_t kDepthBooks = 0;
inline constexpr uint8_t kDepthBooks50Tbt = 1;
inline constexpr uint8_t kDepthBooksTbt = 2;
std::string_view depth_channel_name(uint8_t depth_channel) noexcept;
// The tick-by-tick channels need a login on the md connection.
constexpr bool depth_needs_login(uint8_t depth_channel) noexcept {
  return depth_channel == kDepthBooks50Tbt || depth_channel == kDepthBooksTbt;
}

// The venue's published hosts: the default endpoints of each region and the network check.
struct OkxHosts {
  std::string ws_production[3];  // by OkxRegion
  std::string ws_demo[3];
  std::string rest[3];
  std::string other_production;  // a further production WebSocket host
};
const OkxHosts& okx_published_hosts() noexcept;

struct OkxVenueConfig {
  std::string name = std::string(kKind);
  std::string ws_url;          // public market data
  std::string ws_private_url;  // login, orders, account and positions channels
  std::string ws_trade_url;    // order entry: ws_api_url, else ws_private_url
  std::string rest_url;
  bool testnet = true;  // demo trading: the demo hosts and "x-simulated-trading: 1"
  bool td_isolated = false;
  uint8_t depth_channel = kDepthBooks;
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool ws_orders = true;  // order_api = ws
  bool emit_ack_from_response = true;
  bool position_from_stream = true;
  bool cancel_on_order_channel_loss = true;
  int32_t dead_mans_switch_s = 60;  // 0: off, else 10 .. 120
  bool allow_offline_reference_data = false;
  bool supports_replace = false;
  int64_t stale_ms = 2000;  // at most 4,294,967,295
  int64_t dead_ms = 30000;
  int32_t ping_interval_ms = 20000;  // 1000 .. 25000
  int32_t orders_per_second = 25;    // 0: no client-side order window
  double rate_share = 0.9;
  std::string record_raw;
  int32_t rest_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
};

// The 14 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> okx_keys() noexcept;

// Fills the record from a venue table whose keys were checked and whose secrets were
// resolved. Throws std::invalid_argument "venues.<name>.<key>: <check> ("<value>")" for
// a region, td_mode, depth_channel or order_api it does not know; for stale_ms/dead_ms
// out of order or beyond 32 bits, a missing passphrase, a tbt channel without a login,
// a demo or production host that does not match testnet, a URL no connection accepts,
// and, with credentials, an unencrypted URL they would travel over to a host that is not
// loopback. A clamped value logs WARN "venue '<name>': <key> <given> -> <used>".
OkxVenueConfig parse_okx_config(const VenueConfig& table, const VenueFactoryContext& context,
                                const OkxHosts& hosts = okx_published_hosts());

// One connection's options: the defaults with the URL, TLS and source settings,
// stale_ms, a dead time of at least 2 x ping_interval_ms + 5000 ms, the back-off, no
// WebSocket pings (the venue sends "ping" itself); login_first holds a session after its
// upgrade until the handler logged in, confirm_subscriptions leaves declaring it live to
// the handler. Not validated here.
net::ConnectionOptions okx_connection_options(const OkxVenueConfig& config, std::string url,
                                              bool login_first, bool confirm_subscriptions);

}  // namespace quovix::venues::okx
