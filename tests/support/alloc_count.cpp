#include "support/alloc_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// Every plain form is replaced, so that what one form allocates another never frees (a
// sanitizer's own operator new pairs only with its own delete). The aligned forms stay the
// library's, in pairs.

namespace {

std::atomic<uint64_t> g_allocations{0};
thread_local uint64_t t_allocations = 0;

void* ac_alloc(std::size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = ac_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = ac_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return ac_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ac_alloc(n); }
// Out of line, so that the compiler does not see a new'd pointer reach free().
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quovix::test {

uint64_t allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }
uint64_t thread_allocations() noexcept { return t_allocations; }

}  // namespace quovix::test
