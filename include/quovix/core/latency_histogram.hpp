#pragma once
// Log-linear latency histograms of the engine: 16 exact buckets for 0..15 ns, then 16
// buckets per power of two up to 2^43 ns, and one overflow bucket. Recording is constant
// time and touches one bucket. One writer, the engine thread; other threads may read
// the percentiles at any time, so every word is written and read as a relaxed atomic
// (a plain mov on x86-64; a reader may see a few events' skew between words).

#include <atomic>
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
    bump(buckets[bucket_of(v)], 1);
    bump(count, 1);
    bump(sum, v);
    if (v > max) put(max, v);
    if (v < min) put(min, v);
  }
  void reset() noexcept;
  // q in (0, 1): the upper edge of the first bucket whose running total exceeds count * q,
  // capped at the maximum (the maximum itself in the overflow bucket); 0 when empty.
  uint64_t percentile(double q) const noexcept;
  uint64_t mean() const noexcept {
    const uint64_t n = get(count);
    return n == 0 ? 0 : get(sum) / n;
  }

  // Single-writer updates and any-thread reads of one word.
  static uint64_t get(const uint64_t& w) noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(w)).load(std::memory_order_relaxed);
  }
  static void put(uint64_t& w, uint64_t v) noexcept {
    std::atomic_ref<uint64_t>(w).store(v, std::memory_order_relaxed);
  }
  static void bump(uint64_t& w, uint64_t by) noexcept { put(w, w + by); }
};
static_assert(sizeof(LatencyHistogram) == 8 * (kLatencyBuckets + 4));
static_assert(offsetof(LatencyHistogram, count) == 8 * kLatencyBuckets);

}  // namespace quovix
