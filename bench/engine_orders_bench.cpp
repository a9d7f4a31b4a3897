// send_new through the engine with every risk check switched on, beside its floor: the
// same order admitted by the order table alone and written into the outbound batch. Each
// iteration closes the order again so the table never fills. And handle_fill with the
// table of seen executions full, beside a std::unordered_set of execution ids booking
// the same fills. Allocations are counted: the engine's paths must make none.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "alloc_counter.hpp"
#include "engine_bench_support.hpp"
#include "quovix/core/engine.hpp"

namespace {

using namespace quovix;

constexpr int64_t U = kFixedScale;

using bench::NoStrategy;
using bench::StepClock;
using bench::take_all;

using BenchEngine = Engine<NoStrategy, StepClock, LiveTransport>;

InstrumentTable bench_table() {
  InstrumentTable t{};
  bench::one_instrument(t);
  return t;
}

// A usable book and a trade, so the collar, fat-finger and stale-data checks have prices.
void feed_prices(BenchEngine& e) {
  alignas(64) uint8_t buf[192] = {};
  BookEvent head{};
  head.header.type = EventType::BookSnapshot;
  head.header.flags = kBookFlagSnapshot;
  const BookLevel bid{99 * U, 10 * U}, ask{101 * U, 10 * U};
  write_book_event(buf, head, &bid, 1, &ask, 1);
  e.step(buf);
  TradeEvent t{};
  t.head.header.length = sizeof t;
  t.head.header.type = EventType::Trade;
  t.price = 100 * U;
  t.qty = U;
  e.step(reinterpret_cast<const uint8_t*>(&t));
}

void close_slot(OrderTable& table, uint32_t slot) {
  OrderView v = empty_order_view();
  table.close_order(v, slot, OrderState::Canceled, 0);
}

void BM_SendNew_EveryRiskCheck(benchmark::State& state) {
  const InstrumentTable table = bench_table();
  NoStrategy strategy;
  auto e = std::make_unique<BenchEngine>(bench::all_checks(), table, strategy);
  e->transport().set_batch_hook(&take_all, nullptr);
  feed_prices(*e);
  OrderRequest r;
  r.instrument = 0;
  r.price = 99 * U;
  r.qty = U;
  const uint64_t before = quovix::bench::allocations();
  uint64_t refused = 0;
  for (auto _ : state) {
    const OrderResult res = e->send_new(r, false);
    benchmark::DoNotOptimize(res);
    if (!res.accepted) {
      ++refused;
      continue;
    }
    e->flush_outbound();
    close_slot(e->orders(), e->find_slot(res.client_id));
  }
  state.counters["allocs"] = static_cast<double>(quovix::bench::allocations() - before);
  state.counters["refused"] = static_cast<double>(refused);
}

void BM_SendNew_TableAndBatchOnly(benchmark::State& state) {
  auto table = std::make_unique<OrderTable>();
  auto batch = std::make_unique<OutboundBatch>();
  OrderRequest r;
  r.instrument = 0;
  r.price = 99 * U;
  r.qty = U;
  int64_t now = 1;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const NewAdmission a = table->admit_new(r, 0, ++now);
    uint8_t* out = batch->append();
    venues::build_new_order(out, table->slot(a.slot), now, 0);
    benchmark::DoNotOptimize(out);
    batch->clear();
    close_slot(*table, a.slot);
  }
  state.counters["allocs"] = static_cast<double>(quovix::bench::allocations() - before);
}

BENCHMARK(BM_SendNew_EveryRiskCheck);
BENCHMARK(BM_SendNew_TableAndBatchOnly);

}  // namespace

namespace {

// A fill event of instrument 0 for client id with execution id "X<n>".
void make_fill(FillEvent& f, uint64_t client_id, uint64_t n) {
  std::memset(&f, 0, sizeof f);
  f.header.length = sizeof f;
  f.header.type = EventType::Fill;
  f.header.version = 1;
  f.client_order_id = client_id;
  const int len = std::snprintf(f.execution_id, sizeof f.execution_id, "X%llu",
                                static_cast<unsigned long long>(n));
  f.execution_id_len = static_cast<uint8_t>(len);
  f.price = 99 * U;
  f.qty = U / 100;
  f.fee = 1;
}

// handle_fill once the table of seen executions is full: every new execution also evicts
// the oldest key.
void BM_HandleFill_SeenTableFull(benchmark::State& state) {
  const InstrumentTable table = bench_table();
  NoStrategy strategy;
  EngineSettings s;
  s.publish_interval_ns = INT64_MAX / 4;
  auto e = std::make_unique<BenchEngine>(s, table, strategy);
  e->transport().set_batch_hook(&take_all, nullptr);
  OrderRequest r;
  r.instrument = 0;
  r.price = 99 * U;
  r.qty = 10'000'000 * U;  // never filled up by the run
  const OrderResult order = e->send_new(r, false);
  e->flush_outbound();
  alignas(64) FillEvent f;
  uint64_t n = 0;
  for (; n < 2 * kSeenExecutionKeys; ++n) {
    make_fill(f, order.client_id, n);
    e->step(reinterpret_cast<const uint8_t*>(&f));
  }
  const uint64_t before = quovix::bench::allocations();
  // Both loops build their event in the timed region alike (a fresh execution id each).
  for (auto _ : state) {
    make_fill(f, order.client_id, n++);
    e->step(reinterpret_cast<const uint8_t*>(&f));
  }
  state.counters["allocs"] = static_cast<double>(quovix::bench::allocations() - before);
}

// The usual alternative: execution ids in a std::unordered_set<std::string> with a FIFO
// of the last 4,096, and the same position booking.
void BM_HandleFill_UnorderedSetBaseline(benchmark::State& state) {
  const InstrumentTable table = bench_table();
  auto portfolio = std::make_unique<Portfolio>();
  std::unordered_set<std::string> seen;
  std::deque<std::string> order;
  alignas(64) FillEvent f;
  uint64_t n = 0;
  const auto book = [&](const FillEvent& ev) {
    std::string id(ev.execution_id, ev.execution_id_len);
    id.push_back(static_cast<char>(ev.side));
    if (!seen.insert(id).second) return;
    order.push_back(std::move(id));
    if (order.size() > kSeenExecutionKeys) {
      seen.erase(order.front());
      order.pop_front();
    }
    portfolio->apply_fill(0, ev.side, ev.price, ev.qty, ev.fee, table.instruments[0]);
  };
  for (; n < 2 * kSeenExecutionKeys; ++n) {
    make_fill(f, 1, n);
    book(f);
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    make_fill(f, 1, n++);
    book(f);
  }
  state.counters["allocs"] = static_cast<double>(quovix::bench::allocations() - before);
}

BENCHMARK(BM_HandleFill_SeenTableFull);
BENCHMARK(BM_HandleFill_UnorderedSetBaseline);

}  // namespace
