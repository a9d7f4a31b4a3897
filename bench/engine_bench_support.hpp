#pragma once
// What the engine benchmarks share: a strategy that does nothing, a clock the benchmark
// moves by hand, and a batch hook that takes every command.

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

}  // namespace quovix::bench
