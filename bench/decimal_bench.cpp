// Fixed-point decimal text against the usual alternative: std::from_chars / std::to_chars
// of a double. All variants run over the same corpus of venue-like numbers.

#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <vector>

#include "quovix/core/decimal.hpp"

namespace {

std::vector<std::string> make_corpus() {
  std::vector<std::string> c = {
      "0.00001234", "65432.10000000", "1", "-0.5", "0.1", "27123.45", "0.00000001",
      "1234.5678", "3.14159265", "100000", "0.25000000", "98765.4321", "-12.75",
  };
  // 8-decimal texts of various lengths, as exchanges print them.
  const char* ints[] = {"0", "7", "42", "318", "2965", "61234", "104567", "9876543"};
  const char* fracs[] = {"00000000", "12345678", "50000000", "00010000", "99999999"};
  for (const char* i : ints) {
    for (const char* f : fracs) c.push_back(std::string(i) + "." + f);
  }
  return c;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = make_corpus();
  return c;
}

void BM_parse_decimal(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& s : c) {
      auto r = quovix::parse_decimal(s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_parse_decimal);

void BM_Qty_parse(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& s : c) {
      auto r = quovix::Qty::parse(s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_Qty_parse);

void BM_baseline_from_chars_double(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& s : c) {
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_baseline_from_chars_double);

std::vector<int64_t> fixed_values() {
  std::vector<int64_t> v;
  for (const auto& s : corpus()) v.push_back(quovix::Qty::parse(s).value);
  return v;
}

std::vector<double> double_values() {
  std::vector<double> v;
  for (const auto& s : corpus()) {
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    v.push_back(d);
  }
  return v;
}

void BM_format_decimal8(benchmark::State& state) {
  const auto v = fixed_values();
  char buf[32];
  for (auto _ : state) {
    for (int64_t x : v) {
      std::size_t n = quovix::format_decimal8(x, buf);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_format_decimal8);

void BM_baseline_to_chars_double(benchmark::State& state) {
  const auto v = double_values();
  char buf[64];
  for (auto _ : state) {
    for (double x : v) {
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_baseline_to_chars_double);

}  // namespace
