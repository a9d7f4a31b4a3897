#pragma once
// The synthetic order flow of one instrument: limit orders around a moving mid, cancels
// of its own resting orders, market orders, mid steps and two volatility regimes, each
// with Poisson arrivals from its own seeded xoshiro256** engine. Owner 0 in the engine.

#include <cstdint>
#include <vector>

#include "sim/server/matching_engine.hpp"
#include "sim/server/sim_config.hpp"

namespace quovix::sim::server {

uint64_t splitmix64_mix(uint64_t z) noexcept;

class Xoshiro256 {
 public:
  // The four words from SplitMix64 over x.
  explicit Xoshiro256(uint64_t x) noexcept;
  Xoshiro256(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3) noexcept : s_{s0, s1, s2, s3} {}
  uint64_t next() noexcept;
  double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool side_bit() noexcept { return (next() >> 63) != 0; }
  uint64_t below(uint64_t size) noexcept;
  const uint64_t* state() const noexcept { return s_; }

 private:
  uint64_t s_[4];
};

inline constexpr int64_t kNever = 2'305'843'009'213'693'951;  // 2^61 - 1 ns
inline constexpr int64_t kNoRegimeSwitch = INT64_MAX;
// Events one generator handles in one driver tick; the rest waits for the next.
inline constexpr uint64_t kFlowTickBudget = 100'000;

int64_t draw_interval(Xoshiro256& rng, double rate) noexcept;
int64_t draw_quantity_lots(Xoshiro256& rng, double median, double sigma) noexcept;
int64_t draw_offset(Xoshiro256& rng, double p) noexcept;

struct FlowCounts {
  uint64_t limits = 0;
  uint64_t cancels = 0;
  uint64_t markets = 0;
  uint64_t mid_steps = 0;
  uint64_t regime_switches = 0;
  uint64_t rejected = 0;
};

class OrderFlowGenerator {
 public:
  OrderFlowGenerator(const SimInstrument& instrument, const SimGeneratorConfig& settings, uint64_t seed,
                     uint32_t index, int64_t t0_ns);
  // Places the seed levels; keys come from the shared counter.
  void place_seed_levels(sim::OrderBook& book, uint64_t& next_key, int64_t t0_ns) noexcept;
  // Handles the events due at now, at most budget; returns how many.
  uint64_t run_due(sim::OrderBook& book, uint64_t& next_key, int64_t now_ns, uint64_t budget) noexcept;

  int64_t mid() const noexcept { return mid_; }
  bool is_volatile() const noexcept { return volatile_; }
  const std::vector<uint64_t>& resting() const noexcept { return resting_; }
  const FlowCounts& counts() const noexcept { return counts_; }
  int64_t next_event_ns() const noexcept;
  int64_t next_limit_ns() const noexcept { return next_limit_; }
  int64_t start_ns() const noexcept { return start_; }

 private:
  void on_limit(sim::OrderBook& book, uint64_t& next_key, int64_t t) noexcept;
  void on_cancel(sim::OrderBook& book, int64_t t) noexcept;
  void on_market(sim::OrderBook& book, uint64_t& next_key, int64_t t) noexcept;
  int64_t lots_to_qty(int64_t lots) const noexcept { return lots * lot_; }

  SimGeneratorConfig cfg_;
  Xoshiro256 rng_;
  uint32_t index_;
  int64_t tick_;
  int64_t lot_;
  int64_t start_;
  int64_t mid_;
  bool volatile_ = false;
  int64_t next_limit_ = 0;
  int64_t next_cancel_ = 0;
  int64_t next_market_ = 0;
  int64_t next_mid_ = 0;
  int64_t next_regime_ = 0;
  std::vector<uint64_t> resting_;
  std::size_t capacity_ = 0;
  FlowCounts counts_;
};

}  // namespace quovix::sim::server
