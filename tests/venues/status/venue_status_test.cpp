/*
 * Checks the latency figures behind a venue's status and the block that publishes them to readers.
 * Samples are recorded in ticks per channel; a snapshot moves the windows on to the time it is
 * given, converts to nanoseconds and fills the summaries for the total, the last minute and the
 * last hour. Time and clock rate are passed in, so hours go by without waiting, and a summary is
 * current only after a snapshot.
 */
#include "quovix/venues/status/venue_status.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quovix/venues/status/latency_stats.hpp"
#include "support/test_units.hpp"

namespace quovix::venues {
namespace {

using ::quovix::test::kSec;
constexpr int64_t kStart = 1000 * kSec;
// Rates are fixed point with 32 fraction bits, so this is exactly 1.0 and ticks read as
// nanoseconds.
constexpr uint64_t kOneNsPerTick = uint64_t{1} << 32;

TscMapping clock_at(uint64_t q32) {
  TscMapping m;
  m.ns_per_tick_q32 = q32;
  m.valid = true;
  return m;
}

// Below 32 each value has its own bucket. From there buckets are wider: 32 and 33 share bucket 32,
// whose upper edge 33 is inclusive, and 34 opens the next. Bucket 639 is the last and takes
// whatever lies beyond, so no value indexes past the end.
TEST(LatencyBucketsTest, SmallValuesOwnBucketsAndTheTopOneCatchesAll) {
  for (uint64_t v = 0; v < 32; ++v) EXPECT_EQ(LatencyHistogram::bucket_of(v), v) << v;
  EXPECT_EQ(LatencyHistogram::bucket_of(32), 32u);
  EXPECT_EQ(LatencyHistogram::bucket_of(33), 32u);
  EXPECT_EQ(LatencyHistogram::bucket_of(34), 33u);
  for (const uint64_t v : {uint64_t{1} << 43, (uint64_t{1} << 43) + 1, uint64_t{1} << 60,
                           ~uint64_t{0}}) {
    EXPECT_EQ(LatencyHistogram::bucket_of(v), 639u) << v;
  }
  EXPECT_EQ(LatencyHistogram::lower_bound(32), 32u);
  EXPECT_EQ(LatencyHistogram::upper_edge(32), 33u);
}

struct Stats {
  std::unique_ptr<LatencyStats> s = std::make_unique<LatencyStats>();
  VenueStatus status{};

