#pragma once
// Heap allocations made by the process so far, counted by the benchmarks' replacement
// operator new: a benchmark reads it before and after a path that must not allocate.

#include <cstdint>

namespace quovix::bench {

uint64_t allocations() noexcept;

// Sets the benchmark's "allocs/op" counter: the allocations since before, per iteration.
template <class State>
void count_allocs(State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(allocations() - before) / double(state.iterations());
}

}  // namespace quovix::bench
