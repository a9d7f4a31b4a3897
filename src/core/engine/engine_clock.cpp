/*
 * Brings the engine's clock in line with a newly published tick-to-wall mapping. A first mapping
 * or a large error is adopted outright, so time may jump; a small error is worked off by bending
 * the rate.
 */
#include "quovix/core/engine_clock.hpp"

namespace quovix {
namespace {

// Clamps instead of wrapping, so a huge offset keeps its sign and still exceeds the threshold.
int64_t saturate(__int128 v) noexcept {
  constexpr __int128 kMax = INT64_MAX;
  constexpr __int128 kMin = INT64_MIN;
  return static_cast<int64_t>(v > kMax ? kMax : (v < kMin ? kMin : v));
}

}  // namespace

CalibrationOutcome EngineClock::apply_calibration() noexcept {
  if (publication_ == nullptr) return CalibrationOutcome::none;
  TscMapping m;
  uint32_t seq = 0;
  if (!publication_->try_read(m, seq)) return CalibrationOutcome::none;
  last_generation_ = seq / 2;
  const uint64_t t = ticks_();

  const auto adopt = [&] {
    set_mapping(static_cast<int64_t>(m.base_ticks), m.base_wall_ns, m.ns_per_tick_q32,
                m.ticks_per_ns, m.valid);
  };
  if (!m.valid || m.ns_per_tick_q32 == 0) {
    // An unusable mapping never displaces one already held.
    if (has_mapping()) return CalibrationOutcome::ignored;
    adopt();
    return CalibrationOutcome::adopted;
  }
  if (!has_mapping()) {
    adopt();
    return CalibrationOutcome::adopted;
  }

  const int64_t current = at(static_cast<int64_t>(t));
  const int64_t published = tsc_to_wall_ns(m, t);
  const int64_t offset = saturate(static_cast<__int128>(published) - current);
  last_offset_ns_ = offset;
  // An offset exactly at the threshold is still slewed.
  if (offset > step_threshold_ns_ || offset < -step_threshold_ns_) {
    adopt();
    ++steps_;
    return CalibrationOutcome::stepped;
  }

  const auto slope = static_cast<__int128>(m.ns_per_tick_q32);
  __int128 correction = 0;
  if (slew_period_ns_ > 0 && offset != 0) {
    // Spreads the offset over the slew period: 1,000 ns over one second changes the rate by 1,000
    // ppb. The limit, slope / 2000, caps it at 500,000 ppb.
    correction = static_cast<__int128>(offset) * slope / slew_period_ns_;
    const __int128 limit = slope / 2000;
    if (correction > limit) correction = limit;
    if (correction < -limit) correction = -limit;
  }
  last_slew_ppb_ = static_cast<int64_t>(correction * 1'000'000'000 / slope);
  // Anchoring at the current reading, not the published one, keeps time continuous; only the rate
  // changes.
  set_mapping(static_cast<int64_t>(t), current, static_cast<uint64_t>(slope + correction),
              m.ticks_per_ns, true);
  ++reanchors_;
  return CalibrationOutcome::slewed;
}

}  // namespace quovix
