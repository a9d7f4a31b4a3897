#pragma once
// The settings of one Deribit account as its [venues.<name>] table and the session's
// factory settings give them, with defaults and clamps applied and the URLs checked, and
// the kind's own key table. Read once per venue on the session thread. The endpoints come
// from the table alone: whether they are the test or the production environment is the
// URLs' business.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/connection_options.hpp"

namespace quovix {
struct VenueConfig;
}

namespace quovix::venues::deribit {

inline constexpr std::string_view kKind = kind_rows::kDeribit.kind;

struct DeribitVenueConfig {
  std::string name = std::string(kKind);
  std::string ws_url;          // market data
  std::string ws_private_url;  // ws_private_url, else ws_api_url, else ws_url
  std::string rest_url;
  bool testnet = true;  // test.deribit.com
  std::string api_key;     // the account's client id
  std::string api_secret;  // its client secret; never logged
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool supports_replace = true;
  std::vector<std::string> currencies{"BTC"};  // upper case, as listed
  std::string book_interval = "100ms";
  std::string ticker_interval = "100ms";
  std::string trades_interval = "100ms";
  int64_t heartbeat_interval_s = 10;  // at least 10
  uint32_t stale_ms = 10000;
  uint32_t dead_ms = 30000;
  uint8_t reject_post_only = 1;
  uint8_t cancel_on_disconnect = 1;
  uint8_t cancel_on_order_channel_loss = 1;
  uint8_t allow_offline_reference_data = 0;
  uint8_t emit_ack_from_response = 1;
  int64_t matching_engine_rate = 5;    // at least 1
  int64_t matching_engine_burst = 20;  // at least 1
  double token_refresh_fraction = 0.8;
  std::string record_raw;
  uint32_t request_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;

  // Credentials and not a dry run: the account is traded.
  bool trades_account() const noexcept {
    return !dry_run && !api_key.empty() && !api_secret.empty();
  }
};

// The 15 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> deribit_keys() noexcept;

// "BTC", "btc, eth", ["BTC","ETH"] and the like: upper-case codes in their order, empty
// tokens skipped, duplicates kept.
std::vector<std::string> parse_currency_list(std::string_view text);

// A connection's options for url: the TLS and source settings, the back-off, stale_ms,
// and dead_ms raised to three heartbeat intervals (so at least 30 s); no pings, no
// waiting for the handler. Not validated here.
net::ConnectionOptions deribit_connection_options(const DeribitVenueConfig& c, std::string url);
// The md connection's: the same for ws_url.
net::ConnectionOptions deribit_md_options(const DeribitVenueConfig& c);

// Throws std::invalid_argument naming the venue and the setting for a table it cannot
// build: stale/dead out of order or beyond 32 bits, a production host with testnet (an
// empty URL is the network's own), a URL the connections or
// the REST channel would refuse (the private URL named by the key it came from), a
// clear-text private or REST URL to a remote host with keys outside a dry run.
DeribitVenueConfig parse_deribit_config(const VenueConfig& config,
                                        const VenueFactoryContext& context);

}  // namespace quovix::venues::deribit
