// The engine clock's now() against clock_gettime(CLOCK_MONOTONIC), with the wall clock
// read and a bare RDTSC as the floor.

#include <benchmark/benchmark.h>
#include <time.h>

#include "quovix/core/clock.hpp"

namespace {

// One real calibration (50 ms), published as valid whatever /proc/cpuinfo says, so the
// counter path is what gets measured; the label tells whether this host would use it.
const quovix::TscCalibration& published() {
  static quovix::TscCalibration record;
  static const bool once = [] {
    quovix::TscCalibrator cal;
    cal.tick_source = quovix::TscClock::tsc_source;
    cal.wall_source = quovix::TscClock::realtime_source;
    cal.raw_source = quovix::TscClock::raw_source;
    if (quovix::TscClock::calibrate(cal, quovix::TscMode::invariant)) record.publish(cal.mapping());
    return true;
  }();
  (void)once;
  return record;
}

const char* mode_label() {
  switch (quovix::TscClock::process_mode()) {
    case quovix::TscMode::invariant: return "host TSC invariant";
    case quovix::TscMode::constant: return "host TSC constant only: sessions use clock_gettime";
    default: return "host TSC not usable: sessions use clock_gettime";
  }
}

void BM_TscClockNow(benchmark::State& state) {
  quovix::TscClock clock(&published());
  if (!clock.using_tsc()) clock.now();  // picks up the publication
  for (auto _ : state) benchmark::DoNotOptimize(clock.now());
  state.SetLabel(clock.using_tsc() ? mode_label() : "no mapping: clock_gettime fallback");
}
BENCHMARK(BM_TscClockNow);

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_WallClockNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quovix::wall_clock_ns());
}
BENCHMARK(BM_WallClockNs);

void BM_Rdtsc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quovix::TscClock::tsc_source());
}
BENCHMARK(BM_Rdtsc);

}  // namespace
