// Percentiles of a venue's latency samples by rank: nth_element, so a report costs one
// partial ordering per figure rather than a sort.

#include "quovix/venues/status/latency_samples.hpp"

#include <algorithm>
#include <cstddef>

namespace quovix::venues {

int64_t latency_percentile(std::vector<int64_t>& samples, int p) noexcept {
  if (samples.empty()) return 0;
  const std::size_t n = samples.size();
  const auto percent = static_cast<std::size_t>(std::clamp(p, 0, 100));
  const std::size_t rank = std::min(n - 1, percent * n / 100);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return samples[rank];
}

int64_t latency_max(const std::vector<int64_t>& samples) noexcept {
  return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

}  // namespace quovix::venues
