// A venue's latency recording on the order path beside the floor (a bare bucket
// increment on the same histogram layout), and one status snapshot: step rotation and
// the nine summaries of three channels.

#include <benchmark/benchmark.h>

#include <memory>

#include "alloc_counter.hpp"
#include "quovix/venues/status/latency_stats.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues;

// Latencies of a few microseconds in ticks, varied so the branch predictor cannot learn one.
uint64_t sample(uint64_t i) noexcept { return 2000 + ((i * 2654435761u) & 4095); }

void BM_LatencyStatsRecord(benchmark::State& state) {
  auto stats = std::make_unique<LatencyStats>();
  uint64_t i = 0;
  const uint64_t a0 = bench::allocations();
  for (auto _ : state) {
    stats->record(LatencyChannel::DecisionToWire, sample(++i));
  }
  benchmark::DoNotOptimize(stats->channels[2].current.count);
  state.counters["allocs"] =
      static_cast<double>(bench::allocations() - a0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LatencyStatsRecord);

// Floor: the bucket increment alone.
void BM_BareBucketIncrement(benchmark::State& state) {
  auto h = std::make_unique<LatencyHistogram>();
  h->reset();
  uint64_t i = 0;
  for (auto _ : state) {
    ++h->buckets[LatencyHistogram::bucket_of(sample(++i))];
  }
  benchmark::DoNotOptimize(h->buckets[100]);
}
BENCHMARK(BM_BareBucketIncrement);

void BM_LatencyStatsSnapshot(benchmark::State& state) {
  auto stats = std::make_unique<LatencyStats>();
  for (uint64_t i = 0; i < 10'000; ++i) {
    stats->record(static_cast<LatencyChannel>(i % 3), sample(i));
  }
  TscMapping clock;
  clock.ns_per_tick_q32 = uint64_t{1} << 31;
  VenueStatus status{};
  int64_t now = 1'000'000'000'000;
  const uint64_t a0 = bench::allocations();
  for (auto _ : state) {
    now += 1'000'000'000;  // a publication a second: a step closes every tenth
    stats->record(LatencyChannel::Send, sample(static_cast<uint64_t>(now)));
    stats->snapshot(clock, now, status);
    benchmark::DoNotOptimize(status);
  }
  state.counters["allocs"] =
      static_cast<double>(bench::allocations() - a0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LatencyStatsSnapshot);

}  // namespace
