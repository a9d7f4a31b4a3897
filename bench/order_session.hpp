#pragma once
// What the order-path benchmarks of every venue repeat: the one instrument their venue
// trades, new orders on its order ring, a loop that times one call per iteration with its
// set-up and clean-up outside the clock, and the per-item report.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/orders/order_command.hpp"

namespace quovix::bench {

// Instrument 0 of venue 0, an enabled perpetual, as the table's only row and indexed by its
// symbol; the caller adds what its venue needs besides (multiplier, base, quote).
inline Instrument& bench_perpetual(InstrumentTable& table, InstrumentIndex& symbols,
                                   std::string_view symbol, int64_t tick, int64_t lot) {
  Instrument& in = table.instruments[0];
  in = Instrument{};
  in.id = 0;
  in.venue = 0;
  in.flags = kInstrumentEnabled;
  in.asset_class = AssetClass::Perpetual;
  in.tick = tick;
  in.lot = lot;
  in.symbol_len = static_cast<uint8_t>(symbol.size());
  std::memcpy(in.symbol, symbol.data(), symbol.size());
  table.count = 1;
  (void)symbols.insert(0, 0, symbol);
  return in;
}

// n new-order commands for instrument 0 on the venue's order ring, ids from next_id on.
inline void push_new_orders(MsgRing& ring, uint64_t& next_id, int n, int64_t price, int64_t qty) {
  for (int i = 0; i < n; ++i) {
    venues::NewOrderCommand c{};
    c.head.length = venues::kNewOrderBytes;
    c.head.type = venues::kTypeNewOrder;
    c.head.version = 1;
    c.head.instrument = 0;
    c.head.origin_stamp = 1;
    c.client_id = next_id++;
    c.price = price;
    c.qty = qty;
    (void)ring.try_push(&c);
  }
}

// What the timed calls of a run made: allocations, and the session's write calls.
struct TimedCounts {
  uint64_t allocs = 0;
  uint64_t writes = 0;
};

// Each iteration times run() alone (for UseManualTime); before() and after() run outside
// the clock. writes, when not null, is the session's write counter to read around run().
template <class Before, class Run, class After>
TimedCounts time_each(benchmark::State& state, const uint64_t* writes, Before&& before, Run&& run,
                      After&& after) {
  TimedCounts counts;
  for (auto _ : state) {
    before();
    const uint64_t a0 = allocations();
    const uint64_t w0 = writes != nullptr ? *writes : 0;
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    counts.allocs += allocations() - a0;
    if (writes != nullptr) counts.writes += *writes - w0;
    after();
  }
  return counts;
}

// Items per second, ns and allocations per item (unit names the item), and the session's
// writes per iteration unless writes is all ones.
inline void report_per_item(benchmark::State& state, int per_iter, uint64_t allocs, uint64_t writes,
                            const char* unit) {
  const double items = static_cast<double>(state.iterations()) * per_iter;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters[std::string("ns/") + unit] =
      benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters[std::string("allocs/") + unit] =
      benchmark::Counter(static_cast<double>(allocs) / items);
  if (writes != ~uint64_t{0}) {
    state.counters["writes/iter"] =
        benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations()));
  }
}

}  // namespace quovix::bench
