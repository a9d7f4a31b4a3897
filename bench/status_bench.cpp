// Building and publishing the status block on an engine with a realistic table: 64
// instruments with books and two-sided quotes working, asset balances and perpetual
// entries. Beside it, in the same binary: the floor (one memcpy of the 98,352-byte block
// into the published area), the usual alternative (that copy under a std::mutex), and the
// sequence-locked publish alone. Allocations per call are counted: the build must make none.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "alloc_counter.hpp"
#include "engine_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/engine.hpp"

namespace {

using namespace quovix;

constexpr int64_t U = kFixedScale;
constexpr uint32_t kInstruments = 64;

using bench::NoStrategy;
using bench::StepClock;
using bench::take_all;

using BenchEngine = Engine<NoStrategy, StepClock, LiveTransport>;

InstrumentTable bench_table() {
  InstrumentTable t{};
  t.count = kInstruments;
  for (uint32_t i = 0; i < kInstruments; ++i) {
    Instrument& ins = t.instruments[i];
    ins.id = i;
    ins.venue = static_cast<uint8_t>(i % 4);
    ins.flags = kInstrumentEnabled;
    ins.asset_class = i % 2 == 0 ? AssetClass::Perpetual : AssetClass::Spot;
    ins.tick = U / 100;
    ins.lot = U / 100;
  }
  return t;
}

// Eight levels a side on every book, two quote levels a side working and acknowledged, 16
// asset balances, mark prices on the perpetuals, samples in every latency histogram.
std::unique_ptr<BenchEngine> live_engine(const InstrumentTable& table, NoStrategy& strategy) {
  EngineSettings s;
  s.publish_interval_ns = INT64_MAX / 4;
  s.risk.orders_per_sec = 100;
  s.risk.burst = 1000;
  s.risk.stale_md_ns = 3'600'000'000'000;
  auto e = std::make_unique<BenchEngine>(s, table, strategy);
  e->transport().set_batch_hook(&take_all, nullptr);
  alignas(64) uint8_t buf[384];
  for (uint32_t i = 0; i < kInstruments; ++i) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.flags = kBookFlagSnapshot;
    head.header.venue = table.instruments[i].venue;
    head.header.instrument = i;
    BookLevel bids[8], asks[8];
    for (int64_t k = 0; k < 8; ++k) {
      bids[k] = BookLevel{(9'990 - k) * U / 100, U};
      asks[k] = BookLevel{(10'010 + k) * U / 100, U};
    }
    std::memset(buf, 0, sizeof buf);
    write_book_event(buf, head, bids, 8, asks, 8);
    e->step(buf);

    WantedQuotes w{};
    w.reset();
    w.bid_count = 2;
    w.ask_count = 2;
    w.bids[0] = {9'995 * U / 100, U};
    w.bids[1] = {9'994 * U / 100, 2 * U};
    w.asks[0] = {10'005 * U / 100, U};
    w.asks[1] = {10'006 * U / 100, 2 * U};
    (void)e->submit_wanted_quotes(i, w);
  }
  for (const uint32_t slot : e->orders().live_list()) {
    const OrderSlot& o = e->order_slot(slot);
    std::memset(buf, 0, 128);
    const uint32_t length = 128;
    std::memcpy(buf, &length, 4);
    buf[4] = static_cast<uint8_t>(EventType::OrderAck);
    buf[5] = kEventVersion;
    buf[6] = o.venue;
    std::memcpy(buf + 8, &o.instrument, 4);
    std::memcpy(buf + 64, &o.client_id, 8);
    buf[72] = 'V';
    buf[112] = 1;
    e->step(buf);
  }
  AssetTable& assets = e->assets();
  for (uint32_t k = 0; k < 16; ++k) {
    const std::string code = "AST" + std::to_string(k);
    AssetEntry& a = assets.assets[assets.find_or_add(static_cast<uint8_t>(k % 4), code.c_str(),
                                                     static_cast<uint8_t>(code.size()))];
    a.free = 1'000 * U;
    a.total = 1'000 * U;
    a.equity = 1'000 * U;
    a.reported_extra = k % 2 == 0 ? -1 : 500 * U;
    a.balance_known = 1;
  }
  for (uint32_t i = 0; i < kInstruments; i += 2) {
    std::memset(buf, 0, 128);
    const uint32_t length = 128;
    std::memcpy(buf, &length, 4);
    buf[4] = static_cast<uint8_t>(EventType::MarkPrice);
    buf[5] = kEventVersion;
    std::memcpy(buf + 8, &i, 4);
    const int64_t mark = 100 * U;
    const double rate = 0.0001;
    std::memcpy(buf + 64, &mark, 8);
    std::memcpy(buf + 72, &mark, 8);
    std::memcpy(buf + 80, &rate, 8);
    buf[112] = 1 | 2 | 4;
    e->step(buf);
  }
  for (uint32_t h = 0; h < kLatencyHistograms; ++h) {
    auto& hist = const_cast<LatencyHistogram&>(e->latency(static_cast<Latency>(h)));
    for (uint64_t v = 0; v < 10'000; ++v) hist.record(200 + (v * 7919) % 50'000);
  }
  e->publish_periodic(e->clock().now());
  return e;
}

void report(benchmark::State& state, uint64_t allocs_before) {
  const double allocs = static_cast<double>(quovix::bench::allocations() - allocs_before);
  state.counters["allocs_per_call"] =
      benchmark::Counter(allocs / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sizeof(EngineStatus)));
}

// build_status: the block rebuilt from the engine's state, then published under the
// sequence word.
void BM_BuildStatus(benchmark::State& state) {
  const InstrumentTable table = bench_table();
  NoStrategy strategy;
  auto e = live_engine(table, strategy);
  LatencySummary summary;
  e->read_latency_summary(summary);
  EngineStatus check;
  e->read_status(check);
  state.counters["instruments"] = check.instrument_count;
  state.counters["working_orders"] = static_cast<double>(e->orders().live_count());
  state.counters["balances"] = check.balance_count;
  state.counters["perps"] = check.perp_count;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    e->build_status(summary);
    benchmark::ClobberMemory();
  }
  report(state, before);
}

// The whole periodic step: the seven histograms summarized, published, the block built.
void BM_PublishPeriodic(benchmark::State& state) {
  const InstrumentTable table = bench_table();
  NoStrategy strategy;
  auto e = live_engine(table, strategy);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    e->publish_periodic(e->clock().now());
    benchmark::ClobberMemory();
  }
  report(state, before);
}

// The sequence-locked publish of a block already built (word-by-word copy between the
// two sequence stores).
struct SeqlockPublishStep {
  std::unique_ptr<Seqlocked<EngineStatus>> area = std::make_unique<Seqlocked<EngineStatus>>();
  std::unique_ptr<EngineStatus> block = std::make_unique<EngineStatus>();

  SeqlockPublishStep() { preset_status_defaults(*block); }
  bool operator()() {
    area->publish(*block);
    benchmark::ClobberMemory();
    return true;
  }
};

// Floor: one memcpy of the block into the published area.
struct MemcpyStep {
  std::unique_ptr<EngineStatus> area = std::make_unique<EngineStatus>();
  std::unique_ptr<EngineStatus> block = std::make_unique<EngineStatus>();

  MemcpyStep() { preset_status_defaults(*block); }
  bool operator()() {
    std::memcpy(area.get(), block.get(), sizeof(EngineStatus));
    benchmark::ClobberMemory();
    return true;
  }
};

void BM_SeqlockPublishOnly(benchmark::State& state) {
  SeqlockPublishStep step;
  const uint64_t before = quovix::bench::allocations();
  quovix::bench::run_alone(state, step);
  report(state, before);
}

void BM_Floor_Memcpy(benchmark::State& state) {
  MemcpyStep step;
  const uint64_t before = quovix::bench::allocations();
  quovix::bench::run_alone(state, step);
  report(state, before);
}

// The publish against the floor, one block a call on each side.
void BM_PairedSeqlockPublish(benchmark::State& state) {
  SeqlockPublishStep ours;
  MemcpyStep base;
  quovix::bench::run_paired(state, ours, base);
}

// The usual alternative: the same copy under a std::mutex the readers would also take.
void BM_Baseline_MutexCopy(benchmark::State& state) {
  auto area = std::make_unique<EngineStatus>();
  auto block = std::make_unique<EngineStatus>();
  preset_status_defaults(*block);
  std::mutex m;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(m);
    std::memcpy(area.get(), block.get(), sizeof(EngineStatus));
    benchmark::ClobberMemory();
  }
  report(state, before);
}

BENCHMARK(BM_BuildStatus);
BENCHMARK(BM_PublishPeriodic);
BENCHMARK(BM_SeqlockPublishOnly);
BENCHMARK(BM_Floor_Memcpy);
BENCHMARK(BM_Baseline_MutexCopy);
BENCHMARK(BM_PairedSeqlockPublish);

}  // namespace
