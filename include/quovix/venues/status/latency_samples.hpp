#pragma once
// The millisecond samples a venue keeps between two latency log lines (reply round trips,
// order-open lags): a percentile by rank and the largest, over the venue's own vector.
// Venue thread only; nothing allocates.

#include <cstdint>
#include <vector>

namespace quovix::venues {

// The element of rank min(n - 1, p x n / 100) (p clamped to 0..100), found by reordering
// samples in place; 0 when there are none.
int64_t latency_percentile(std::vector<int64_t>& samples, int p) noexcept;

// The largest sample, 0 when there are none.
int64_t latency_max(const std::vector<int64_t>& samples) noexcept;

}  // namespace quovix::venues
