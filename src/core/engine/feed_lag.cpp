#include "quovix/core/feed_lag.hpp"

namespace quovix {

void FeedLagMonitor::roll(int64_t t) noexcept {
  if (next_boundary == 0 || t - next_boundary > 7'999'999'999) {
    // First sample, or a gap long enough that the old minima say nothing any more.
    for (int64_t& b : buckets) b = kFeedLagNone;
    bucket = 0;
    current_min = kFeedLagNone;
    next_boundary = t + 1'000'000'000;
  } else {
    int64_t closing = current_min;
    while (t >= next_boundary) {
      buckets[bucket] = closing;
      closing = kFeedLagNone;  // every further second skipped had no sample
      next_boundary += 1'000'000'000;
      bucket = (bucket + 1) % kFeedLagBuckets;
    }
    current_min = kFeedLagNone;
  }
  int64_t w = kFeedLagNone;
  for (int64_t b : buckets) w = b < w ? b : w;
  window_min = w;
}

bool FeedLagMonitor::sample(int64_t now, int64_t d, int64_t limit_ns) noexcept {
  if (now >= next_boundary) roll(now);
  if (d < current_min) current_min = d;
  last_sample = d;
  last_ns = now;
  ++messages;
  if (limit_ns <= 0) return false;
  const int64_t base = baseline();
  // Venue times come from outside: keep the difference exact whatever they hold.
  if (static_cast<__int128>(d) - base <= limit_ns) return false;
  const bool fresh = now >= hold_until;
  hold_until = now + kFeedLagHoldNs;
  if (fresh) ++episodes;
  return fresh;
}

}  // namespace quovix
