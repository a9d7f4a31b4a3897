// Configuration loading against its floor, the bare TOML parse of the same text; and the
// instrument table's sorted-index lookup against a std::map keyed by (venue, symbol).

#include <benchmark/benchmark.h>

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paired_bench.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"

namespace {

// One generated TOML text feeds both halves: the two parse benchmarks read it directly, and
// lookups() loads it once into a table and a shuffled key list. The lookup steps are callables
// that run through the whole key list per call, so the separate and the paired benchmarks drive
// identical work. Text, table and keys are function-local statics built on first use and only read
// afterwards, so no benchmark depends on another having run first.
constexpr int kVenues = 8;
constexpr int kInstruments = 256;

// Unique for i below 256, since i splits into base (i % 8), quote (i / 8 % 4) and number (i / 32):
// 97 gives base 1, quote 0 and number 3, so "ETH3USDT".
std::string symbol(int i) {
  static const char* bases[] = {"BTC", "ETH", "SOL", "XRP", "DOGE", "ADA", "AVAX", "LINK"};
  static const char* quotes[] = {"USDT", "USDC", "FDUSD", "BTC"};
  return std::string(bases[i % 8]) + std::to_string(i / 32) + quotes[(i / 8) % 4];
}

// A full session: eight venues with their own keys, 256 instruments, every section.
std::string session_text() {
  std::string t = "[engine]\nname = \"bench\"\ncpu = 2\nnet_cpus = [3, 4, 5, 6, 7, 8, 9, 10]\n";
  for (int v = 0; v < kVenues; ++v) {
    const std::string n = "v" + std::to_string(v);
    // The fees sub-table must come last: a venue key written after its header would belong to fees
    // instead.
    t += "[venues." + n + "]\nkind = \"binance_spot\"\napi_key = \"${KEY_" + n +
         "}\"\n"
         "api_secret = \"${SECRET_" +
         n +
         "}\"\nws_url = \"wss://stream.example/ws\"\n"
         "depth_levels = 20\nmd_format = \"json\"\nping_interval_s = 5.0\n"
         "[venues." +
         n + ".fees]\nmaker_bps = -0.5\ntaker_bps = 4\n";
  }
  for (int i = 0; i < kInstruments; ++i) {
    t += "[[instruments]]\nvenue = \"v" + std::to_string(i % kVenues) + "\"\nsymbol = \"" +
         symbol(i) +
         "\"\nbase = \"BTC\"\nquote = \"USDT\"\ntick = \"0.01\"\nlot = 0.00001\nmin_notional = "
         "\"5\"\n";
  }
  t += "[strategy]\nname = \"grid\"\n[strategy.params]\nspread_bps = 12.5\nlevels = 3\n"
       "[risk]\nmax_order_qty = \"2\"\nmax_loss = \"1500\"\n[risk.underlying.BTC]\nmax_net = 3\n"
       "[logging]\nlevel = \"info\"\n[storage]\nbackend = \"sqlite\"\n";
  return t;
}

const std::string& text() {
  static const std::string t = session_text();
  return t;
}

void BM_LoadConfig(benchmark::State& state) {
  for (auto _ : state) {
    // The Config is destroyed inside the loop, so freeing it is timed too, as the parsed table is
    // in the baseline.
    quovix::Config c = quovix::parse_config(text(), {}, "bench.toml");
    benchmark::DoNotOptimize(c.instruments.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_LoadConfig);

// Baseline: the TOML parse alone, no checks and no records.
void BM_TomlParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    toml::table t = toml::parse(std::string_view(text()), std::string_view("bench.toml"));
    benchmark::DoNotOptimize(&t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TomlParseOnly);

struct Lookups {
  std::unique_ptr<quovix::InstrumentTable> table;
  std::vector<std::pair<uint8_t, std::string>> keys;
};

const Lookups& lookups() {
  static const Lookups l = [] {
    Lookups l;
    const quovix::Config c = quovix::parse_config(text(), {}, "");
    l.table = std::make_unique<quovix::InstrumentTable>(quovix::build_instrument_table(c));
    for (int i = 0; i < kInstruments; ++i) {
      // Spread over the table so neither side is helped by a predictable order.
      const int k = (i * 97) % kInstruments;
      l.keys.emplace_back(static_cast<uint8_t>(k % kVenues), symbol(k));
    }
    return l;
  }();
  return l;
}

// Each step looks up every key once; the separate benchmarks and the paired one time the
// same calls.
struct SortedIndexStep {
  // Fetched when the step is constructed, so the first load of the table falls outside the timed
  // calls.
  const Lookups* l = &lookups();
  bool operator()() const {
    for (const auto& [venue, sym] : l->keys) benchmark::DoNotOptimize(l->table->find(venue, sym));
    return true;
  }
};

void BM_InstrumentFind_SortedIndex(benchmark::State& state) {
  SortedIndexStep step;
  quovix::bench::run_alone(state, step);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lookups().keys.size()));
}
BENCHMARK(BM_InstrumentFind_SortedIndex);

// Orders by venue, then by symbol. is_transparent lets find take a pair holding a string_view, and
// comparing both symbols as views keeps stored and probing keys in one order.
struct KeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.first != b.first ? a.first < b.first
                              : std::string_view(a.second) < std::string_view(b.second);
  }
};

// Baseline: the usual ordered map, looked up without building a key string.
struct StdMapStep {
  const Lookups* l = &lookups();
  std::map<std::pair<uint8_t, std::string>, uint32_t, KeyLess> map;

  StdMapStep() {
    // Filled from the table itself, so the map holds the same venue and symbol pairs, each mapped
    // to its position in instruments.
    for (uint32_t i = 0; i < l->table->count; ++i) {
      const quovix::Instrument& inst = l->table->instruments[i];
      map.emplace(std::make_pair(inst.venue, std::string(inst.symbol_view())), i);
    }
  }
  bool operator()() const {
    for (const auto& [venue, sym] : l->keys) {
      const auto it = map.find(std::pair<uint8_t, std::string_view>(venue, sym));
      benchmark::DoNotOptimize(it);
    }
    return true;
  }
};

void BM_InstrumentFind_StdMap(benchmark::State& state) {
  StdMapStep step;
  quovix::bench::run_alone(state, step);
  // One iteration is a pass over all 256 keys, so items are single lookups.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lookups().keys.size()));
}
BENCHMARK(BM_InstrumentFind_StdMap);

// Both steps point at the same lookups(), so they probe the same keys in the same order, and the
// map is filled before run_paired starts.
void BM_PairedInstrumentFind(benchmark::State& state) {
  SortedIndexStep ours;
  StdMapStep base;
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedInstrumentFind);

}  // namespace
