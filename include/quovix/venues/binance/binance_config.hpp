#pragma once
// The settings of one Binance Spot account as its [venues.<name>] table gives them, with
// every default filled in and every check applied, and the kind's own key table. Read
// once per venue on the session thread, before the venue exists.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/binance_common/shared_config.hpp"
#include "quovix/venues/binance_common/transfer_client.hpp"
#include "quovix/venues/keys/venue_keys.hpp"

namespace quovix::venues::binance {

enum : uint8_t { kMdJson = 0, kMdSbe = 1 };
enum : uint8_t { kUserStreamUnset = 0, kUserStreamWsApi = 1, kUserStreamListenKey = 2,
                 kUserStreamNone = 3 };
enum : uint8_t { kOrderApiRest = 0, kOrderApiWs = 1 };
inline constexpr uint8_t kNoPoolPrimary = 255;

struct BinanceVenueConfig {
  std::string name = "binance";
  std::string ws_url;
  std::string ws_api_url;
  uint8_t md_format = kMdJson;
  std::string sbe_ws_url;
  std::string rest_url;
  std::string api_key;
  std::string api_secret;
  std::string private_key_pem;
  uint8_t key_type = kKeyHmac;
  int32_t recv_window_ms = 3000;
  uint8_t insecure_tls = 0;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  uint8_t user_stream = kUserStreamUnset;
  uint8_t orders_off = 0;
  uint8_t testnet = 1;  // the venue's Spot Test Network
  uint8_t pool_primary = kNoPoolPrimary;
  uint8_t in_pool = 0;
  uint8_t order_api = kOrderApiWs;
  uint8_t emit_ack_from_response = 1;
  uint8_t position_from_balance = 0;
  uint8_t fetch_fees = 0;
  uint8_t cancel_on_order_channel_loss = 1;
  uint8_t allow_offline_reference_data = 0;
  uint8_t supports_replace = 0;
  uint8_t amend_keep_priority = 1;
  uint16_t max_order_amends = 10;
  int32_t depth_limit = 0;  // 0: chosen at subscription
  int32_t stale_ms = 2000;
  int32_t dead_ms = 10000;
  int64_t rotate_after_ms = 82'800'000;
  double weight_share = 0.9;
  double order_rate_threshold = 0.9;
  int64_t snapshot_min_interval_ns = 2'000'000'000;
  std::string record_dir;
  int32_t request_timeout_ms = 5000;
  int32_t backoff_start_ms = 250;
  int32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
  TransferSettings transfer;
};

// The 22 keys the kind adds to the common venue keys.
std::span<const VenueKeySpec> binance_spot_keys() noexcept;

// Fills the record from a venue table whose keys were checked and whose secrets were
// resolved. orders_off: a dry run or a public_only venue. Throws std::invalid_argument
// "venue '<name>': ..." naming the key. Clamped values log WARN "<key> <given> -> <used>".
BinanceVenueConfig parse_venue_config(const VenueConfig& table, bool orders_off);

}  // namespace quovix::venues::binance
