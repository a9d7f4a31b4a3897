#pragma once
// The settings of one Coinbase Exchange account as its [venues.<name>] table and the
// session's factory settings give them, with defaults and clamps applied, the secret, the
// host against testnet and every URL checked, and the kind's own key table. Read once per
// venue on the session thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/connection_options.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix {
struct VenueConfig;
}

namespace quovix::venues::coinbase {

class ExchangeSigner;

inline constexpr std::string_view kExchangeKind = kind_rows::kCoinbaseExchange.kind;
inline constexpr std::string_view kExchangeDescription = kind_rows::kCoinbaseExchange.description;
// Byte 0: keys needed unless a dry run; 1: a paper venue in a dry run; 4: api_passphrase
// goes with the keys; 5: holds its private channel in a standby start; 7: binds to a source
// address.
inline constexpr std::array<uint8_t, 8> kExchangeCapabilities =
    kind_rows::kCoinbaseExchange.capabilities;

// Production hosts end in this; testnet = true (the default) takes only the sandbox's hosts,
// so that a table written for the sandbox never reaches the real account.
inline constexpr std::string_view kExchangeProductionSuffix = ".exchange.coinbase.com";
static_assert(kExchangeProductionSuffix.size() == 22);
// The endpoints an empty URL gets: the sandbox's with testnet = true (the default), else
// production's. "Exchange Sandbox" (docs.cdp.coinbase.com/exchange/introduction/sandbox) and
// the production URLs of its "Runbook".
inline constexpr std::string_view kExchangeSandboxWsUrl =
    "wss://ws-feed-public.sandbox.exchange.coinbase.com";
inline constexpr std::string_view kExchangeSandboxRestUrl =
    "https://api-public.sandbox.exchange.coinbase.com";
inline constexpr std::string_view kExchangeProductionWsUrl = "wss://ws-feed.exchange.coinbase.com";
inline constexpr std::string_view kExchangeProductionRestUrl = "https://api.exchange.coinbase.com";

// Book channels.
inline constexpr uint8_t kExchangeDepthLevel2Batch = 0;  // batched, unsigned
inline constexpr uint8_t kExchangeDepthLevel2 = 1;       // signed
// Self-trade prevention codes, as the order bodies write them: "dc", "co", "cn", "cb".
inline constexpr std::array<std::string_view, 4> kExchangeStpTexts = {"dc", "co", "cn", "cb"};

struct CoinbaseVenueConfig {
  std::string name = "coinbase";
  std::string ws_url;          // market data
  std::string ws_private_url;  // user channel; ws_url when the key is empty
  std::string rest_url;
  std::string api_key;
  std::string api_secret;  // the base64 text as configured; the venue's signer wipes it
  std::string api_passphrase;
  bool testnet = true;
  uint8_t depth_channel = kExchangeDepthLevel2Batch;
  uint8_t stp = 0;  // index into kExchangeStpTexts
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool emit_ack_from_response = true;
  bool cancel_on_order_channel_loss = true;
  bool allow_offline_reference_data = false;
  uint32_t stale_ms = 2000;
  uint32_t dead_ms = 10000;
  uint32_t orders_per_second = 8;  // 0: no client-side order cap
  double rate_share = 0.9;
  int32_t cancel_all_rounds = 3;  // 1 to 10
  std::string record_dir;
  uint32_t rest_timeout_ms = 5000;
  // The framework's connection settings read these under these names.
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
};

// The 10 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> exchange_keys() noexcept;

// What the venue's readiness() answers: no amends, ready, orders over REST, and the fourth
// byte set only outside a dry run with a key, a passphrase and a ready signer.
VenueReadiness exchange_readiness(const CoinbaseVenueConfig& c,
                                  const ExchangeSigner& signer) noexcept;

// One WebSocket connection's options to url (the market-data or the user channel): the TLS
// and source settings, stale_ms and dead_ms, the back-off, no WebSocket pings (the
// heartbeats channel keeps both busy) and no rotation.
net::ConnectionOptions exchange_connection_options(const CoinbaseVenueConfig& c,
                                                   std::string_view url);

// Throws std::invalid_argument "venues.<name>.<key>: ..." naming the setting for a table it
// cannot build: supports_replace, an unknown depth_channel or stp, stale/dead out of order,
// outside a dry run an api_key without api_passphrase or a secret that is not base64,
// level2 without usable keys outside a dry run (a dry run falls back to level2_batch with a
// warning), testnet against the sandbox or production host, a key or passphrase that could
// not travel in a header line or a JSON string, a URL the connections or
// the REST channel would refuse, a clear-text URL to a remote host with keys.
CoinbaseVenueConfig make_exchange_config(const VenueConfig& table,
                                         const VenueFactoryContext& context);

}  // namespace quovix::venues::coinbase
