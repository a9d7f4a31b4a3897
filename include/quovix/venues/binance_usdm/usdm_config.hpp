#pragma once
// The settings of one Binance USD-M futures account as its [venues.<name>] table and the
// session's factory settings give them, with every default filled in and every check
// applied, the kind's own key table, and the pure settings derived from the record (the
// channels' connection options, the user-stream URL, the pool limiter's key). Read once
// per venue on the session thread, before the venue exists.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/connection_options.hpp"
#include "quovix/venues/binance_common/shared_config.hpp"
#include "quovix/venues/binance_common/transfer_client.hpp"

namespace quovix::venues::binance_usdm {

using binance::kKeyEd25519;
using binance::kKeyHmac;
using binance::TransferSettings;

inline constexpr std::string_view kKind = kind_rows::kBinanceUsdm.kind;
inline constexpr uint8_t kNoOwnerVenue = 255;
inline constexpr int32_t kMaxTickerConns = 8;
inline constexpr int32_t kMaxLeverage = 125;
// The venue refuses a shorter countdownCancelAll window.
inline constexpr int64_t kMinDeadMansSwitchMs = 5000;
// Least silence before a channel that does not ping is declared dead: market data and
// tickers, the trades channel (quiet for minutes on a calm symbol; the venue pings every
// 3 minutes). The user and order channels ping (ping_private_link).
inline constexpr uint32_t kMdLeastDeadMs = 45'000;
inline constexpr uint32_t kTradesLeastDeadMs = 240'000;

struct BinanceUsdmVenueConfig {
  std::string name = std::string(kKind);
  std::string ws_url;
  std::string ws_api_url;
  std::string rest_url;
  std::string ws_private_url;
  bool testnet = true;  // the venue's futures testnet
  int32_t md_ticker_conns = 0;
  std::string api_key;
  std::string api_secret;
  std::string private_key_pem;
  uint8_t key_type = kKeyHmac;
  uint32_t recv_window_ms = 3000;
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool no_orders = false;
  uint8_t owner_venue = kNoOwnerVenue;
  bool in_pool = false;
  bool order_api = true;  // true: the WebSocket API, false: REST
  bool emit_ack_from_response = true;
  bool position_from_account_update = true;
  bool cancel_on_order_channel_loss = true;
  int64_t dead_mans_switch_ms = 60000;  // 0: off
  bool allow_offline_reference_data = false;
  bool one_way_mode = false;
  int32_t leverage = 0;  // 0: the account's
  bool post_only_rpi = false;
  bool supports_replace = true;
  int32_t depth_limit = 0;  // 0: chosen at subscription
  uint32_t stale_ms = 2000;
  uint32_t dead_ms = 10000;
  int64_t rotate_after_ms = 82'800'000;
  int64_t position_settle_ms = 1000;
  double weight_share = 0.9;
  double order_rate_threshold = 0.9;
  int64_t snapshot_min_interval_ns = 2'000'000'000;
  std::string record_dir;
  uint32_t rest_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
  TransferSettings transfer = [] {  // the SPOT wallet until the table names the futures one
    TransferSettings s;
    s.wallet = "SPOT";
    return s;
  }();
};

// The 22 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> binance_usdm_keys() noexcept;

// Fills the record from a venue table whose keys were checked and whose secrets were
// resolved, and from the session's factory settings. Throws std::invalid_argument
// "venue '<name>': ..." naming the key, or "binance_usdm: bad URL <url>" for a ws_url or
// ws_private_url that does not parse. insecure_tls logs WARN.
BinanceUsdmVenueConfig parse_venue_config(const VenueConfig& table,
                                          const VenueFactoryContext& context);

// The kind's base_url: origin and path with trailing '/' removed; throws
// "binance_usdm: bad URL <url>".
std::string base_url(std::string_view url);

// The user-stream URL of a listenKey: ws_private_url when set, else ws_url and
// "/private", normalised, then "/ws/" and the key.
std::string user_stream_url(const BinanceUsdmVenueConfig& config, std::string_view listen_key);

// The options of one channel's connection: the venue's timings with dead_ms raised to
// least_dead_ms, its TLS and source settings, no client pings. Not validated here.
net::ConnectionOptions connection_options(const BinanceUsdmVenueConfig& config, std::string url,
                                          uint32_t least_dead_ms);
// The same for the user and order channels: a client ping every third of dead_ms, which is
// taken as set (3000 at least), so a silent link is found within it.
net::ConnectionOptions private_connection_options(const BinanceUsdmVenueConfig& config,
                                                  std::string url);

// The account-wide limiter's key of a pool venue: "binance_usdm <rest_url>[ from <source>]".
std::string pool_limiter_key(const BinanceUsdmVenueConfig& config);

}  // namespace quovix::venues::binance_usdm
