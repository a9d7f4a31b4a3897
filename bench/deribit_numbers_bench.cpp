// The Deribit number reader and order table, each beside its usual alternative in one run:
// - deribit::parse_fixed8 (exponent forms, rounded to 1e-8) over prices and amounts as the
//   venue prints them, against std::from_chars to double on the same texts (which still
//   leaves the scaling to 1e-8 to do);
// - the order table's insert, find and erase at 7,000 live keys (85% of its 8,192 slots,
//   just under its 7,168 ceiling), against std::unordered_map<uint64_t, OrderShadow> with
//   its buckets reserved up front doing the same.
// Both readers are checked once to agree on every text. ns per item is the time per text
// or per key; allocs/iter counts operator new calls after a warm-up (ours must show 0).

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_counter.hpp"
#include "venues/deribit/numbers.hpp"
#include "venues/deribit/order_table.hpp"

namespace {

namespace qd = quovix::venues::deribit;

// Prices, amounts, index values and greeks as they come in book, ticker and trade pushes.
const std::vector<std::string>& nb_texts() {
  static const std::vector<std::string> texts = {
      "65432.5", "0.0005",     "1.5e-05",    "3.2e-4",     "27123.45",   "10",
      "0.1",     "1e-08",      "123456.789", "0.00012345", "5000",       "-0.0003",
      "2.5E+3",  "1830.25",    "0.0215",     "61.33",      "0.00000123", "42000",
      "7.5e-05", "1.23456789", "-12.75",     "0.9999",     "250.0",      "3.14159265",
  };
  return texts;
}

void nb_check_agreement() {
  for (const std::string& t : nb_texts()) {
    const qd::Fixed8 f = qd::parse_fixed8(t);
    double d = 0.0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    if (!f.ok || std::llround(d * 1e8) != f.value) {
      std::fprintf(stderr, "readers disagree on %s\n", t.c_str());
      std::abort();
    }
  }
}

void nb_report(benchmark::State& state, uint64_t allocs, std::size_t per_iter) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_iter));
  state.counters["ns/item"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_iter),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/iter"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_ParseFixed8_Deribit(benchmark::State& state) {
  nb_check_agreement();
  const auto& texts = nb_texts();
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      const qd::Fixed8 f = qd::parse_fixed8(t.size(), t.data());
      benchmark::DoNotOptimize(f);
    }
  }
  nb_report(state, quovix::bench::allocations() - a0, texts.size());
}
BENCHMARK(BM_ParseFixed8_Deribit);

void BM_ParseFixed8_Baseline_FromCharsDouble(benchmark::State& state) {
  const auto& texts = nb_texts();
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      double d = 0.0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      benchmark::DoNotOptimize(d);
    }
  }
  nb_report(state, quovix::bench::allocations() - a0, texts.size());
}
BENCHMARK(BM_ParseFixed8_Baseline_FromCharsDouble);

// ---- order table ----

constexpr std::size_t kLive = 7000;
constexpr uint64_t kSession = uint64_t{0x2A} << 40;

// Client order ids as the engine hands them out: a session prefix and a sequence.
std::vector<uint64_t> ot_keys() {
  std::vector<uint64_t> keys;
  for (uint64_t i = 1; i <= kLive; ++i) keys.push_back(kSession | i);
  return keys;
}

qd::OrderShadow ot_record(uint64_t key) {
  qd::OrderShadow s;
  s.key = key;
  s.label_id = key;
  s.instrument = 1;
  s.quantity = 100'000'000;
  return s;
}

void ot_fill(qd::OrderTable& t, const std::vector<uint64_t>& keys) {
  for (const uint64_t k : keys) {
    if (t.insert(ot_record(k)) == nullptr) std::abort();
  }
}

using OtMap = std::unordered_map<uint64_t, qd::OrderShadow>;

std::unique_ptr<OtMap> ot_map() {
  auto m = std::make_unique<OtMap>();
  m->reserve(qd::kOrderTableSlots);
  return m;
}

void BM_OrderTable_Insert7000(benchmark::State& state) {
  const std::vector<uint64_t> keys = ot_keys();
  auto table = std::make_unique<qd::OrderTable>();
  ot_fill(*table, keys);  // warm-up
  for (const uint64_t k : keys) table->erase_order(k);
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    for (const uint64_t k : keys) benchmark::DoNotOptimize(table->insert(ot_record(k)));
    allocs += quovix::bench::allocations() - a0;
    state.PauseTiming();
    for (const uint64_t k : keys) table->erase_order(k);
    state.ResumeTiming();
  }
  nb_report(state, allocs, keys.size());
}
BENCHMARK(BM_OrderTable_Insert7000);

void BM_OrderTable_Find7000(benchmark::State& state) {
  const std::vector<uint64_t> keys = ot_keys();
  auto table = std::make_unique<qd::OrderTable>();
  ot_fill(*table, keys);
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    for (const uint64_t k : keys) benchmark::DoNotOptimize(table->find(k));
  }
  nb_report(state, quovix::bench::allocations() - a0, keys.size());
}
BENCHMARK(BM_OrderTable_Find7000);

void BM_OrderTable_Erase7000(benchmark::State& state) {
  const std::vector<uint64_t> keys = ot_keys();
  auto table = std::make_unique<qd::OrderTable>();
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ot_fill(*table, keys);
    state.ResumeTiming();
    const uint64_t a0 = quovix::bench::allocations();
    for (const uint64_t k : keys) benchmark::DoNotOptimize(table->erase_order(k));
    allocs += quovix::bench::allocations() - a0;
  }
  nb_report(state, allocs, keys.size());
}
BENCHMARK(BM_OrderTable_Erase7000);

void BM_OrderTable_Baseline_UnorderedMap_Insert7000(benchmark::State& state) {
  const std::vector<uint64_t> keys = ot_keys();
  auto map = ot_map();
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    for (const uint64_t k : keys) benchmark::DoNotOptimize(map->insert_or_assign(k, ot_record(k)));
    allocs += quovix::bench::allocations() - a0;
    state.PauseTiming();
    for (const uint64_t k : keys) map->erase(k);
    state.ResumeTiming();
  }
  nb_report(state, allocs, keys.size());
}
BENCHMARK(BM_OrderTable_Baseline_UnorderedMap_Insert7000);

void BM_OrderTable_Baseline_UnorderedMap_Find7000(benchmark::State& state) {
  const std::vector<uint64_t> keys = ot_keys();
  auto map = ot_map();
  for (const uint64_t k : keys) map->insert_or_assign(k, ot_record(k));
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    for (const uint64_t k : keys) benchmark::DoNotOptimize(map->find(k));
  }
  nb_report(state, quovix::bench::allocations() - a0, keys.size());
}
BENCHMARK(BM_OrderTable_Baseline_UnorderedMap_Find7000);

void BM_OrderTable_Baseline_UnorderedMap_Erase7000(benchmark::State& state) {
  const std::vector<uint64_t> keys = ot_keys();
  auto map = ot_map();
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const uint64_t k : keys) map->insert_or_assign(k, ot_record(k));
    state.ResumeTiming();
    const uint64_t a0 = quovix::bench::allocations();
    for (const uint64_t k : keys) benchmark::DoNotOptimize(map->erase(k));
    allocs += quovix::bench::allocations() - a0;
  }
  nb_report(state, allocs, keys.size());
}
BENCHMARK(BM_OrderTable_Baseline_UnorderedMap_Erase7000);

}  // namespace