  void snap(int64_t now, uint64_t q32 = kOneNsPerTick) { s->snapshot(clock_at(q32), now, status); }
};

void expect_zero(const LatencySummary& x) {
  EXPECT_EQ(x.count, 0u);
  EXPECT_EQ(x.p50, 0u);
  EXPECT_EQ(x.p99, 0u);
  EXPECT_EQ(x.p999, 0u);
  EXPECT_EQ(x.max, 0u);
}

// The second snapshot, an hour on, moves the windows through many empty steps, which must not make
// up a figure.
TEST(LatencyStatsTest, NothingSentGivesNineZeroSummaries) {
  Stats st;
  st.snap(kStart);
  st.snap(kStart + 3600 * kSec);
  for (const LatencySummary* x :
       {&st.status.t2t_all, &st.status.build_all, &st.status.send_all, &st.status.t2t_1m,
        &st.status.build_1m, &st.status.send_1m, &st.status.t2t_1h, &st.status.build_1h,
        &st.status.send_1h}) {
    expect_zero(*x);
  }
}

// 100 samples of 1..100 ticks: p50 from the bucket where the running total first exceeds
// 50 (the one holding 50 and 51), p99 and p999 from the bucket holding the 100th sample,
// capped at the maximum.
TEST(LatencyStatsTest, HundredSamplePercentiles) {
  // Both rows record the same ticks; only the clock differs. The p50 bucket's upper edge is 51
  // ticks, and 51 * 2.5 = 127.5 gives 127.
  const struct {
    uint64_t q32;
    uint64_t p50, p99, max;
  } cases[] = {
      {kOneNsPerTick, 51, 100, 100},
      {kOneNsPerTick * 5 / 2, 127, 250, 250},  // 2.5 ns per tick, rounded down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q32);
    Stats st;
    for (uint64_t v = 1; v <= 100; ++v) st.s->record(LatencyChannel::DecisionToWire, v);
    st.snap(kStart, c.q32);
    const LatencySummary& x = st.status.t2t_all;
    EXPECT_EQ(x.count, 100u);
    EXPECT_EQ(x.p50, c.p50);
    EXPECT_EQ(x.p99, c.max);
    EXPECT_EQ(x.p999, c.max);
    EXPECT_EQ(x.max, c.max);
    EXPECT_EQ(st.status.t2t_1m.count, 100u);
    EXPECT_EQ(st.status.t2t_1h.count, 100u);
    expect_zero(st.status.build_all);
    expect_zero(st.status.send_1h);
  }
}

// Counts and values differ per channel, so a mix-up shows in either figure.
TEST(LatencyStatsTest, ChannelsLandInTheirOwnSummaries) {
  Stats st;
  st.s->record(LatencyChannel::Build, 5);
  st.s->record(LatencyChannel::Send, 6);
  st.s->record(LatencyChannel::Send, 6);
  st.s->record(LatencyChannel::DecisionToWire, 7);
  st.s->record(LatencyChannel::DecisionToWire, 7);
  st.s->record(LatencyChannel::DecisionToWire, 7);
  st.snap(kStart);
  EXPECT_EQ(st.status.build_all.count, 1u);
  EXPECT_EQ(st.status.build_all.max, 5u);
  EXPECT_EQ(st.status.send_1m.count, 2u);
  EXPECT_EQ(st.status.send_1m.max, 6u);
  EXPECT_EQ(st.status.t2t_1h.count, 3u);
  EXPECT_EQ(st.status.t2t_1h.max, 7u);
}

// A step closes every 10 s: the last minute sees the open step and six closed ones, the
// last hour the open period and six closed periods.
TEST(LatencyStatsTest, SamplesAgeOutOfTheMinuteThenTheHour) {
  Stats st;
  st.snap(kStart);
  for (int i = 0; i < 10; ++i) st.s->record(LatencyChannel::DecisionToWire, 40);
  // The samples' step closes at 10 s and is the oldest of six closed ones at 60 s; the close at 70
  // s pushes it out. Periods of 600 s work alike: closed at 600 s, still held at 3605 s, out at
  // 4200 s.
  const struct {
    int64_t at;
    uint64_t minute, hour;
  } steps[] = {
      {10 * kSec, 10, 10},   {60 * kSec, 10, 10},          {70 * kSec, 0, 10},
      {600 * kSec, 0, 10},   {660 * kSec, 0, 10},          {3600 * kSec + 5 * kSec, 0, 10},
      {4200 * kSec, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at / kSec);
    st.snap(kStart + s.at);
    EXPECT_EQ(st.status.t2t_1m.count, s.minute);
    EXPECT_EQ(st.status.t2t_1h.count, s.hour);
    EXPECT_EQ(st.status.t2t_all.count, 10u);
  }
}

// A 2 h gap runs 420 steps: every ring and the period are empty, the total keeps all.
TEST(LatencyStatsTest, TwoHourGapFlushesEveryRing) {
  Stats st;
  st.snap(kStart);
  // Each sample is closed into its own step; the one recorded after the loop is still in the open
  // step when the gap begins.
  for (int step = 0; step < 100; ++step) {
    st.s->record(LatencyChannel::Build, 9);
    st.snap(kStart + (step + 1) * 10 * kSec);
  }
  st.s->record(LatencyChannel::Build, 9);
  ASSERT_GT(st.status.build_1h.count, 0u);
  st.snap(kStart + 1000 * kSec + 2 * 3600 * kSec);
  const LatencyStats::Channel& c = st.s->channels[0];
  EXPECT_EQ(c.current.count, 0u);
  EXPECT_EQ(c.period.count, 0u);
  for (const LatencyHistogram& h : c.steps) EXPECT_EQ(h.count, 0u);
  for (const LatencyHistogram& h : c.periods) EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(c.total.count, 101u);
  EXPECT_EQ(st.status.build_all.count, 101u);
  expect_zero(st.status.build_1m);
  expect_zero(st.status.build_1h);
  // The boundary moves the gap's full 720 steps of 10 s, though fewer were run, so later steps
  // keep to the 10 s grid.
  EXPECT_EQ(c.last_boundary, kStart + 1000 * kSec + 720 * 10 * kSec);
}

// A write that carried orders is one batch: a corked batch however many it held (past the
// 64 kept stamps too), an order written alone; a batch closed empty is none.
TEST(LatencyStatsTest, BatchesCountTheWritesThatCarriedOrders) {
  struct Case {
    const char* name;
    std::vector<uint32_t> writes;  // orders a write carried; 0 a batch closed empty, ~0 alone
    uint64_t batches;
    uint64_t sends;
  };
  constexpr uint32_t kAlone = ~uint32_t{0};
  // In the mixed row the writes of 4, alone, 64 and 1 make four batches and 4 + 1 + 64 + 1 = 70
  // sends. The lone order counts by itself only because booking the empty batch before it ended
  // batch mode.
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"one batch of four", {4}, 1, 4},
      {"an empty batch", {0}, 0, 0},
      {"three alone", {kAlone, kAlone, kAlone}, 3, 3},
      {"past the kept stamps", {100}, 1, 100},
      {"mixed", {4, 0, kAlone, 64, 1}, 4, 70},
  };
  for (const Case& c : cases) {
    Stats st;
    st.snap(kStart);
    for (const uint32_t w : c.writes) {
      if (w == kAlone) {
        st.s->note(0, 1, 2, 5);
        continue;
      }
      st.s->in_batch = true;
      for (uint32_t i = 0; i < w; ++i) st.s->note(0, 1, 2, 3);
      st.s->book_batch(9);
    }
    st.snap(kStart + kSec);
    EXPECT_EQ(st.status.order_batches, c.batches) << c.name;
    EXPECT_EQ(st.status.send_all.count, c.sends) << c.name;
  }
}

