#include "sim/server/order_flow.hpp"

#include <algorithm>
#include <cmath>

namespace quovix::sim::server {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint64_t rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

}  // namespace

uint64_t splitmix64_mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Xoshiro256::Xoshiro256(uint64_t x) noexcept {
  for (uint64_t k = 0; k < 4; ++k) s_[k] = splitmix64_mix(x + (k + 1) * kGolden);
}

uint64_t Xoshiro256::next() noexcept {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint64_t Xoshiro256::below(uint64_t size) noexcept {
  const uint64_t threshold = (0 - size) % size;  // (2^64 - size) mod size
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next()) * size;
    if (static_cast<uint64_t>(m) >= threshold) return static_cast<uint64_t>(m >> 64);
  }
}

int64_t draw_interval(Xoshiro256& rng, double rate) noexcept {
  if (!(rate > 0)) return kNever;
  const double u = rng.uniform();
  const double ns = std::floor(-std::log(1.0 - u) / rate * 1'000'000'000.0);
  if (!(ns < static_cast<double>(kNever))) return kNever;
  return static_cast<int64_t>(ns) + 1;
}

int64_t draw_quantity_lots(Xoshiro256& rng, double median, double sigma) noexcept {
  const double u1 = rng.uniform();
  const double u2 = rng.uniform();
  const double z = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * M_PI * u2);
  const double v = median * std::exp(sigma * z);
  if (!(v >= 1.0)) return 1;
  return static_cast<int64_t>(std::min(v, 1'000'000'000.0));
}

int64_t draw_offset(Xoshiro256& rng, double p) noexcept {
  int64_t n = 0;
  while (n < 200 && rng.uniform() >= p) ++n;
  return n;
}

OrderFlowGenerator::OrderFlowGenerator(const SimInstrument& instrument, const SimGeneratorConfig& settings,
                                       uint64_t seed, uint32_t index, int64_t t0_ns)
    : cfg_(settings),
      rng_(seed + uint64_t{index} * kGolden),
      index_(index),
      tick_(instrument.tick),
      lot_(instrument.lot),
      start_(t0_ns) {
  mid_ = tick_ * ((instrument.start_mid + tick_ / 2) / tick_);
  const std::size_t max_resting = static_cast<std::size_t>(cfg_.max_resting);
  capacity_ = 2 * max_resting + 16;
  resting_.reserve(capacity_);
  next_limit_ = t0_ns + draw_interval(rng_, cfg_.limit_rate_per_s);
  next_cancel_ = t0_ns + draw_interval(rng_, cfg_.cancel_rate_per_order_s * 1.0);
  next_market_ = t0_ns + draw_interval(rng_, cfg_.market_rate_per_s);
  next_mid_ = t0_ns + draw_interval(rng_, cfg_.mid_step_rate_per_s);
  next_regime_ = cfg_.regimes ? t0_ns + draw_interval(rng_, cfg_.regime_switch_rate_per_s) : kNoRegimeSwitch;
}

void OrderFlowGenerator::place_seed_levels(sim::OrderBook& book, uint64_t& next_key, int64_t t0_ns) noexcept {
  if (!cfg_.enabled || cfg_.seed_levels <= 0) return;
  for (int32_t k = 0; k < cfg_.seed_levels; ++k) {
    for (uint8_t side = 0; side < 2; ++side) {
      sim::OrderRequest r;
      r.owner = 0;
      r.client_key = next_key++;
      r.instrument = index_;
      r.side = side;
      r.type = sim::kOrderLimit;
      r.time_in_force = sim::kTifGtc;
      const int64_t offset = (int64_t{cfg_.base_spread_ticks} + k) * tick_;
      r.price = side == 0 ? mid_ - offset : mid_ + offset;
      r.quantity = lots_to_qty(draw_quantity_lots(rng_, cfg_.limit_qty_median_lots, cfg_.limit_qty_sigma));
      if (book.submit(r, static_cast<uint64_t>(t0_ns)).status == 0) {
        resting_.push_back(r.client_key);
        ++counts_.limits;
      }
    }
  }
}

int64_t OrderFlowGenerator::next_event_ns() const noexcept {
  return std::min({next_limit_, next_cancel_, next_market_, next_mid_, next_regime_});
}

void OrderFlowGenerator::on_limit(sim::OrderBook& book, uint64_t& next_key, int64_t t) noexcept {
  // Seed levels may have outgrown the reserved room.
  const std::size_t capacity = std::max(capacity_, resting_.capacity());
  if (!resting_.empty() && resting_.size() + 1 >= capacity) {
    std::erase_if(resting_, [&](uint64_t key) { return book.find(0, key) == sim::kNoSlot; });
  }
  if (resting_.size() < static_cast<std::size_t>(cfg_.max_resting)) {
    sim::OrderRequest r;
    r.owner = 0;
    r.instrument = index_;
    r.side = rng_.side_bit() ? 1 : 0;
    const int64_t n = draw_offset(rng_, cfg_.offset_p);
    const int64_t offset = (int64_t{cfg_.base_spread_ticks} + n) * tick_;
    r.price = r.side == 1 ? mid_ + offset : mid_ - offset;
    if (r.price <= 0) r.price = tick_;
    r.client_key = next_key++;
    r.type = sim::kOrderLimit;
    r.time_in_force = sim::kTifGtc;
    r.quantity = lots_to_qty(draw_quantity_lots(rng_, cfg_.limit_qty_median_lots, cfg_.limit_qty_sigma));
    const sim::SubmitResult res = book.submit(r, static_cast<uint64_t>(t));
    if (res.status != 0) {
      ++counts_.rejected;
    } else {
      ++counts_.limits;
      if (res.resting > 0 && resting_.size() < resting_.capacity()) resting_.push_back(r.client_key);
    }
  }
  next_limit_ = t + draw_interval(rng_, cfg_.limit_rate_per_s);
}

void OrderFlowGenerator::on_cancel(sim::OrderBook& book, int64_t t) noexcept {
  for (int attempt = 0; attempt < 8 && !resting_.empty(); ++attempt) {
    const std::size_t i = static_cast<std::size_t>(rng_.below(resting_.size()));
    const uint64_t key = resting_[i];
    resting_[i] = resting_.back();
    resting_.pop_back();
    if (book.find(0, key) != sim::kNoSlot) {
      book.cancel(0, key, static_cast<uint64_t>(t));
      ++counts_.cancels;
      break;
    }
  }
  const double m = resting_.empty() ? 1.0 : static_cast<double>(resting_.size());
  next_cancel_ = t + draw_interval(rng_, m * cfg_.cancel_rate_per_order_s);
}

void OrderFlowGenerator::on_market(sim::OrderBook& book, uint64_t& next_key, int64_t t) noexcept {
  sim::OrderRequest r;
  r.owner = 0;
  r.instrument = index_;
  r.side = rng_.side_bit() ? 1 : 0;
  r.client_key = next_key++;
  r.type = sim::kOrderMarket;
  r.time_in_force = sim::kTifIoc;
  r.price = 0;
  r.quantity = lots_to_qty(draw_quantity_lots(rng_, cfg_.market_qty_median_lots, cfg_.market_qty_sigma));
  if (book.submit(r, static_cast<uint64_t>(t)).status != 0) {
    ++counts_.rejected;
  } else {
    ++counts_.markets;
  }
  next_market_ = t + draw_interval(rng_, cfg_.market_rate_per_s * (volatile_ ? cfg_.volatile_mult : 1.0));
}

uint64_t OrderFlowGenerator::run_due(sim::OrderBook& book, uint64_t& next_key, int64_t now_ns,
                                     uint64_t budget) noexcept {
  uint64_t handled = 0;
  while (handled < budget) {
    const int64_t t = next_event_ns();
    if (now_ns < t) break;
    ++handled;
    if (t == next_limit_) {
      on_limit(book, next_key, t);
    } else if (t == next_cancel_) {
      on_cancel(book, t);
    } else if (t == next_market_) {
      on_market(book, next_key, t);
    } else if (t == next_mid_) {
      const int64_t stepped = rng_.side_bit() ? mid_ + tick_ : mid_ - tick_;
      mid_ = std::max(stepped, 2 * tick_);
      ++counts_.mid_steps;
      next_mid_ = t + draw_interval(rng_, cfg_.mid_step_rate_per_s * (volatile_ ? cfg_.volatile_mult : 1.0));
    } else {
      volatile_ = !volatile_;
      ++counts_.regime_switches;
      next_regime_ = t + draw_interval(rng_, cfg_.regime_switch_rate_per_s);
    }
  }
  return handled;
}

}  // namespace quovix::sim::server
