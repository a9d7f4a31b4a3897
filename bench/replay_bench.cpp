// The replay's page step and the reconcile driver's publication, each beside its floor.
//
// ApplyPage: one page of N account trades delivered out of time order to a running replay
// (sort, boundary, seen, one row hook call per row), against std::stable_sort by time of
// the same rows alone. Refilling the page is outside the timing.
//
// Publish: the end of an open-order round of N rows (one reservation of the whole block,
// begin, rows, end, the shadow check), against one memcpy of a block of the same size.
// The ring is drained and the rows of the next round added outside the timing.
//
// Round: a whole ordinary round without pauses, for the cost of building the rows.
//
// allocs_per_page / allocs_per_round: heap allocations per iteration after a warm-up
// (target 0).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/my_trade_row.hpp"
#include "quovix/venues/venue.hpp"

namespace {

using quovix::venues::ReplayQuery;
using quovix::venues::ReplayRow;
using quovix::venues::ReplaySchedulerBase;
using quovix::venues::binance::MyTradePage;
using quovix::venues::binance::MyTradePageRow;
using quovix::venues::binance::MyTradeReplay;
using quovix::venues::binance::MyTradeRow;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kSince = kNow - 3'600'000;

// N trades, a few sharing a millisecond, in a fixed shuffled order.
std::vector<MyTradePageRow> make_trades(int64_t n) {
  std::vector<MyTradePageRow> rows;
  for (int64_t i = 0; i < n; ++i) {
    MyTradePageRow r;
    r.id = 5'000'000'000 + i;
    r.time = kSince + 1 + i / 3;
    r.key = std::to_string(r.id);
    r.row.id = r.id;
    r.row.order_id = 9'000'000 + i;
    r.row.time = r.time;
    rows.push_back(std::move(r));
  }
  std::mt19937 rng(7);
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

void BM_ApplyPage(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<MyTradePageRow> trades = make_trades(n);
  ReplayQuery last;
  uint64_t booked = 0;
  MyTradeReplay sched;
  ReplaySchedulerBase::Hooks h;
  h.ready = [] { return true; };
  h.now = [] { return kNow; };
  h.query = [&](const ReplayQuery& q) {
    last = q;
    return true;
  };
  quovix::venues::ReplayLimits limits;
  limits.interval_ns = 0;
  sched.setup("bench", "execution(s)", h, limits);
  sched.row_hook = [&](uint64_t, const MyTradeRow& r) {
    booked += static_cast<uint64_t>(r.id & 1);
    return true;
  };
  sched.resize_streams(1);
  std::vector<std::string> known;
  for (int i = 0; i < 1000; ++i) {
    known.emplace_back("known-");
    known.back() += std::to_string(i);
  }
  sched.mark_known(kSince, known);
  sched.set_armed(true);

  MyTradePage page;
  page.rows.reserve(trades.size());
  const auto one = [&] {
    sched.rewind(kSince);
    sched.kick();
    page.rows = trades;
  };
  for (int warm = 0; warm < 3; ++warm) {
    one();
    sched.take_page(last, page);
  }
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    one();
    const uint64_t before = quovix::bench::allocations();
    state.ResumeTiming();
    sched.take_page(last, page);
    state.PauseTiming();
    allocs += quovix::bench::allocations() - before;
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(booked);
  state.counters["allocs_per_page"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_StableSortFloor(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<ReplayRow> rows;
  for (const MyTradePageRow& t : make_trades(n)) {
    rows.push_back(ReplayRow{t.time, t.id, t.key, 0});
  }
  std::vector<ReplayRow> work;
  work.reserve(rows.size());
  for (auto _ : state) {
    state.PauseTiming();
    work = rows;
    state.ResumeTiming();
    std::stable_sort(work.begin(), work.end(),
                     [](const ReplayRow& a, const ReplayRow& b) { return a.time < b.time; });
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

struct BenchHooks : quovix::venues::ReconcileHooks {
  uint64_t round = 0;
  bool fetch_snapshot(uint64_t r) override {
    round = r;
    return true;
  }
  bool fetch_balances(uint64_t) override { return false; }
  bool audit_fills() override { return false; }
  void list_shadows(std::vector<quovix::venues::ShadowRef>& out) override {
    for (uint64_t i = 1; i <= 16; ++i) out.push_back({i * 2, i});
  }
  void drop_shadow(uint64_t) override {}
};

void BM_Publish(benchmark::State& state) {
  const int64_t n = state.range(0);
  BenchHooks hooks;
  quovix::venues::OrderMarks marks;
  int64_t now = 1'000'000'000'000;
  marks.note_sent(1, now - 20'000'000'000);
  quovix::venues::ReconcileDriver driver(hooks, marks, [&] { return now; });
  auto ring = std::make_unique<quovix::MsgRing>(std::size_t{1} << 20);
  quovix::RingWriter writer;
  writer.ring = ring.get();
  driver.attach("bench", 0, &writer, nullptr);
  driver.set_enabled(true);
  const auto drain = [&] {
    for (const uint8_t* p = ring->front(); p != nullptr; p = ring->front()) ring->pop();
  };
  const auto fill = [&] {
    driver.request(quovix::venues::kReconcileOrdinary);
    for (int64_t i = 0; i < n; ++i) {
      quovix::venues::ReconcileRecord& r = driver.add_order_row(static_cast<uint32_t>(i & 7));
      r.client_order_id = static_cast<uint64_t>(i) * 2 + 1;
      r.price = 100 + i;
      r.qty = 1;
    }
  };
  for (int warm = 0; warm < 3; ++warm) {
    fill();
    driver.on_snapshot_reply(hooks.round, true);
    drain();
  }
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drain();
    const uint64_t before = quovix::bench::allocations();
    fill();
    state.ResumeTiming();
    driver.on_snapshot_reply(hooks.round, true);
    state.PauseTiming();
    allocs += quovix::bench::allocations() - before;
    state.ResumeTiming();
  }
  if (driver.rounds_failed() != 0) state.SkipWithError("a round failed");
  state.counters["allocs_per_round"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * (n + 2) * 192);
}

// A whole ordinary round of N rows: ask, add the rows (one wall-clock read each), answer,
// and the engine side taking the records off the ring; no pauses.
void BM_Round(benchmark::State& state) {
  const int64_t n = state.range(0);
  BenchHooks hooks;
  quovix::venues::OrderMarks marks;
  const int64_t now = 1'000'000'000'000;
  quovix::venues::ReconcileDriver driver(hooks, marks, [&] { return now; });
  auto ring = std::make_unique<quovix::MsgRing>(std::size_t{1} << 20);
  quovix::RingWriter writer;
  writer.ring = ring.get();
  driver.attach("bench", 0, &writer, nullptr);
  driver.set_enabled(true);
  for (auto _ : state) {
    driver.request(quovix::venues::kReconcileOrdinary);
    for (int64_t i = 0; i < n; ++i) {
      driver.add_order_row(static_cast<uint32_t>(i & 7)).client_order_id =
          static_cast<uint64_t>(i) * 2 + 1;
    }
    driver.on_snapshot_reply(hooks.round, true);
    for (const uint8_t* p = ring->front(); p != nullptr; p = ring->front()) ring->pop();
  }
  if (driver.rounds_failed() != 0) state.SkipWithError("a round failed");
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_MemcpyFloor(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0) + 2) * 192;
  std::vector<uint8_t> src(bytes, 1);
  std::vector<uint8_t> dst(bytes);
  for (auto _ : state) {
    // Paused as the publication is, so both carry the same timer overhead.
    state.PauseTiming();
    benchmark::ClobberMemory();
    state.ResumeTiming();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_ApplyPage)->Arg(10)->Arg(1000);
BENCHMARK(BM_StableSortFloor)->Arg(10)->Arg(1000);
BENCHMARK(BM_Publish)->Arg(16)->Arg(1024);
BENCHMARK(BM_MemcpyFloor)->Arg(16)->Arg(1024);
BENCHMARK(BM_Round)->Arg(16)->Arg(1024);

}  // namespace
