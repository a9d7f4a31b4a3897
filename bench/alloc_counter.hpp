#pragma once
// Heap allocations made by the process so far, counted by the benchmarks' replacement
// operator new: a benchmark reads it before and after a path that must not allocate.

#include <cstdint>

namespace quovix::bench {

uint64_t allocations() noexcept;

}  // namespace quovix::bench
