#pragma once
// Counts the plain allocations of a test program (nothrow and array forms come through the
// same replaced operator new), so a test can show that a path allocates nothing. A program
// that includes this links quovix_test_alloc_count.

#include <cstdint>

namespace quovix::test {

// Allocations since the program started, on any thread.
uint64_t allocations() noexcept;
// Those of the calling thread: a path under test beside a loopback peer's own thread.
uint64_t thread_allocations() noexcept;

// The allocations made, on any thread, while f runs.
template <class F>
uint64_t allocations_during(F&& f) {
  const uint64_t before = allocations();
  f();
  return allocations() - before;
}

}  // namespace quovix::test
