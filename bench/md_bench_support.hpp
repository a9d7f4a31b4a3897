#pragma once
// What the market-data reader benches share: a frame with the readable padding a received
// frame has behind it, the simdjson DOM baseline (parse, then the bench's own walk of the
// members its reader reads) and the memcpy floor.

#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "alloc_counter.hpp"

namespace quovix::bench {

struct PaddedFrame {
  PaddedFrame(const std::string& t, std::size_t padding) : text(t), padding(padding) {
    text.append(padding, '\0');
  }
  std::size_t size() const { return text.size() - padding; }
  std::string text;
  std::size_t padding;
};

// walk(object) returns a figure of what it read, so that nothing is optimised away.
template <class Walk>
void dom_baseline(benchmark::State& state, const PaddedFrame& f, Walk walk) {
  namespace dom = simdjson::dom;
  dom::parser parser;
  dom::element root;
  if (parser.parse(f.text.data(), f.size(), false).get(root) != simdjson::SUCCESS ||
      !root.is_object()) {
    state.SkipWithError("frame refused");
  }
  const uint64_t before = allocations();
  for (auto _ : state) {
    dom::element e;
    dom::object o;
    if (parser.parse(f.text.data(), f.size(), false).get(e) != simdjson::SUCCESS ||
        e.get_object().get(o) != simdjson::SUCCESS) {
      state.SkipWithError("frame refused");
      break;
    }
    benchmark::DoNotOptimize(walk(o));
  }
  count_allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

inline void memcpy_floor(benchmark::State& state, const PaddedFrame& f) {
  std::string out(f.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), f.text.data(), f.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

}  // namespace quovix::bench
