#pragma once
// The settings of one Gemini account as its [venues.<name>] table and the session's factory
// settings give them, with defaults and clamps applied and every URL checked, the kind's
// own key table, and the figures the venue derives from them. Read once per venue on the
// session thread.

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

namespace quovix::venues::gemini {

inline constexpr std::string_view kKind = kind_rows::kGemini.kind;
inline constexpr std::string_view kDescription = kind_rows::kGemini.description;
// Byte 0: keys needed unless a dry run; 1: a paper venue in a dry run; 2: that paper venue
// does not amend; 5: holds its private channels in a standby start; 7: binds to a source
// address; byte 3 as the other built adapters set it.
inline constexpr std::array<uint8_t, 8> kCapabilities = kind_rows::kGemini.capabilities;

// Gemini's API and its sandbox (developer.gemini.com, exchange.sandbox.gemini.com).
// Every production host sits under kProductionDomain, every sandbox host under
// kSandboxDomain; the network check takes the sandbox hosts below, no others.
inline constexpr std::string_view kProductionDomain = "gemini.com";
inline constexpr std::string_view kSandboxDomain = "sandbox.gemini.com";
inline constexpr std::string_view kProductionWsHost = "ws.gemini.com";
inline constexpr std::string_view kProductionRestHost = "api.gemini.com";
inline constexpr std::string_view kSandboxWsHost = "ws.sandbox.gemini.com";
inline constexpr std::string_view kSandboxRestHost = "api.sandbox.gemini.com";
// The endpoints a table that names none gets: the sandbox, so that a bare table never
// reaches real money.
inline constexpr std::string_view kSandboxWsUrl = "wss://ws.sandbox.gemini.com";
inline constexpr std::string_view kSandboxRestUrl = "https://api.sandbox.gemini.com";
// With testnet = false: production's.
inline constexpr std::string_view kProductionWsUrl = "wss://ws.gemini.com";
inline constexpr std::string_view kProductionRestUrl = "https://api.gemini.com";
static_assert(kSandboxDomain.size() == 18 && kProductionDomain.size() == 10);
static_assert(kSandboxDomain.ends_with(kProductionDomain) &&
              kSandboxDomain.starts_with("sandbox."));

// The heartbeat a key with "Requires Heartbeat" needs: one POST every 15 s, the venue
// cancelling the key's orders after 30 s without one.
inline constexpr int64_t kHeartbeatTimeoutMs = 30000;
inline constexpr int64_t kHeartbeatIntervalNs = 15'000'000'000;

struct GeminiVenueConfig {
  std::string name = std::string(kKind);
  std::string ws_url = std::string(kSandboxWsUrl);
  std::string ws_api_url = std::string(kSandboxWsUrl);  // the order connection
  std::string rest_url = std::string(kSandboxRestUrl);
  std::string api_key;
  std::string api_secret;  // handed to the venue's credentials, which wipe it
  bool testnet = true;
  bool insecure_tls = false;
  std::string ca_file;
  std::string source_ip;
  std::string source_interface;
  bool dry_run = false;
  bool cancel_on_disconnect = true;
  bool heartbeat = false;
  bool cancel_on_order_channel_loss = true;
  bool allow_offline_reference_data = false;
  uint32_t stale_ms = 2000;
  uint32_t dead_ms = 30000;  // as read; the connections raise it
  uint32_t ping_interval_ms = 10000;
  uint32_t orders_per_second = 20;  // 0: no order window
  double rate_threshold = 0.9;
  std::string record_raw;
  // Where the key's nonce floor lives (the machine's per-key directory); empty: the
  // venue keeps its last nonce in memory only.
  std::string state_dir;
  int32_t http_timeout_ms = 5000;
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;

  // Credentials and not a dry run: orders go out, the order connection opens.
  bool trades_account() const noexcept {
    return !dry_run && !api_key.empty() && !api_secret.empty();
  }
};

// The 8 keys the kind adds to the common venue keys, in the order of its key table.
std::span<const VenueKeySpec> gemini_keys() noexcept;

// The silence after which either connection is dead: dead_ms, but at least two of the
// venue's own pings and 5 s, saturated at 32 bits.
uint32_t gemini_dead_ms(const GeminiVenueConfig& c) noexcept;

// The heartbeat figures: kHeartbeatTimeoutMs and kHeartbeatIntervalNs when heartbeat is
// set and the run is not a dry run; 0 and 0 (off) otherwise.
struct GeminiHeartbeat {
  int64_t timeout_ms = 0;
  int64_t interval_ns = 0;
};
GeminiHeartbeat gemini_heartbeat(const GeminiVenueConfig& c) noexcept;

// What the venue's readiness() answers: no amends, ready, orders over a WebSocket, and the
// fourth byte set only when trades_account().
VenueReadiness gemini_readiness(const GeminiVenueConfig& c) noexcept;

// One WebSocket connection's options to url: the TLS and source settings, stale_ms, the
// raised dead time, the back-off, no WebSocket pings (the tick sends the venue's own) and
// no rotation. The order connection adds its signed headers and its deferred live state.
net::ConnectionOptions gemini_connection_options(const GeminiVenueConfig& c, std::string_view url);

// The blocking REST client's options of start-up and the kill switch: the TLS and source
// settings and http_timeout_ms.
BlockingHttpOptions gemini_blocking_options(const GeminiVenueConfig& c);

// Throws std::invalid_argument naming the venue and the setting for a table it cannot
// build: stale/dead out of order, a master key outside a dry run, a URL that does not
// parse, a sandbox host without testnet or a production host with it, a URL the
// connections or the REST channel would refuse, a clear-text URL to a remote host with keys.
GeminiVenueConfig make_gemini_config(const VenueConfig& table, const VenueFactoryContext& context);

}  // namespace quovix::venues::gemini
