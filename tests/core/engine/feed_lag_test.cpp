// The feed-lag monitor and the latency histograms, on their own.
#include <gtest/gtest.h>

#include <cstdint>

#include "quovix/core/feed_lag.hpp"
#include "quovix/core/latency_histogram.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kMs;
using ::quovix::test::kT0;

TEST(FeedLagMonitor, LateMessageStartsAnEpisodeAndLaterOnesOnlyExtendTheHold) {
  FeedLagMonitor m;
  const int64_t limit = 50 * kMs;
  int64_t t = kT0;
  for (int i = 0; i < 20; ++i, t += 10 * kMs) EXPECT_FALSE(m.sample(t, 2 * kMs, limit));
  EXPECT_EQ(m.baseline(), 2 * kMs);

  EXPECT_TRUE(m.sample(t, 60 * kMs, limit)) << "58 ms over the baseline";
  EXPECT_EQ(m.episodes, 1u);
  EXPECT_EQ(m.hold_until, t + 100 * kMs);
  EXPECT_TRUE(m.holding(t + 99 * kMs));

  const int64_t t2 = t + 30 * kMs;
  EXPECT_FALSE(m.sample(t2, 60 * kMs, limit)) << "inside the hold: extended, no new episode";
  EXPECT_EQ(m.episodes, 1u);
  EXPECT_EQ(m.hold_until, t2 + 100 * kMs);
  EXPECT_FALSE(m.holding(t2 + 100 * kMs));

  const int64_t t3 = t2 + 150 * kMs;
  EXPECT_TRUE(m.sample(t3, 60 * kMs, limit)) << "after the hold ended";
  EXPECT_EQ(m.episodes, 2u);
  EXPECT_EQ(m.messages, 23u);
}

TEST(FeedLagMonitor, ExactlyTheLimitOverIsNotLateAndALimitOfZeroIsOff) {
  FeedLagMonitor m;
  EXPECT_FALSE(m.sample(kT0, 1 * kMs, 10 * kMs));
  EXPECT_FALSE(m.sample(kT0 + kMs, 11 * kMs, 10 * kMs));
  EXPECT_TRUE(m.sample(kT0 + 2 * kMs, 11 * kMs + 1, 10 * kMs));
  FeedLagMonitor off;
  EXPECT_FALSE(off.sample(kT0, 0, 0));
  EXPECT_FALSE(off.sample(kT0 + 1, 1'000 * kMs, 0));
  EXPECT_EQ(off.messages, 2u);
  EXPECT_EQ(off.episodes, 0u);
}

TEST(FeedLagMonitor, BaselineKeepsTheLastSevenSecondsAndForgetsAfterALongGap) {
  FeedLagMonitor m;
  const int64_t limit = 50 * kMs;
  m.sample(kT0, 5 * kMs, limit);  // second 0 holds the minimum 5 ms
  for (int s = 1; s <= 7; ++s) m.sample(kT0 + s * 1'000 * kMs, 40 * kMs, limit);
  EXPECT_EQ(m.window_min, 5 * kMs) << "second 0 is still among the last seven";
  // 56 ms is late against 5 ms but not against a window of 40 ms.
  m.sample(kT0 + 8'000 * kMs + 1, 40 * kMs, limit);
  EXPECT_EQ(m.window_min, 40 * kMs) << "second 0 fell out of the window";
  EXPECT_FALSE(m.sample(kT0 + 8'000 * kMs + 2, 85 * kMs, limit));

  // More than 8 s without samples: the old minima are gone and a sample is its own
  // baseline.
  const int64_t later = kT0 + 17'100 * kMs;
  EXPECT_FALSE(m.sample(later, 900 * kMs, limit));
  EXPECT_EQ(m.window_min, kFeedLagNone);
  EXPECT_EQ(m.baseline(), 900 * kMs);
}

TEST(FeedLagMonitor, HostileVenueTimesDoNotOverflow) {
  EXPECT_EQ(feed_lag_of(INT64_MAX, INT64_MIN), INT64_MAX);
  EXPECT_EQ(feed_lag_of(INT64_MIN, INT64_MAX), INT64_MIN);
  EXPECT_EQ(feed_lag_of(kT0 + 7, kT0), 7);
  FeedLagMonitor m;
  EXPECT_FALSE(m.sample(kT0, INT64_MIN, 50 * kMs));
  EXPECT_TRUE(m.sample(kT0 + 1, INT64_MAX, 50 * kMs));
}

TEST(LatencyHistogram, BucketsAreExactBelowSixteenThenSixteenPerPowerOfTwo) {
  struct Case {
    uint64_t v;
    uint32_t bucket;
  };
  const Case cases[] = {
      {0, 0},   {7, 7},   {15, 15}, {16, 16},      {17, 17},  {31, 31},
      {32, 32}, {33, 32}, {34, 33}, {63, 47},      {64, 48},  {1000, 16 * 6 + 15},
      {uint64_t{1} << 42, 624}, {uint64_t{1} << 43, 639}, {uint64_t{1} << 50, 639}, {~uint64_t{0}, 639},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(LatencyHistogram::bucket_of(c.v), c.bucket);
  }
  for (uint32_t b = 0; b < 639; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(LatencyHistogram::bucket_of(LatencyHistogram::lower_bound(b)), b);
    EXPECT_EQ(LatencyHistogram::bucket_of(LatencyHistogram::upper_edge(b)), b);
  }
}

TEST(LatencyHistogram, PercentilesWalkTheBucketsAndCapAtTheMaximum) {
  LatencyHistogram h;
  h.reset();
  EXPECT_EQ(h.min, ~uint64_t{0});
  EXPECT_EQ(h.percentile(0.5), 0u);
  EXPECT_EQ(h.mean(), 0u);

  h.record(7);
  for (double q : {0.5, 0.9, 0.99, 0.999}) EXPECT_EQ(h.percentile(q), 7u);

  h.reset();
  h.record(1000);  // bucket 111 spans 992..1023
  h.record(1001);
  EXPECT_EQ(h.percentile(0.5), 1001u) << "upper edge 1023 capped at the maximum";
  EXPECT_EQ(h.count, 2u);
  EXPECT_EQ(h.sum, 2001u);
  EXPECT_EQ(h.min, 1000u);
  EXPECT_EQ(h.mean(), 1000u);

  h.reset();
  for (int i = 0; i < 99; ++i) h.record(100);  // bucket 16*3+9 = 57 spans 100..103
  h.record(uint64_t{1} << 50);
  EXPECT_EQ(h.percentile(0.5), 103u);
  EXPECT_EQ(h.percentile(0.9), 103u);
  // Target 99: the 99 samples of bucket 57 do not exceed it, the overflow bucket does and
  // reports the maximum.
  EXPECT_EQ(h.percentile(0.99), uint64_t{1} << 50);
  EXPECT_EQ(h.percentile(0.999), uint64_t{1} << 50);
}

}  // namespace
}  // namespace quovix
