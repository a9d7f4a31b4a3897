// The Binance Spot venue's status publication beside its floor, in one run:
// - publish_status then read_status (the venue thread's publication with its latency
//   summaries and rate status, then one reader's copy);
// - read_status alone, of a block published beforehand;
// - the latency summaries alone (LatencyStats::snapshot), the bulk of a publication;
// - a plain copy of a VenueStatus (the floor).
// allocs/iter counts operator new calls: publication and reading must show 0.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "alloc_counter.hpp"
#include "quovix/config/config.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/status/latency_stats.hpp"

namespace {

namespace qv = quovix::venues;
namespace qb = quovix::venues::binance;

std::unique_ptr<qb::BinanceVenue> status_venue() {
  quovix::VenueConfig t;
  t.name = "bn";
  t.kind = "binance_spot";
  t.ws_url = "wss://stream.testnet.binance.vision/ws";
  t.ws_api_url = "wss://ws-api.testnet.binance.vision/ws-api/v3";
  t.rest_url = "https://testnet.binance.vision";
  t.api_key = "key";
  t.api_secret = "secret";
  std::unique_ptr<qv::Venue> v = qb::make_binance_spot_venue(quovix::VenueId{0}, t, {});
  auto venue = std::unique_ptr<qb::BinanceVenue>(static_cast<qb::BinanceVenue*>(v.release()));
  venue->attach(nullptr, nullptr, nullptr, nullptr, nullptr);
  venue->on_md_state(7);
  return venue;
}

void BM_PublishAndRead(benchmark::State& state) {
  auto venue = status_venue();
  venue->publish_status();
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    venue->publish_status();
    qv::VenueStatus s = venue->read_status();
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PublishAndRead);

void BM_ReadStatus(benchmark::State& state) {
  auto venue = status_venue();
  venue->publish_status();
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    qv::VenueStatus s = venue->read_status();
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadStatus);

// The part of publication that summarises the latency histograms, alone.
void BM_LatencySummariesAlone(benchmark::State& state) {
  auto stats = std::make_unique<qv::LatencyStats>();
  qv::VenueStatus out{};
  const quovix::TscMapping mapping{};
  int64_t now = 1'000'000'000;
  for (auto _ : state) {
    stats->snapshot(mapping, now, out);
    benchmark::DoNotOptimize(out);
    now += 1000;
  }
}
BENCHMARK(BM_LatencySummariesAlone);

// The floor: one block copied, nothing else.
void BM_PlainStatusCopy(benchmark::State& state) {
  qv::VenueStatus from{};
  from.md_state = 2;
  qv::VenueStatus to{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(from);
    std::memcpy(&to, &from, sizeof to);
    benchmark::DoNotOptimize(to);
  }
}
BENCHMARK(BM_PlainStatusCopy);

}  // namespace
