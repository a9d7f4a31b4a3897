// The rate limiter on the order path: admit + record of one order on a venue's own
// limiter, and on pool members sharing one account-wide parent from 1, 2 and 4 threads,
// beside the same parent work under a std::mutex (the usual alternative to the spin
// lock). Allocations per call are counted; the path must make none.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "alloc_counter.hpp"
#include "quovix/venues/orders/shared_rate.hpp"

namespace {

using quovix::venues::SharedRate;

constexpr int64_t kSec = 1'000'000'000;

// Binance-like rules: 6000 weight a minute; 100 orders per 10 s, 200,000 a day. Limits
// high enough that every admission passes, so each iteration does the whole path.
void install_orders(SharedRate& r) {
  r.install_order_window(1'000'000'000, 10 * kSec);
  r.install_order_window(1'000'000'000, 86'400 * kSec);
}

void BM_AdmitRecordOwnLimiter(benchmark::State& state) {
  SharedRate r;
  r.weight_share = 0.9;
  r.install_weight_window(1'000'000'000, 60 * kSec);
  install_orders(r);
  int64_t now = 1000 * kSec;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    now += 1000;
    const auto a = r.admit(1, now, true, 1.0);
    benchmark::DoNotOptimize(a);
    r.record(1, now, true);
  }
  state.counters["allocs"] =
      static_cast<double>(quovix::bench::allocations() - a0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AdmitRecordOwnLimiter);

std::shared_ptr<SharedRate> g_parent;
std::unique_ptr<SharedRate> g_members[8];

void BM_AdmitRecordSharedParent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_parent = std::make_shared<SharedRate>();
    g_parent->install_weight_window(1'000'000'000, 60 * kSec);
    for (auto& m : g_members) {
      m = std::make_unique<SharedRate>();
      m->parent = g_parent;
      install_orders(*m);
    }
  }
  // Google Benchmark starts the timed loops of all threads together, after this set-up.
  int64_t now = 1000 * kSec;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    SharedRate& m = *g_members[state.thread_index()];
    now += 1000;
    const auto a = m.admit(1, now, true, 1.0);
    benchmark::DoNotOptimize(a);
    m.record(1, now, true);
  }
  if (state.thread_index() == 0) {
    state.counters["allocs"] = static_cast<double>(quovix::bench::allocations() - a0) /
                               static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_AdmitRecordSharedParent)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Baseline: one limiter holding the weight windows, its admit and its record each under a
// std::mutex, as the parent's two critical sections are under its spin lock.
std::mutex g_mutex;
std::unique_ptr<SharedRate> g_locked;

void BM_AdmitRecordUnderMutex(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_locked = std::make_unique<SharedRate>();
    g_locked->install_weight_window(1'000'000'000, 60 * kSec);
    install_orders(*g_locked);
  }
  int64_t now = 1000 * kSec;
  for (auto _ : state) {
    now += 1000;
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      const auto a = g_locked->admit(1, now, true, 1.0);
      benchmark::DoNotOptimize(a);
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    g_locked->record(1, now, true);
  }
}
BENCHMARK(BM_AdmitRecordUnderMutex)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_RateSnapshot(benchmark::State& state) {
  SharedRate r;
  r.install_weight_window(6000, 60 * kSec);
  install_orders(r);
  r.install_order_window(1000, 60 * kSec);
  int64_t now = 1000 * kSec;
  for (auto _ : state) {
    now += 1000;
    benchmark::DoNotOptimize(r.snapshot(now, 7));
  }
}
BENCHMARK(BM_RateSnapshot);

}  // namespace
