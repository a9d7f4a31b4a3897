// The order table's two hot walks against what a user would otherwise write:
// - a replace storm on the client-id index (look the old id up, index the new id, drop
//   the old one when the venue acknowledges), against std::unordered_map<uint64_t,
//   uint32_t> doing the same with its buckets reserved up front;
// - a cancel-all style pass over the working orders through the dense live list, against
//   scanning all 4,096 slots for the live ones, with 64, 512 and 4,096 orders working.
// allocs/iter counts operator new calls: the table's paths must show 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/order_table.hpp"


namespace {

using quovix::kOrderSlots;
using quovix::OrderRequest;
using quovix::OrderState;
using quovix::OrderTable;

constexpr int64_t kOne = 100'000'000;
constexpr uint64_t kPrefix = uint64_t{0x2A} << 32;
constexpr uint32_t kStorm = 1024;  // replaces per iteration

// The order ids working in each slot and the slots replaced, in storm order.
struct Storm {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> picks;
  uint64_t next = 0;
};

Storm make_storm(uint32_t live) {
  Storm s;
  for (uint32_t i = 0; i < live; ++i) s.ids.push_back(kPrefix | (++s.next));
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> pick(0, live - 1);
  for (uint32_t k = 0; k < kStorm; ++k) s.picks.push_back(pick(rng));
  return s;
}

void report(benchmark::State& state, uint64_t allocs, uint64_t per_iter) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_iter));
  state.counters["allocs/iter"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_ReplaceStorm_OrderTableIndex(benchmark::State& state) {
  const auto live = static_cast<uint32_t>(state.range(0));
  auto table = std::make_unique<OrderTable>(0x2A);
  Storm s = make_storm(live);
  for (uint32_t i = 0; i < live; ++i) table->insert_id(s.ids[i], i);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    for (uint32_t slot : s.picks) {
      const uint64_t old_id = s.ids[slot];
      const uint64_t new_id = kPrefix | (++s.next);
      benchmark::DoNotOptimize(table->contains_id(old_id));
      table->insert_id(new_id, slot);
      table->erase_id(old_id);
      s.ids[slot] = new_id;
    }
  }
  report(state, quovix::bench::allocations() - before, kStorm);
  if (table->index_count() != live) state.SkipWithError("index lost entries");
}

void BM_ReplaceStorm_UnorderedMap(benchmark::State& state) {
  const auto live = static_cast<uint32_t>(state.range(0));
  std::unordered_map<uint64_t, uint32_t> index;
  index.reserve(quovix::kClientIndexMaxEntries);
  Storm s = make_storm(live);
  for (uint32_t i = 0; i < live; ++i) index.emplace(s.ids[i], i);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    for (uint32_t slot : s.picks) {
      const uint64_t old_id = s.ids[slot];
      const uint64_t new_id = kPrefix | (++s.next);
      benchmark::DoNotOptimize(index.find(old_id));
      index.emplace(new_id, slot);
      index.erase(old_id);
      s.ids[slot] = new_id;
    }
  }
  report(state, quovix::bench::allocations() - before, kStorm);
  if (index.size() != live) state.SkipWithError("index lost entries");
}

// A full table with all but `live` orders closed again, so the working ones are spread
// over the slots as a session leaves them.
std::unique_ptr<OrderTable> make_working(uint32_t live) {
  auto t = std::make_unique<OrderTable>(0x2A);
  for (uint32_t k = 0; k < kOrderSlots; ++k) {
    OrderRequest r;
    r.instrument = k % 16;
    r.side = static_cast<uint8_t>(k & 1);
    r.price = (1000 + k % 64) * kOne;
    r.qty = kOne;
    const uint32_t i = t->admit_new(r, 0, 1).slot;
    t->slot(i).state = static_cast<uint8_t>(OrderState::Live);
  }
  std::vector<uint32_t> order(kOrderSlots);
  for (uint32_t i = 0; i < kOrderSlots; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (uint32_t k = 0; k < kOrderSlots - live; ++k) {
    quovix::OrderView v = quovix::empty_order_view();
    t->close_order(v, order[k], OrderState::Canceled, 0);
  }
  return t;
}

// What a cancel-all reads of each order it visits.
inline int64_t visit(const quovix::OrderSlot& s) {
  const bool cancellable = s.state == static_cast<uint8_t>(OrderState::Live) ||
                           s.state == static_cast<uint8_t>(OrderState::PartiallyFilled);
  return cancellable ? s.qty - s.filled : 0;
}

void BM_CancelAll_DenseList(benchmark::State& state) {
  const auto live = static_cast<uint32_t>(state.range(0));
  auto t = make_working(live);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint32_t i : t->live_list()) sum += visit(t->slot(i));
    benchmark::DoNotOptimize(sum);
  }
  report(state, quovix::bench::allocations() - before, live);
}

void BM_CancelAll_ScanAllSlots(benchmark::State& state) {
  const auto live = static_cast<uint32_t>(state.range(0));
  auto t = make_working(live);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint32_t i = 0; i < kOrderSlots; ++i) {
      if (t->is_live(i)) sum += visit(t->slot(i));
    }
    benchmark::DoNotOptimize(sum);
  }
  report(state, quovix::bench::allocations() - before, live);
}

}  // namespace

BENCHMARK(BM_ReplaceStorm_OrderTableIndex)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_ReplaceStorm_UnorderedMap)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_CancelAll_DenseList)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_CancelAll_ScanAllSlots)->Arg(64)->Arg(512)->Arg(4096);
