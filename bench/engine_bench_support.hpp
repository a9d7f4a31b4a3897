#pragma once
// What the engine benchmarks share: a strategy that does nothing, a clock the benchmark
// moves by hand and one over the TSC, a batch hook that takes every command, and settings
// with every risk check on.

#include <cstdint>

#include "quovix/core/engine.hpp"

namespace quovix::bench {

struct NoStrategy {
  template <class E>
  void run_quoting_cycle(E&) noexcept {}
  template <class E>
  void on_timer(E&, uint64_t) noexcept {}
  uint32_t timer_count() const noexcept { return 0; }
  int64_t timer_period_ns(uint32_t) const noexcept { return 0; }
  bool timer_enabled(uint32_t) const noexcept { return false; }
};

struct StepClock {
  int64_t t = 1'700'000'000'000'000'000;
  int64_t now() const noexcept { return t; }
  CalibrationOutcome poll_calibration() noexcept { return CalibrationOutcome::none; }
  int64_t step_threshold_ns() const noexcept { return 0; }
  int64_t last_offset_ns() const noexcept { return 0; }
};

inline uint32_t take_all(void*, const venues::OrderCommand* const*, uint32_t n) { return n; }

// The engine's clock over the TSC, calibrated as a session calibrates it.
inline EngineClock tsc_engine_clock() {
  TscCalibrator cal;
  cal.tick_source = TscClock::tsc_source;
  cal.wall_source = TscClock::realtime_source;
  cal.raw_source = TscClock::raw_source;
  TscClock::calibrate(cal, TscClock::process_mode());
  const TscMapping mapping = cal.mapping();
  EngineClock clock;
  if (mapping.valid) {
    clock.set_mapping(static_cast<int64_t>(mapping.base_ticks), mapping.base_wall_ns,
                      mapping.ns_per_tick_q32, mapping.ticks_per_ns, true);
  }
  return clock;
}

// The benchmarks' one instrument: id 0 of venue 0, enabled, tick, lot and least quantity
// 0.01. Filled in place: the table is large.
inline void one_instrument(InstrumentTable& t) noexcept {
  constexpr int64_t U = kFixedScale;
  t.count = 1;
  Instrument& ins = t.instruments[0];
  ins.id = 0;
  ins.venue = 0;
  ins.flags = kInstrumentEnabled;
  ins.tick = U / 100;
  ins.lot = U / 100;
  ins.min_qty = U / 100;
}

// Every risk check switched on, with limits wide enough that the benchmarks' orders pass.
inline EngineSettings all_checks() {
  constexpr int64_t U = kFixedScale;
  EngineSettings s;
  s.publish_interval_ns = INT64_MAX / 4;
  RiskLimits& r = s.risk;
  r.max_order_qty = 100 * U;
  r.max_order_notional = 1'000'000 * U;
  r.max_position = 1'000 * U;
  r.max_open_orders = 4000;
  r.price_collar_bps = 500;
  r.fat_finger_bps = 500;
  r.stale_md_ns = 3'600'000'000'000;
  r.max_gross_notional = 100'000'000 * U;
  r.max_net_notional = 100'000'000 * U;
  r.orders_per_sec = 2'000'000'000;
  r.burst = 2'000'000'000;
  r.max_feed_lag_ms = 1000;
  return s;
}

}  // namespace quovix::bench
