// Tick to order inside the engine: from a book event committed on a venue ring to the
// order commands committed on the order ring, with a native hook quoting 2 x 2 levels and
// every risk check on, the engine stepping in the benchmark's thread (busy, never
// sleeping). Between two book events, untimed, the venue cancels the four orders so that
// the next event places four new ones. Reported: p50, p99 and p99.9 in ns over 100,000
// events as measured around the step (steady_clock) and as the engine's own tick_to_trade
// histogram saw them, beside the floor: the same commit and step of a book event that
// quotes nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "engine_bench_support.hpp"
#include "quovix/core/engine.hpp"
#include "quovix/core/hot_strategy.hpp"

namespace {

using namespace quovix;

constexpr int64_t U = kFixedScale;
constexpr uint32_t kEvents = 100'000;

bool g_quote = true;

extern "C" int32_t quote_two_each(void*, HotContext* ctx, BookView* view) {
  if (!g_quote || view->valid == 0) return 0;
  ctx->quote_action = 1;
  ctx->bid_levels = 2;
  ctx->ask_levels = 2;
  for (int k = 0; k < 2; ++k) {
    const int64_t bid = view->best_bid_fixed - k * U / 100;
    const int64_t ask = view->best_ask_fixed + k * U / 100;
    ctx->slots[32 + k] = static_cast<uint64_t>(bid);
    ctx->slots[40 + k] = static_cast<uint64_t>(U);
    ctx->slots[48 + k] = static_cast<uint64_t>(ask);
    ctx->slots[56 + k] = static_cast<uint64_t>(U);
    ctx->selector[k] = 1;
    ctx->selector[8 + k] = 1;
  }
  return 0;
}

using TickEngine = Engine<HotStrategy, EngineClock, LiveTransport>;

// Every check on, and the engine spinning: the loop never sleeps between events.
EngineSettings spinning_all_checks() {
  EngineSettings s = bench::all_checks();
  s.adaptive_idle = 0;
  return s;
}

struct Percentiles {
  double p50, p99, p999;
};
Percentiles percentiles(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]);
  };
  return {at(0.5), at(0.99), at(0.999)};
}

void run(benchmark::State& state, bool quote) {
  g_quote = quote;
  InstrumentTable table{};
  bench::one_instrument(table);
  HotStrategy hot;
  HotSpec spec;
  spec.hooks[0] = reinterpret_cast<uint64_t>(&quote_two_each);
  if (!hot.load(spec, table)) {
    state.SkipWithError("hot program refused");
    return;
  }
  auto e = std::make_unique<TickEngine>(spinning_all_checks(), table, hot, bench::tsc_engine_clock());
  auto venue = make_msg_ring(1 << 20);
  auto orders = make_msg_ring(1 << 20);
  RingWriter writer;
  writer.ring = orders.get();
  e->transport().set_order_ring(0, &writer);
  (void)e->feed().add(*venue);
  e->warm_up();
  e->start_session();
  {  // a trade for the fat-finger band
    TradeEvent t{};
    t.head.header.length = sizeof t;
    t.head.header.type = EventType::Trade;
    t.price = 100 * U;
    t.qty = U;
    e->step(reinterpret_cast<const uint8_t*>(&t));
  }
  std::vector<int64_t> measured;
  measured.reserve(kEvents);
  std::vector<uint64_t> open;
  for (auto _ : state) {
    for (uint32_t n = 0; n < kEvents; ++n) {
      const int64_t mid = (100 + static_cast<int64_t>(n % 7)) * U;
      BookEvent head{};
      head.header.type = EventType::BookSnapshot;
      head.header.flags = kBookFlagSnapshot;
      head.receive_tsc = e->raw_stamp();
      const BookLevel bid{mid - U / 100, 10 * U}, ask{mid + U / 100, 10 * U};
      uint8_t* p = venue->reserve(book_event_length(2));
      write_book_event(p, head, &bid, 1, &ask, 1);
      std::memcpy(p + 48, &head.receive_tsc, 8);
      venue->commit();
      // From the commit: writing the event is the venue thread's work, not the engine's.
      const auto t0 = std::chrono::steady_clock::now();
      (void)e->poll();
      const auto t1 = std::chrono::steady_clock::now();
      measured.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      // Untimed: the venue takes the commands and cancels every new order.
      open.clear();
      for (const uint8_t* c = orders->front(); c != nullptr; c = orders->front()) {
        uint64_t id;
        std::memcpy(&id, c + 64, 8);
        if (c[4] == 17) open.push_back(id);
        orders->pop();
      }
      for (const uint64_t id : open) {
        uint8_t m[128] = {};
        const uint32_t len = 128;
        std::memcpy(m, &len, 4);
        m[4] = 7;
        m[5] = 1;
        std::memcpy(m + 64, &id, 8);
        std::memcpy(venue->reserve(len), m, len);
        venue->commit();
      }
      while (e->poll() != 0) {
      }
      while (orders->front() != nullptr) orders->pop();
    }
  }
  const Percentiles p = percentiles(measured);
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["p999_ns"] = p.p999;
  const LatencyHistogram& h = e->latency(Latency::tick_to_trade);
  state.counters["engine_t2t_p50_ns"] = static_cast<double>(h.percentile(0.5));
  state.counters["engine_t2t_p99_ns"] = static_cast<double>(h.percentile(0.99));
  state.counters["engine_t2t_p999_ns"] = static_cast<double>(h.percentile(0.999));
  state.counters["new_orders"] = static_cast<double>(e->counters().new_orders);
}

void BM_TickToOrder_Quote2x2(benchmark::State& state) { run(state, true); }
void BM_TickToOrder_FloorNoQuote(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_TickToOrder_Quote2x2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickToOrder_FloorNoQuote)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
