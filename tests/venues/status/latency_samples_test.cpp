// The latency samples' percentile by rank and maximum.

#include "quovix/venues/status/latency_samples.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quovix::venues {
namespace {

// The rank is a zero-based index into the sorted samples, rounded down: p50 of five gives 250 /
// 100 = 2, the third smallest. It is held inside the samples, so p100 and p250 give the largest
// and -5 the smallest.
TEST(LatencySamples, PercentileIsTheElementOfRankPTimesNOverHundred) {
  struct Case {
    std::vector<int64_t> samples;
    int p;
    int64_t want;
  } const cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50, 6},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 90, 10},
      {{5, 1, 4, 2, 3}, 50, 3},
      {{5, 1, 4, 2, 3}, 0, 1},
      {{5, 1, 4, 2, 3}, 100, 5},
      {{5, 1, 4, 2, 3}, 250, 5},
      {{5, 1, 4, 2, 3}, -5, 1},
      {{7}, 90, 7},
      {{}, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples.size() << " p" << c.p);
    std::vector<int64_t> s = c.samples;
    EXPECT_EQ(latency_percentile(s, c.p), c.want);
    EXPECT_EQ(s.size(), c.samples.size());  // reordered, never shortened
  }
}

// Zero stands for no samples only; it is no floor, so all-negative samples give -2.
TEST(LatencySamples, MaxIsTheLargestOrZero) {
  EXPECT_EQ(latency_max({}), 0);
  EXPECT_EQ(latency_max({3, -1, 9, 2}), 9);
  EXPECT_EQ(latency_max({-4, -2}), -2);
}

}  // namespace
}  // namespace quovix::venues
