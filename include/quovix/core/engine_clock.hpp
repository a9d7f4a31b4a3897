#pragma once
// The engine's clock: the time-stamp counter mapped to CLOCK_REALTIME nanoseconds, kept
// in step with the session's periodic recalibration. A new mapping is taken only when
// the run loop asks (apply_calibration), and small offsets are slewed away over the slew
// period instead of making the clock jump.

#include <cstdint>

#include "quovix/core/clock.hpp"

namespace quovix {

// What applying a published calibration did.
enum class CalibrationOutcome : uint8_t {
  none = 0,     // nothing new, or the publication was being written
  adopted = 1,  // taken as it is (first mapping, or one without a counter)
  stepped = 2,  // the offset exceeded the step threshold: the clock jumped by it
  slewed = 3,   // re-anchored without a jump, the slope corrected
  ignored = 4,  // a publication without a counter mapping while the clock has one
};

class EngineClock {
 public:
  // publication may be null (no recalibration); ticks and wall default to the counter
  // and CLOCK_REALTIME.
  explicit EngineClock(const TscCalibration* publication = nullptr, TickSource ticks = nullptr,
                       NanoSource wall = nullptr) noexcept
      : publication_(publication),
        ticks_(ticks != nullptr ? ticks : &TscClock::tsc_source),
        wall_(wall != nullptr ? wall : &wall_clock_ns) {}

  void set_publication(const TscCalibration* publication) noexcept { publication_ = publication; }
  void set_step_threshold_ns(int64_t ns) noexcept { step_threshold_ns_ = ns; }
  void set_slew_period_ns(int64_t ns) noexcept { slew_period_ns_ = ns; }

  int64_t now() const noexcept {
    if (has_tsc_ == 0) return wall_();
    const uint64_t t = read_ticks();
    if (slope_ == 0) return static_cast<int64_t>(t);
    return at(static_cast<int64_t>(t));
  }
  // The raw unit of event stamps: counter ticks with a mapping, else nanoseconds.
  uint64_t raw_now() const noexcept {
    return has_tsc_ != 0 ? read_ticks() : static_cast<uint64_t>(wall_());
  }

  // True when the publication holds a generation this clock has not applied.
  bool calibration_pending() const noexcept {
    return publication_ != nullptr &&
           publication_->sequence.load(std::memory_order_acquire) / 2 != last_generation_;
  }
  // Applies the publication's mapping by the rules above; engine thread.
  CalibrationOutcome apply_calibration() noexcept;
  // calibration_pending, then apply_calibration.
  CalibrationOutcome poll_calibration() noexcept {
    return calibration_pending() ? apply_calibration() : CalibrationOutcome::none;
  }

  // Sets the mapping directly (start-up, tests).
  void set_mapping(int64_t base_tsc, int64_t base_ns, uint64_t slope_q32, double rate,
                   bool has_tsc) noexcept {
    base_tsc_ = base_tsc;
    base_ns_ = base_ns;
    slope_ = slope_q32;
    rate_ = rate;
    has_tsc_ = has_tsc ? 1 : 0;
  }

  int64_t base_tsc() const noexcept { return base_tsc_; }
  int64_t base_ns() const noexcept { return base_ns_; }
  uint64_t slope_q32() const noexcept { return slope_; }
  double tsc_rate() const noexcept { return rate_; }
  bool has_tsc() const noexcept { return has_tsc_ != 0; }
  uint32_t last_generation() const noexcept { return last_generation_; }
  int64_t step_threshold_ns() const noexcept { return step_threshold_ns_; }
  int64_t slew_period_ns() const noexcept { return slew_period_ns_; }
  int64_t last_slew_ppb() const noexcept { return last_slew_ppb_; }
  int64_t last_offset_ns() const noexcept { return last_offset_ns_; }
  uint64_t steps() const noexcept { return steps_; }
  uint64_t reanchors() const noexcept { return reanchors_; }

 private:
  // base time + ((t - base) * slope) >> 32, the product signed in 128 bits.
  int64_t at(int64_t t) const noexcept {
    const __int128 delta = static_cast<__int128>(t) - base_tsc_;
    return base_ns_ + static_cast<int64_t>((delta * static_cast<__int128>(slope_)) >> 32);
  }
  bool has_mapping() const noexcept { return has_tsc_ != 0 && slope_ != 0; }
  // The counter read inline when it is the default source: a step reads the clock about
  // six times, and each indirect call costs more than the read's own bookkeeping.
  uint64_t read_ticks() const noexcept { return quovix::read_ticks(ticks_); }

  int64_t base_tsc_ = 0;
  int64_t base_ns_ = 0;
  uint64_t slope_ = 0;
  double rate_ = 0.0;
  uint8_t has_tsc_ = 0;
  const TscCalibration* publication_;
  uint32_t last_generation_ = 0xFFFFFFFFu;
  int64_t step_threshold_ns_ = 1'000'000;
  int64_t slew_period_ns_ = 0;
  int64_t last_slew_ppb_ = 0;
  int64_t last_offset_ns_ = 0;
  uint64_t steps_ = 0;
  uint64_t reanchors_ = 0;
  TickSource ticks_;
  NanoSource wall_;
};

}  // namespace quovix
