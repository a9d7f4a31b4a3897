// One 300-byte capture line: WireRecorder::write (decimal stamp, tab, message with CR/LF
// turned into spaces, newline) beside one fwrite of the same, already formatted line (the
// floor of a buffered write) and beside fprintf("%lld\t%.*s\n"). All append to a file in
// /tmp through stdio's buffer. allocs/iter must be 0.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "alloc_counter.hpp"
#include "quovix/venues/links/wire_recorder.hpp"

namespace {

std::string message() {
  std::string m = "{\"e\":\"depthUpdate\",\"E\":1700000000123,\"s\":\"BTCUSDT\",\"U\":1,\"u\":2,\"b\":[";
  while (m.size() < 298) m += "[\"100.1\",\"0.5\"],";
  m.resize(298);
  m += "]}";
  return m;
}

void BM_WireRecorderWrite(benchmark::State& state) {
  quovix::venues::WireRecorder r;
  const std::string dir = "/tmp";
  r.open(dir, "qv_bench_wire", "md");
  const std::string m = message();
  int64_t stamp = 1700000000000000000;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) r.write(++stamp, m);
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
  r.close();
  std::remove("/tmp/qv_bench_wire-md.jsonl");
}
BENCHMARK(BM_WireRecorderWrite);

void BM_FwriteFormattedLine(benchmark::State& state) {
  std::FILE* f = std::fopen("/tmp/qv_bench_fwrite.jsonl", "a");
  const std::string line = "1700000000000000001\t" + message() + "\n";
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) ::fwrite_unlocked(line.data(), 1, line.size(), f);
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
  std::fclose(f);
  std::remove("/tmp/qv_bench_fwrite.jsonl");
}
BENCHMARK(BM_FwriteFormattedLine);

void BM_Fprintf(benchmark::State& state) {
  std::FILE* f = std::fopen("/tmp/qv_bench_fwrite.jsonl", "a");
  const std::string m = message();
  long long stamp = 1700000000000000000;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) std::fprintf(f, "%lld\t%.*s\n", ++stamp, static_cast<int>(m.size()), m.data());
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(quovix::bench::allocations() - before), benchmark::Counter::kAvgIterations);
  std::fclose(f);
  std::remove("/tmp/qv_bench_fwrite.jsonl");
}
BENCHMARK(BM_Fprintf);

}  // namespace
