#pragma once
// The complete settings of the simulated exchange, passed by value to the server. Decimal
// amounts are 1e-8 fixed point, as everywhere in the system.

#include <cstdint>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"

namespace quovix::sim::server {

struct SimInstrument {
  std::string symbol;
  std::string base;
  std::string quote;
  int64_t tick = 0;
  int64_t lot = 0;
  int64_t min_qty = 0;
  int64_t max_qty = 0;       // 0: none
  int64_t min_notional = 0;  // 0: none
  int64_t max_notional = 0;  // 0: none
  int64_t start_mid = 0;

  bool operator==(const SimInstrument&) const = default;
};

struct SimBalance {
  std::string asset;
  int64_t amount = 0;

  bool operator==(const SimBalance&) const = default;
};

struct SimGeneratorConfig {
  double limit_rate_per_s = 100;
  double cancel_rate_per_order_s = 0.5;
  double market_rate_per_s = 4;
  double mid_step_rate_per_s = 2;
  double offset_p = 0.01;  // in (0, 1]
  int32_t base_spread_ticks = 2990;
  double limit_qty_median_lots = 200;
  double limit_qty_sigma = 0.8;
  double market_qty_median_lots = 1000;
  double market_qty_sigma = 1.0;
  bool regimes = true;
  double regime_switch_rate_per_s = 0.02;
  double volatile_mult = 4;
  uint64_t max_resting = 4000;  // at most the order pool's 65,536
  bool enabled = true;
  int32_t seed_levels = 20;

  bool operator==(const SimGeneratorConfig&) const = default;
};

struct SimFaultConfig {
  uint32_t drop_md_after_ms = 0;
  uint32_t drop_ws_api_after_ms = 0;
  uint32_t skip_depth_update_after_ms = 0;
  uint32_t timestamp_error_after_ms = 0;
  uint32_t rest_unresponsive_after_ms = 0;
  uint32_t rest_unresponsive_for_ms = 0;
  uint32_t delay_ack_ms = 0;
  uint32_t reject_next_orders = 0;
  uint32_t rate_limit_next = 0;

  bool operator==(const SimFaultConfig&) const = default;
};

// The key and secret a client of an unconfigured simulator signs with.
inline constexpr const char* kBuiltinApiKey = "lab-uid";
inline constexpr const char* kBuiltinApiSecret = "lab-hidden";

struct SimConfig {
  std::string bind = "127.0.0.1";
  int32_t port = 9080;      // negative: no plain listener; 0: ephemeral
  int32_t tls_port = 9443;  // negative: no TLS listener; 0: ephemeral
  std::string tls_cert = "tests/fixtures/tls/cert.pem";
  std::string tls_key = "tests/fixtures/tls/key.pem";
  net::ReactorBackend backend = net::ReactorBackend::epoll;
  std::string api_key = kBuiltinApiKey;
  std::string api_secret = kBuiltinApiSecret;
  std::string ed25519_public_key;  // PEM text
  std::vector<SimBalance> balances;
  uint64_t seed = 7;
  std::vector<SimInstrument> instruments;
  // Carried for the exchange core; no key sets them.
  int64_t default_mid = 6'000'000'000'000;  // 60000
  int64_t default_tick = 1'000'000;         // 0.01
  int64_t default_lot = 1'000;              // 0.00001
  SimGeneratorConfig generator;
  double maker_bps = 1.0;
  double taker_bps = 4.0;
  uint32_t depth_update_ms = 100;
  bool depth_snapshot_flushed = false;
  uint32_t driver_tick_ms = 2;
  int64_t start_time_ms = 0;
  int64_t clock_offset_ms = 0;
  uint32_t weight_per_minute = 6000;
  uint32_t orders_per_10s = 1000;
  uint32_t orders_per_day = 1'000'000;
  uint32_t max_recv_window_ms = 60000;
  uint32_t max_num_orders = 200;
  uint32_t ping_interval_ms = 20000;
  uint32_t pong_timeout_ms = 60000;
  uint32_t listen_key_validity_ms = 3'600'000;
  // A connection with no complete request for this long is closed; 0: never.
  uint32_t idle_timeout_ms = 30'000;
  // A TLS connection not through its handshake in this long is closed; 0: never.
  uint32_t tls_handshake_timeout_ms = 10'000;
  // Open connections per listener; at the cap the idlest one makes room for a newcomer.
  uint32_t max_connections = 4'096;
  // Listen queue of each listener; 0: the kernel's net.core.somaxconn.
  uint32_t listen_backlog = 0;
  // Frames queued for WebSocket clients, all sessions of both listeners together; a
  // session whose unread frames pass its share is closed with 1008.
  uint64_t ws_queue_budget_bytes = uint64_t{1} << 30;
  SimFaultConfig faults;

  bool operator==(const SimConfig&) const = default;
};

}  // namespace quovix::sim::server
