#pragma once
// The settings of one Lighter account as its [venues.<name>] table and the session's
// factory settings give them, with defaults and clamps applied and every URL checked; the
// kind's own key table; and the figures the venue derives from them (connection watchdog,
// scheduled cancel, limiter windows, the private side). Read once per venue on the session
// thread.

#include <array>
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
class SharedRate;
}  // namespace quovix::venues

namespace quovix::venues::lighter {

inline constexpr std::string_view kKind = kind_rows::kLighter.kind;

// The venue's endpoints, used when the table names none.
inline constexpr std::string_view kMainnetWsUrl = "wss://mainnet.zklighter.elliot.ai/stream";
inline constexpr std::string_view kTestnetWsUrl = "wss://testnet.zklighter.elliot.ai/stream";
inline constexpr std::string_view kMainnetRestUrl = "https://mainnet.zklighter.elliot.ai";
inline constexpr std::string_view kTestnetRestUrl = "https://testnet.zklighter.elliot.ai";
// Signed transactions carry the chain they are meant for.
inline constexpr uint32_t kMainnetChainId = 304;
inline constexpr uint32_t kTestnetChainId = 300;

struct LighterVenueConfig {
  std::string name = std::string(kKind);
  std::string ws_url;
  std::string rest_url;
  uint32_t chain_id = kTestnetChainId;
  int64_t account_index = -1;  // api_key as a number; -1 none
  int64_t api_key_index = -1;  // -1 none
  std::string private_key;     // api_secret's text; the venue parses and wipes it
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool ws_orders = true;  // false: order entry over REST
  bool order_book = true;
  bool ticker = true;
  bool trades = true;
  bool emit_ack_from_response = false;
  bool cancel_on_order_channel_loss = true;
  bool allow_offline_reference_data = false;
  bool supports_replace = false;
  bool skip_nonce = true;
  uint32_t stale_ms = 5000;
  uint32_t dead_ms = 60000;  // as read; the connections raise it
  uint32_t ping_interval_ms = 30000;
  uint32_t orders_per_second = 20;  // 0: no cap
  uint32_t tx_per_minute = 3600;    // 0: no cap
  int64_t quota_reserve = 50;
  int64_t order_expiry_s = 2419200;
  int64_t auth_ttl_s = 25200;
  int64_t terminal_wait_ms = 2000;
  int64_t dead_mans_switch_s = 0;  // 0: off
  int64_t latency_log_s = 60;      // 0: off
  std::string record_raw;
  // Where the API key slot's nonce floor lives (the machine's per-key directory);
  // empty: the venue counts the slot's nonces in memory only.
  std::string state_dir;
  uint32_t rest_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
};

// The 20 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> lighter_keys() noexcept;
// The kind's other names: "zklighter".
std::span<const std::string_view> lighter_aliases() noexcept;

// Whether the venue has an account side (account and trade connections, order entry,
// scheduled cancel): not a dry run, a key the signer took (key_ok), an account and a slot.
bool private_side(const LighterVenueConfig& c, bool key_ok) noexcept;

// The silence after which a connection is dead: dead_ms, but at least two of the venue's
// own pings and 5 s.
uint32_t lighter_dead_ms(const LighterVenueConfig& c) noexcept;

// One WebSocket connection's options: ws_url, the TLS and source settings, stale_ms, the
// raised dead time, the back-off, no WebSocket pings (the tick sends the venue's own), no
// rotation, 4 MiB receive and 1 MiB send buffers. handler_marks_live: the handler says
// when the session is live.
net::ConnectionOptions lighter_connection_options(const LighterVenueConfig& c,
                                                  bool handler_marks_live);

// The blocking REST client's options of start-up and the kill switch.
BlockingHttpOptions lighter_blocking_options(const LighterVenueConfig& c);

// The scheduled cancel: its window (0 off) and the period it is refreshed on (a third of
// the window, at least 0.5 s; 0 when off).
int64_t dms_window_ms(const LighterVenueConfig& c) noexcept;
int64_t dms_refresh_ns(const LighterVenueConfig& c) noexcept;

// The limiter's windows: transactions per minute as request weight, orders per second as
// orders; a limit of 0 installs no window.
struct LighterRateWindows {
  uint32_t tx_limit = 0;
  int64_t tx_interval_ns = 60'000'000'000;
  uint32_t order_limit = 0;
  int64_t order_interval_ns = 1'000'000'000;
};
inline constexpr double kRateShare = 0.9;
LighterRateWindows lighter_rate_windows(const LighterVenueConfig& c) noexcept;
// Sets both shares to kRateShare and installs the windows into the first free slots.
void install_lighter_rate_windows(SharedRate& rate, const LighterRateWindows& windows) noexcept;

// Throws std::invalid_argument naming the venue and the setting for a table it cannot
// build: an account index that is not a non-negative integer, a key slot outside -1..254,
// a private key without account and slot, a scheduled cancel outside 310..1296000 s,
// stale/dead out of order, a URL the connections or the REST channel would refuse, a
// clear-text URL to a remote host when the venue could sign.
LighterVenueConfig parse_lighter_config(const VenueConfig& config,
                                        const VenueFactoryContext& context);

}  // namespace quovix::venues::lighter
