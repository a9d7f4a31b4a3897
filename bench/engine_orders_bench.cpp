// send_new through the engine with every risk check switched on, beside its floor: the
// same order admitted by the order table alone and written into the outbound batch. Each
// iteration closes the order again so the table never fills. Allocations are counted: the
// send path must make none.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "alloc_counter.hpp"
#include "quovix/core/engine.hpp"

namespace {

using namespace quovix;

constexpr int64_t U = kFixedScale;

struct NoStrategy {
  template <class E>
  void run_quoting_cycle(E&) noexcept {}
  template <class E>
  void on_timer(E&, uint64_t) noexcept {}
  uint32_t timer_count() const noexcept { return 0; }
  int64_t timer_period_ns(uint32_t) const noexcept { return 0; }
  bool timer_enabled(uint32_t) const noexcept { return false; }
};

struct StepClock {
  int64_t t = 1'700'000'000'000'000'000;
  int64_t now() const noexcept { return t; }
  CalibrationOutcome poll_calibration() noexcept { return CalibrationOutcome::none; }
  int64_t step_threshold_ns() const noexcept { return 0; }
  int64_t last_offset_ns() const noexcept { return 0; }
};

using BenchEngine = Engine<NoStrategy, StepClock, LiveTransport>;

uint32_t take_all(void*, const venues::OrderCommand* const*, uint32_t n) { return n; }

InstrumentTable bench_table() {
  InstrumentTable t{};
  t.count = 1;
  Instrument& ins = t.instruments[0];
  ins.id = 0;
  ins.venue = 0;
  ins.flags = kInstrumentEnabled;
  ins.tick = U / 100;
  ins.lot = U / 100;
  ins.min_qty = U / 100;
  return t;
}

EngineSettings all_checks() {
  EngineSettings s;
  s.publish_interval_ns = INT64_MAX / 4;
  RiskLimits& r = s.risk;
  r.max_order_qty = 100 * U;
  r.max_order_notional = 1'000'000 * U;
  r.max_position = 1'000 * U;
  r.max_open_orders = 4000;
  r.price_collar_bps = 500;
  r.fat_finger_bps = 500;
  r.stale_md_ns = 3'600'000'000'000;
  r.max_gross_notional = 100'000'000 * U;
  r.max_net_notional = 100'000'000 * U;
  r.orders_per_sec = 2'000'000'000;
  r.burst = 2'000'000'000;
  r.max_feed_lag_ms = 1000;
  return s;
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
  auto e = std::make_unique<BenchEngine>(all_checks(), table, strategy);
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
