#pragma once
// The settings of one Gate USDT futures account as its [venues.<name>] table and the
// session's factory settings give them, with defaults and clamps applied and every URL
// checked, and the kind's own key table. Read once per venue on the session thread.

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

namespace quovix::venues::gate {

inline constexpr std::string_view kKind = kind_rows::kGateUsdt.kind;
// The venue's endpoints, used when the table names none: the TestNet's with testnet = true
// (the default), else production's. The stream path is the USDT-settled one whatever the
// settle currency: other settles name their own ws_url. Futures WebSocket v4 "Server URL"
// (www.gate.com/docs/developers/futures/ws/en) and APIv4 "Access URL"
// (www.gate.com/docs/developers/apiv4).
inline constexpr std::string_view kTestnetWsUrl = "wss://ws-testnet.gate.com/v4/ws/futures/usdt";
inline constexpr std::string_view kTestnetRestUrl = "https://api-testnet.gateapi.io";
inline constexpr std::string_view kProductionWsUrl = "wss://fx-ws.gateio.ws/v4/ws/usdt";
inline constexpr std::string_view kProductionRestUrl = "https://api.gateio.ws";
// Every upgrade asks for decimal sizes in frames and replies.
inline constexpr std::string_view kSizeDecimalHeader = "X-Gate-Size-Decimal: 1\r\n";

struct GateUsdtVenueConfig {
  std::string name = std::string(kKind);
  std::string ws_url = std::string(kTestnetWsUrl);
  std::string rest_url = std::string(kTestnetRestUrl);
  bool testnet = true;
  std::string settle = "usdt";  // lower case: usdt, usd1 or btc
  std::string api_key;
  std::string api_secret;  // handed to the venue's signer, which wipes it
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool ws_orders = true;  // false: order entry over REST
  bool emit_ack_from_response = true;
  bool position_from_stream = true;
  bool cancel_on_order_channel_loss = true;
  bool allow_offline_reference_data = false;
  bool fetch_fees = false;
  bool supports_replace = false;
  uint32_t book_level = 50;
  uint32_t stale_ms = 2000;
  uint32_t dead_ms = 30000;  // as read; the connections raise it
  uint32_t ping_interval_ms = 15000;
  uint32_t orders_per_second = 50;
  double rate_threshold = 0.9;
  int64_t dead_mans_switch_s = 0;
  std::string record_dir;
  int32_t rest_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;

  // Credentials and not a dry run: the account is traded.
  bool trades_account() const noexcept {
    return !dry_run && !api_key.empty() && !api_secret.empty();
  }
};

// The 13 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> gate_keys() noexcept;

// The silence after which a connection is dead: dead_ms, but at least two of the venue's
// own pings and 5 s, saturated at 32 bits.
uint32_t gate_dead_ms(const GateUsdtVenueConfig& c) noexcept;

// One WebSocket connection's options: ws_url, the TLS and source settings, stale_ms, the
// raised dead time, the back-off, no WebSocket pings (the venue's futures.ping is the
// tick's) and no rotation, the decimal-size header. handler_opens: the handler opens the
// session after its login; handler_marks_live: the handler says when it is live.
net::ConnectionOptions make_connection_options(const GateUsdtVenueConfig& c, bool handler_opens,
                                               bool handler_marks_live);

// The blocking REST client's options of start-up, the kill switch and the countdown's
// stop: the TLS and source settings and the REST time-out.
BlockingHttpOptions gate_blocking_options(const GateUsdtVenueConfig& c);

// Throws std::invalid_argument naming the venue and the setting for a table it cannot
// build: an unknown settle, order_api or book_level, stale/dead out of order, a production
// host with testnet, a URL the connections or the REST channel would refuse, a clear-text URL
// to a remote host with keys.
GateUsdtVenueConfig parse_gate_config(const VenueConfig& config,
                                      const VenueFactoryContext& context);

}  // namespace quovix::venues::gate