TEST(VenueStatusBlockTest, PublishedCopyIsReadBack) {
  VenueStatusBlock block;
  VenueStatus s{};
  s.md_state = 2;
  s.books_synced = 3;
  s.orders = 11;
  s.feed[0] = 1;
  s.feed[239] = 9;
  s.send_1h.p999 = 77;
  s.order_batches = 5;
  block.publish(s);
  const VenueStatus r = block.read();
  // Compared as bytes, so a field missed by the copy would show. One publish moves the sequence by
  // two, odd while writing and even after.
  EXPECT_EQ(std::memcmp(&r, &s, sizeof s), 0);
  EXPECT_EQ(block.sequence().load(), 2u);
}

// A word held odd: the reader gives up after its attempts with zeros, never waits.
TEST(VenueStatusBlockTest, WordHeldOddGivesZerosAfter100Tries) {
  VenueStatusBlock block;
  VenueStatus s{};
  s.orders = 5;
  block.publish(s);
  // Imitates a writer stopped halfway. A failed read clears its output, so the caller gets 0
  // orders and not the 5 published before; once the word is even again, that 5 is readable.
  seqlock_begin(block.sequence());
  VenueStatus r;
  EXPECT_FALSE(block.try_read(r));
  EXPECT_EQ(r.orders, 0);
  EXPECT_EQ(block.read().orders, 0);
  seqlock_end(block.sequence());
  EXPECT_TRUE(block.try_read(r));
  EXPECT_EQ(r.orders, 5);
}

// The empty form is not all zeros: reserved is the largest int64_t and allowed is -1 in each
// window, so a zeroed RateStatus cannot replace it.
TEST(RateStatusTest, EmptyForm) {
  const RateStatus s = empty_rate_status();
  EXPECT_EQ(s.reserved, 9223372036854775807);
  for (const RateWindowStatus* w : {&s.orders_10s, &s.orders_1m, &s.orders_1d, &s.weight}) {
    EXPECT_EQ(w->interval_ms, 0);
    EXPECT_EQ(w->used, 0);
    EXPECT_EQ(w->limit, 0);
    EXPECT_EQ(w->allowed, -1);
  }
  EXPECT_EQ(s.paused, 0);
  EXPECT_EQ(s.published, 0);
  EXPECT_EQ(s.orders_sent, 0u);
}

}  // namespace
}  // namespace quovix::venues
