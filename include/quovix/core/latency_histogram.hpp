#pragma once
// Log-linear latency histograms of the engine: 16 exact buckets for 0..15 ns, then 16
// buckets per power of two up to 2^43 ns, and one overflow bucket. Recording is constant
// time and touches one bucket; engine thread only, read by the periodic publication.

#include <cstddef>
#include <cstdint>

namespace quovix {

inline constexpr uint32_t kLatencyBuckets = 640;
inline constexpr uint32_t kLatencyHistograms = 7;

// The engine's histograms, in this order.
enum class Latency : uint8_t {
  decode = 0,        // venue receipt to publication on the ring
  book_apply = 1,    // publication to handling
  strategy = 2,      // handler start to the quoting decision
  serialize = 3,     // decision to the start of the outbound flush
  send = 4,          // the flush itself
  tick_to_trade = 5, // receipt of the triggering event to the end of the flush
  wire_to_book = 6,  // venue receipt to handling
};

struct LatencyHistogram {
  uint64_t buckets[kLatencyBuckets];
  uint64_t count;
  uint64_t sum;
  uint64_t max;
  uint64_t min;  // all ones while empty

  static constexpr uint32_t bucket_of(uint64_t v) noexcept {
    if (v < 16) return static_cast<uint32_t>(v);
    const uint32_t m = 63u - static_cast<uint32_t>(__builtin_clzll(v));
    const uint32_t g = m - 3;
    if (g > 39) return kLatencyBuckets - 1;
    return 16 * g + static_cast<uint32_t>((v >> (m - 4)) & 15u);
  }
  static constexpr uint64_t lower_bound(uint32_t b) noexcept {
    if (b < 16) return b;
    return (static_cast<uint64_t>(b & 15u) | 16u) << ((b >> 4) - 1);
  }
  // The last value of bucket b (the next bucket's lower bound minus one).
  static constexpr uint64_t upper_edge(uint32_t b) noexcept { return lower_bound(b + 1) - 1; }

  void record(uint64_t v) noexcept {
    ++buckets[bucket_of(v)];
    ++count;
    sum += v;
    if (v > max) max = v;
    if (v < min) min = v;
  }
  void reset() noexcept;
  // q in (0, 1): the upper edge of the first bucket whose running total exceeds count * q,
  // capped at the maximum (the maximum itself in the overflow bucket); 0 when empty.
  uint64_t percentile(double q) const noexcept;
  uint64_t mean() const noexcept { return count == 0 ? 0 : sum / count; }
};
static_assert(sizeof(LatencyHistogram) == 8 * (kLatencyBuckets + 4));
static_assert(offsetof(LatencyHistogram, count) == 8 * kLatencyBuckets);

}  // namespace quovix
