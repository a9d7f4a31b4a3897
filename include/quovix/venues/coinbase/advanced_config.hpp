#pragma once
// The settings of one Coinbase Advanced Trade account as its [venues.<name>] table and the
// session's factory settings give them, with defaults and clamps applied, the CDP key and
// every URL checked, the kind's own key table, and the figures the venue derives from
// them. Read once per venue on the session thread.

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

namespace quovix::venues {
struct BlockingHttpOptions;
}

namespace quovix::venues::coinbase {

class JwtSigner;

inline constexpr std::string_view kAdvancedKind = kind_rows::kCoinbaseAdvanced.kind;
inline constexpr std::string_view kAdvancedDescription = kind_rows::kCoinbaseAdvanced.description;
// Byte 0: keys needed unless a dry run; 1: a paper venue in a dry run; 5: holds its private
// channel in a standby start; 7: binds to a source address.
inline constexpr std::array<uint8_t, 8> kAdvancedCapabilities =
    kind_rows::kCoinbaseAdvanced.capabilities;

// The venue has no test network: testnet = true (the default) sends no order to this host
// or the user channel's, so that a table written for a simulator never trades the real
// account.
inline constexpr std::string_view kAdvancedProductionRestHost = "api.coinbase.com";
inline constexpr std::string_view kAdvancedDefaultUserUrl =
    "wss://advanced-trade-ws-user.coinbase.com";
// A CDP key name is organizations/<org>/apiKeys/<id>.
inline constexpr std::string_view kAdvancedKeyNameMark = "/apiKeys/";

struct AdvancedVenueConfig {
  std::string name = std::string(kAdvancedKind);
  std::string ws_url;  // market data
  bool testnet = true;  // no orders to production while true
  std::string ws_private_url = std::string(kAdvancedDefaultUserUrl);
  std::string rest_url;
  std::string api_key;     // the CDP key name
  std::string api_secret;  // its EC private key PEM; the venue's signer wipes it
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
  double order_rate_threshold = 0.9;
  uint32_t cancel_batch = 50;  // 1 to 100
  std::string record_raw;
  int32_t request_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;
};

// The 8 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> advanced_keys() noexcept;

// The host of rest_url, the one the tokens' "uri" claims name; empty when it does not parse.
std::string advanced_rest_host(const AdvancedVenueConfig& c);

// What the venue's readiness() answers: no amends, ready, orders over REST, and the fourth
// byte set only outside a dry run with a usable signer.
VenueReadiness advanced_readiness(const AdvancedVenueConfig& c, const JwtSigner& signer) noexcept;

// One WebSocket connection's options to url (the market-data or the user channel): the TLS
// and source settings, stale_ms and dead_ms, the back-off, no WebSocket pings (the
// heartbeats channel keeps both busy) and no rotation.
net::ConnectionOptions advanced_connection_options(const AdvancedVenueConfig& c,
                                                   std::string_view url);

// The blocking REST client's options of the kill switch: the TLS and source settings and
// request_timeout_ms.
BlockingHttpOptions advanced_blocking_options(const AdvancedVenueConfig& c);

// Throws std::invalid_argument naming the venue and the setting for a table it cannot
// build: supports_replace, stale/dead out of order, outside a dry run with an api_key a
// secret that is not an EC P-256 key or a key name that is not a CDP one, a URL the
// connections or the REST channel would refuse, a clear-text URL to a remote host with keys,
// and, with testnet and keys outside a dry run, a rest_url that is not local (the venue has
// no test network). Empty URLs are production's.
AdvancedVenueConfig make_advanced_config(const VenueConfig& table,
                                         const VenueFactoryContext& context);

}  // namespace quovix::venues::coinbase
