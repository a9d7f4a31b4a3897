#pragma once
// The two clocks a venue reads, which a test may replace: the wall clock in ms
// (CLOCK_REALTIME) and the monotonic clock in ns (the reactor's). A replaced clock that
// throws falls back to the system's, so a reader never throws.

#include <cstdint>
#include <functional>

namespace quovix::venues {

class VenueClocks {
 public:
  using Clock = std::function<int64_t()>;

  // Empty keeps the system's.
  void set(Clock wall_ms, Clock monotonic_ns) {
    wall_ms_ = std::move(wall_ms);
    monotonic_ns_ = std::move(monotonic_ns);
  }
  int64_t wall_ms() const noexcept;
  int64_t monotonic_ns() const noexcept;

 private:
  Clock wall_ms_;
  Clock monotonic_ns_;
};

}  // namespace quovix::venues
