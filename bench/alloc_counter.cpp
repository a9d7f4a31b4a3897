/*
 * Replaces the plain and nothrow operator new with malloc wrappers that each add one to a shared
 * counter, which allocations() reads; direct malloc calls and frees leave it unchanged.
 */
#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// noinline: inlined into callers, g++ pairs the malloc with a delete and warns.
__attribute__((noinline)) void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be thrown as bad_alloc here, so zero bytes become one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quovix::bench {

uint64_t allocations() noexcept { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace quovix::bench
