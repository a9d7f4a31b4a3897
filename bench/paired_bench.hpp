#pragma once
// Ours and its baseline timed in one benchmark, in alternating blocks of calls: the guest's
// slow and fast stretches (2x here, lasting from milliseconds to seconds) fall on both
// sides alike, so each repetition's ratio compares the two under the same conditions.
// Separate benchmarks, even interleaved, run a repetition of each seconds apart.
//
// A step is a callable returning bool: false when its input was refused (checked once
// before timing; the benchmark is skipped with an error naming the side).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "alloc_counter.hpp"

namespace quovix::bench {

// About 50 us of calls a block: long enough that the clock reads and the first call's
// colder caches weigh little, short enough that both sides see the same stretch.
inline constexpr double kPairedBlockNs = 50'000.0;

template <class Step>
double time_calls(Step& step, int64_t calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < calls; ++i) benchmark::DoNotOptimize(step());
  benchmark::ClobberMemory();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
      .count();
}

// The calls of step that take about block_ns, from doubling warm-up runs.
template <class Step>
int64_t calls_per_block(Step& step, double block_ns) {
  for (int64_t n = 1;; n *= 2) {
    const double t = time_calls(step, n);
    if (t >= block_ns / 4 || n >= (int64_t{1} << 24)) {
      return std::max<int64_t>(1, int64_t(double(n) * block_ns / std::max(t, 1.0)));
    }
  }
}

struct NothingBetween {
  void operator()() const noexcept {}
};

// The loop both forms share: block_ours() and block_base() each run and time one block
// (ns), calls_ours / calls_base calls a block; which side goes first alternates block by
// block, and between() runs untimed after each pair. Reports ours_mean_ns and
// base_mean_ns, each the mean time of one call over every block, and ratio (ours / base).
template <class BlockOurs, class BlockBase, class Between>
void alternate_blocks(benchmark::State& state, BlockOurs&& block_ours, int64_t calls_ours,
                      BlockBase&& block_base, int64_t calls_base, Between& between) {
  between();
  double t_ours = 0;
  double t_base = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    if (blocks & 1) {
      t_base += block_base();
      t_ours += block_ours();
    } else {
      t_ours += block_ours();
      t_base += block_base();
    }
    ++blocks;
    between();
  }
  if (blocks == 0) return;
  const double ours_ns = t_ours / double(blocks * calls_ours);
  const double base_ns = t_base / double(blocks * calls_base);
  state.counters["ours_mean_ns"] = ours_ns;
  state.counters["base_mean_ns"] = base_ns;
  state.counters["ratio"] = base_ns > 0 ? ours_ns / base_ns : 0.0;
}

// Ours and base as steps, each timed whole. A caller counting allocations around this
// makes the three counters first: a counter made here allocates.
template <class Ours, class Base, class Between = NothingBetween>
void run_paired(benchmark::State& state, Ours& ours, Base& base,
                double block_ns = kPairedBlockNs, Between between = {}) {
  if (!ours()) {
    state.SkipWithError("ours refused its input");
    return;
  }
  if (!base()) {
    state.SkipWithError("the baseline refused its input");
    return;
  }
  const int64_t n_ours = calls_per_block(ours, block_ns);
  const int64_t n_base = calls_per_block(base, block_ns);
  alternate_blocks(
      state, [&] { return time_calls(ours, n_ours); }, n_ours,
      [&] { return time_calls(base, n_base); }, n_base, between);
}

// run_paired with allocs_total, what its timed steps allocated (its counters made before
// counting). Only for programs linked with the allocation counter.
template <class Ours, class Base, class Between = NothingBetween>
void run_paired_counted(benchmark::State& state, Ours& ours, Base& base,
                        double block_ns = kPairedBlockNs, Between between = {}) {
  for (const char* c : {"ours_mean_ns", "base_mean_ns", "ratio", "allocs_total"}) {
    state.counters[c] = 0;
  }
  const uint64_t before = allocations();
  run_paired(state, ours, base, block_ns, between);
  state.counters["allocs_total"] = double(allocations() - before);
}

// A batch whose set-up and clean-up stay off the clock, as a drain's do (the engine
// filling the order ring before it; the acknowledgements and the peer emptying the socket
// after it, the fake peer's speed and not the drain's): calls batches of b, each timed
// around b.run() alone.
template <class Batch>
double time_batches(Batch& b, int64_t calls) {
  double ns = 0;
  for (int64_t i = 0; i < calls; ++i) {
    b.before();
    const auto t0 = std::chrono::steady_clock::now();
    b.run();
    benchmark::ClobberMemory();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
              .count();
    b.after();
  }
  return ns;
}

template <class Batch>
int64_t batches_per_block(Batch& b, double block_ns) {
  for (int64_t n = 1;; n *= 2) {
    const double t = time_batches(b, n);
    if (t >= block_ns / 4 || n >= (int64_t{1} << 20)) {
      return std::max<int64_t>(1, int64_t(double(n) * block_ns / std::max(t, 1.0)));
    }
  }
}

// run_paired with ours a batch (before(), run(), after(); ok() false when it refused its
// input, checked after one untimed batch) and base a step.
// One untimed batch: false when it refused its input.
template <class Batch>
bool batch_takes_its_input(Batch& batch) {
  batch.before();
  batch.run();
  batch.after();
  return batch.ok();
}

template <class Batch, class Base>
void run_paired_batches(benchmark::State& state, Batch& ours, Base& base,
                        double block_ns = kPairedBlockNs) {
  if (!batch_takes_its_input(ours)) {
    state.SkipWithError("ours refused its input");
    return;
  }
  if (!base()) {
    state.SkipWithError("the baseline refused its input");
    return;
  }
  const int64_t n_ours = batches_per_block(ours, block_ns);
  const int64_t n_base = calls_per_block(base, block_ns);
  NothingBetween nothing;
  alternate_blocks(
      state, [&] { return time_batches(ours, n_ours); }, n_ours,
      [&] { return time_calls(base, n_base); }, n_base, nothing);
}

// run_paired_batches with both sides batches, each timed around its run() alone: for a
// baseline whose own set-up must stay off the clock too (a signer's nonce pool topped up).
template <class Batch, class BaseBatch>
void run_paired_two_batches(benchmark::State& state, Batch& ours, BaseBatch& base,
                            double block_ns = kPairedBlockNs) {
  if (!batch_takes_its_input(ours)) {
    state.SkipWithError("ours refused its input");
    return;
  }
  if (!batch_takes_its_input(base)) {
    state.SkipWithError("the baseline refused its input");
    return;
  }
  const int64_t n_ours = batches_per_block(ours, block_ns);
  const int64_t n_base = batches_per_block(base, block_ns);
  NothingBetween nothing;
  alternate_blocks(
      state, [&] { return time_batches(ours, n_ours); }, n_ours,
      [&] { return time_batches(base, n_base); }, n_base, nothing);
}

// A paired batch benchmark's means per item, n items a batch on both sides:
// ours_per_order_ns and base_per_order_ns.
inline void per_item_counters(benchmark::State& state, int n) {
  if (state.counters.find("ours_mean_ns") == state.counters.end()) return;
  state.counters["ours_per_order_ns"] = state.counters["ours_mean_ns"].value / n;
  state.counters["base_per_order_ns"] = state.counters["base_mean_ns"].value / n;
}

// The same step alone, as a plain benchmark (its figure is real_time).
template <class Step>
void run_alone(benchmark::State& state, Step& step) {
  if (!step()) {
    state.SkipWithError("input refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(step());
}

}  // namespace quovix::bench
