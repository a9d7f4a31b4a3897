#include "quovix/core/latency_histogram.hpp"

#include <cstring>

namespace quovix {

void LatencyHistogram::reset() noexcept {
  std::memset(this, 0, sizeof *this);
  min = ~uint64_t{0};
}

uint64_t LatencyHistogram::percentile(double q) const noexcept {
  if (count == 0) return 0;
  const auto target = static_cast<uint64_t>(static_cast<double>(count) * q);
  uint64_t running = 0;
  for (uint32_t b = 0; b < kLatencyBuckets; ++b) {
    running += buckets[b];
    if (running > target) {
      if (b == kLatencyBuckets - 1) return max;
      const uint64_t edge = upper_edge(b);
      return edge < max ? edge : max;
    }
  }
  return max;
}

}  // namespace quovix
