#pragma once
// Per-venue feed-lag monitor: the lag of each market-data message (receive time minus
// exchange time) against a baseline, the smallest lag of the current second and the last
// seven whole seconds, so a venue whose clock is offset from ours does not trip by the
// offset alone. A message later than the baseline by more than the limit starts or
// extends a hold during which the venue's quotes stay pulled. Engine thread only.

#include <cstdint>
#include <limits>

namespace quovix {

inline constexpr uint32_t kFeedLagVenues = 8;
inline constexpr uint32_t kFeedLagBuckets = 7;
inline constexpr int64_t kFeedLagHoldNs = 100'000'000;
inline constexpr int64_t kFeedLagNone = std::numeric_limits<int64_t>::max();

struct FeedLagMonitor {
  int64_t next_boundary = 0;  // 0 before the first sample
  int64_t current_min = kFeedLagNone;
  int64_t window_min = kFeedLagNone;
  int64_t last_sample = 0;
  int64_t last_ns = 0;
  int64_t hold_until = 0;
  uint64_t messages = 0;
  uint64_t episodes = 0;
  int64_t buckets[kFeedLagBuckets] = {kFeedLagNone, kFeedLagNone, kFeedLagNone, kFeedLagNone,
                                      kFeedLagNone, kFeedLagNone, kFeedLagNone};
  uint32_t bucket = 0;

  // One message's lag d at engine time now with limit limit_ns (0 = off). True when the
  // message starts a new episode: the caller pulls the venue's quotes.
  bool sample(int64_t now, int64_t d, int64_t limit_ns) noexcept;
  // Closes the seconds that have elapsed by t.
  void roll(int64_t t) noexcept;
  // The baseline the last sample was measured against.
  int64_t baseline() const noexcept {
    return current_min < window_min ? current_min : window_min;
  }
  bool holding(int64_t now) const noexcept { return now < hold_until; }
};

// receive - exchange, saturated to the 64-bit range (a venue's time may be anything).
constexpr int64_t feed_lag_of(int64_t receive_ns, int64_t exchange_ns) noexcept {
  const __int128 d = static_cast<__int128>(receive_ns) - exchange_ns;
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace quovix
