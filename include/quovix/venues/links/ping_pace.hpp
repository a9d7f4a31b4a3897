#pragma once
// The ping pace of a venue that pings its own channels from its tick. Venue thread only;
// nothing here allocates or throws.

#include <cstdint>

namespace quovix::venues {

// A ping is due once interval_ms have passed since the last one (at last_ns); when it is,
// last_ns becomes now.
inline bool ping_due(int64_t& last_ns, int64_t now, uint32_t interval_ms) noexcept {
  constexpr int64_t kNsPerMs = 1'000'000;
  if (now - last_ns < static_cast<int64_t>(interval_ms) * kNsPerMs) return false;
  last_ns = now;
  return true;
}

}  // namespace quovix::venues
