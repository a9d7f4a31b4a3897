// Symbol lookup of the venue parsers against the usual alternative: an unordered_map keyed
// by the upper-cased symbol (heterogeneous lookup, so the baseline does not allocate).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"

namespace {

// Both benchmarks resolve the same 256 query strings per iteration, one through the index and one
// through the map. The argument picks the query set: exact symbols, near misses or mixed case.
// Symbols, index and map are built on first use and then shared read-only; each benchmark fetches
// them before its timed loop, so construction is not measured.
constexpr int kSymbols = 256;

// Distinct for each i below kSymbols: i % 8 picks the base, (i / 8) % 4 the quote, i / 32 the
// number. For i = 37 that gives ADA, USDT and 1, so "ADA1USDT".
std::string symbol(int i) {
  static const char* bases[] = {"BTC", "ETH", "SOL", "XRP", "DOGE", "ADA", "AVAX", "LINK"};
  static const char* quotes[] = {"USDT", "USDC", "FDUSD", "BTC"};
  return std::string(bases[i % 8]) + std::to_string(i / 32) + quotes[(i / 8) % 4];
}

struct Data {
  std::unique_ptr<quovix::InstrumentIndex> index = std::make_unique<quovix::InstrumentIndex>();
  std::vector<std::string> hits, misses, mixed;
};

const Data& data() {
  static const Data d = [] {
    Data d;
    for (int i = 0; i < kSymbols; ++i) d.index->insert(0, static_cast<uint32_t>(i), symbol(i));
    for (int i = 0; i < kSymbols; ++i) {
      d.hits.push_back(symbol(i));
      // No symbol ends in X, so this misses while sharing a whole symbol as prefix.
      d.misses.push_back(symbol(i) + "X");
      std::string m = symbol(i);
      // Every second character from the first is lowered: "BTC0USDT" becomes "bTc0uSdT".
      for (std::size_t k = 0; k < m.size(); k += 2) m[k] = quovix::ascii_lower(m[k]);
      d.mixed.push_back(m);
    }
    return d;
  }();
  return d;
}

// is_transparent here and in std::equal_to<> lets find take a string_view without building a
// std::string.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using Map = std::unordered_map<std::string, int32_t, TransparentHash, std::equal_to<>>;

const Map& map() {
  static const Map m = [] {
    Map m;
    // The (1, '\0') constructor keeps the zero byte, which a C string literal would lose.
    for (int i = 0; i < kSymbols; ++i) m.emplace(std::string(1, '\0') + symbol(i), i);
    return m;
  }();
  return m;
}

const std::vector<std::string>& queries(int kind) {
  const Data& d = data();
  return kind == 0 ? d.hits : kind == 1 ? d.misses : d.mixed;
}

void BM_InstrumentIndex_find(benchmark::State& state) {
  const auto& idx = *data().index;
  const auto& q = queries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& s : q) benchmark::DoNotOptimize(idx.find(0, s));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(q.size()));
}
BENCHMARK(BM_InstrumentIndex_find)->ArgName("hit0_miss1_mixed2")->DenseRange(0, 2);

void BM_baseline_unordered_map(benchmark::State& state) {
  const Map& m = map();
  const auto& q = queries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& s : q) {
      // Holds the venue byte plus at most 31 characters; the longest query here has 11.
      char key[32];
      key[0] = '\0';  // venue index
      for (std::size_t i = 0; i < s.size(); ++i) key[i + 1] = quovix::ascii_upper(s[i]);
      auto it = m.find(std::string_view(key, s.size() + 1));
      benchmark::DoNotOptimize(it == m.end() ? -1 : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(q.size()));
}
BENCHMARK(BM_baseline_unordered_map)->ArgName("hit0_miss1_mixed2")->DenseRange(0, 2);

}  // namespace
