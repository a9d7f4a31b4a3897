#include "quovix/core/latency_histogram.hpp"


namespace quovix {

void LatencyHistogram::reset() noexcept {
  for (uint64_t& b : buckets) put(b, 0);
  put(count, 0);
  put(sum, 0);
  put(max, 0);
  put(min, ~uint64_t{0});
}

uint64_t LatencyHistogram::percentile(double q) const noexcept {
  const uint64_t n = get(count);
  if (n == 0) return 0;
  const uint64_t top = get(max);
  const auto target = static_cast<uint64_t>(static_cast<double>(n) * q);
  uint64_t running = 0;
  for (uint32_t b = 0; b < kLatencyBuckets; ++b) {
    running += get(buckets[b]);
    if (running > target) {
      if (b == kLatencyBuckets - 1) return top;
      const uint64_t edge = upper_edge(b);
      return edge < top ? edge : top;
    }
  }
  return top;
}

}  // namespace quovix
