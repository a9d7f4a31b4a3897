#pragma once
// The settings the engine copies in when it is built.

#include <cstdint>

#include "quovix/config/risk_limits.hpp"

namespace quovix {

// The quote manager's [engine] keys, times in ns.
struct QuoteSettings {
  int64_t min_requote_ticks = 1;
  int64_t min_requote_interval_ns = 50'000'000;
  int64_t min_qty_bps = 8000;
  uint8_t supports_replace = 1;
  uint8_t post_only = 1;
  int64_t reject_backoff_ns = 1'000'000'000;
  int64_t reject_backoff_max_ns = 60'000'000'000;
  int64_t quote_token_reserve = 0;  // whole orders
};

struct EngineSettings {
  int32_t cpu = -1;                             // [engine] cpu; negative: not pinned
  uint32_t max_events_per_step = 64;            // messages per pass over all rings; 0 is taken as 1
  int64_t publish_interval_ns = 1'000'000'000;  // latency_publish_ms x 1e6
  uint8_t adaptive_idle = 1;                    // 0 only for spin_mode "busy"
  uint32_t idle_spin_threshold = 20'000;        // idle passes before the engine may sleep
  int64_t inline_idle_sleep_ns = 50'000;        // run_inline's nanosleep when idle
  int64_t idle_wait_max_ns = 1'000'000;         // longest futex wait
  int64_t ack_timeout_ns = 0;                   // ack_timeout_ms x 1e6; 0: no sweep
  int64_t max_param_age_ns = 0;                 // [strategy] max_param_age_ms x 1e6; 0: off
  int64_t flatten_interval_ns = 500'000'000;    // flatten_interval_ms x 1e6; <= 0: no timer
  int64_t flatten_timeout_ns = 60'000'000'000;  // flatten_timeout_ms x 1e6; <= 0: never
  int64_t flatten_slippage_bps = 25;            // when the command gives none
  uint8_t quoting_switch = 1;                   // start value; 1 unless the session chose otherwise
  int64_t crossed_grace_ns = 0;                 // [engine] crossed_grace_ms x 1e6
  int64_t stale_fx_ns = 0;                      // [accounting] stale_fx_ms x 1e6; 0: off
  QuoteSettings quotes;                         // the quote manager's keys
  RiskLimits risk;                              // [risk], replaced by operator limits later
};

}  // namespace quovix
