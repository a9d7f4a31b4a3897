/*
 * Turns CPU tick counts into wall time by measuring the tick rate against CLOCK_MONOTONIC_RAW and
 * anchoring it to a wall clock reading. calibrate must succeed in invariant mode first;
 * recalibrate then refines the rate from the previous sample and moves the anchor. The new mapping
 * goes out through TscCalibration, a sequence lock, and each TscClock copies it in refresh. A
 * reader that meets a write in progress keeps its old mapping.
 */
#include "quovix/core/clock.hpp"

#include <cpuid.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "quovix/log/logger.hpp"

namespace quovix {
namespace {

inline int64_t read_clock(clockid_t id) noexcept {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Bit 27 of EDX in leaf 0x80000001 reports RDTSCP; __get_cpuid returns 0 where the CPU lacks that
// leaf.
bool cpu_has_rdtscp() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 27)) != 0;
}

const bool kHasRdtscp = cpu_has_rdtscp();

constexpr int kBurstReadings = 32;
constexpr int64_t kInitialBaselineNs = 50'000'000;
constexpr int64_t kMinRecalibrationNs = 499'999'999;
constexpr int64_t kWallStepWarnNs = 1'000'000;

// ((raw ns) << 32) / ticks, or 0 when it is 0 or does not fit 32.32.
uint64_t slope_q32(int64_t raw_ns, uint64_t ticks) noexcept {
  const unsigned __int128 q = (static_cast<unsigned __int128>(raw_ns) << 32) / ticks;
  return (q >> 64) != 0 ? 0 : static_cast<uint64_t>(q);
}

constexpr const char kSkipped[] =
    "TSC recalibration skipped (no TSC mapping or baseline too short)";

}  // namespace

int64_t wall_clock_ns() noexcept { return read_clock(CLOCK_REALTIME); }
int64_t mono_clock_ns() noexcept { return read_clock(CLOCK_MONOTONIC); }
int64_t raw_clock_ns() noexcept { return read_clock(CLOCK_MONOTONIC_RAW); }

// Allows one writer at a time. The number is odd while fields change, as in 4, 5, 6. The release
// fence keeps field stores from showing before the odd number, and the last store keeps the even
// one from showing before the fields.
void TscCalibration::publish(const TscMapping& m) noexcept {
  const uint32_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  base_ticks.store(m.base_ticks, std::memory_order_relaxed);
  base_wall_ns.store(m.base_wall_ns, std::memory_order_relaxed);
  ns_per_tick_q32.store(m.ns_per_tick_q32, std::memory_order_relaxed);
  ticks_per_ns.store(m.ticks_per_ns, std::memory_order_relaxed);
  valid.store(m.valid, std::memory_order_relaxed);
  sequence.store(s + 2, std::memory_order_release);
}

// On an odd or changed number, out and seq are left alone. The acquire fence keeps the field loads
// ahead of the second look at sequence; without it a mixed copy could pass.
bool TscCalibration::try_read(TscMapping& out, uint32_t& seq) const noexcept {
  const uint32_t s1 = sequence.load(std::memory_order_acquire);
  if ((s1 & 1u) != 0) return false;
  TscMapping m;
  m.base_ticks = base_ticks.load(std::memory_order_relaxed);
  m.base_wall_ns = base_wall_ns.load(std::memory_order_relaxed);
  m.ns_per_tick_q32 = ns_per_tick_q32.load(std::memory_order_relaxed);
  m.ticks_per_ns = ticks_per_ns.load(std::memory_order_relaxed);
  m.valid = valid.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (sequence.load(std::memory_order_relaxed) != s1) return false;
  out = m;
  seq = s1;
  return true;
}

TscClock::TscClock(const TscCalibration* published, TickSource ticks) noexcept
    : published_(published), ticks_(ticks) {}

void TscClock::refresh(uint32_t) noexcept {
  TscMapping m;
  uint32_t seq = 0;
  // Mid-write: keep the old mapping and look again on the next read.
  if (published_->try_read(m, seq)) {
    mapping_ = m;
    seen_seq_ = seq;
  }
}

int64_t TscClock::realtime_source() noexcept { return read_clock(CLOCK_REALTIME); }
int64_t TscClock::raw_source() noexcept { return read_clock(CLOCK_MONOTONIC_RAW); }

uint64_t TscClock::tsc_serialising_source() noexcept {
  uint32_t lo, hi;
  // Both forms wait for earlier instructions before reading the counter. rdtscp also overwrites
  // ecx, hence the aux output.
  if (kHasRdtscp) {
    uint32_t aux;
    asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux));
  } else {
    asm volatile("lfence\n\trdtsc" : "=a"(lo), "=d"(hi)::"memory");
  }
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Judges by the first flags line alone; a file that cannot be opened counts as none.
TscMode TscClock::detect_mode(const char* cpuinfo_path) noexcept {
  std::FILE* f = std::fopen(cpuinfo_path, "r");
  if (f == nullptr) return TscMode::none;
  char line[4096 + 2];
  bool at_line_start = true;
  TscMode mode = TscMode::none;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const bool starts = at_line_start;
    at_line_start = std::strchr(line, '\n') != nullptr;
    // The remainder of an over-long line is not a line of its own.
    if (!starts || std::strncmp(line, "flags", 5) != 0) continue;
    if (std::strstr(line, " constant_tsc") != nullptr) {
      mode = std::strstr(line, " nonstop_tsc") != nullptr ? TscMode::invariant : TscMode::constant;
    }
    break;
  }
  std::fclose(f);
  return mode;
}

TscMode TscClock::process_mode() noexcept {
  static const TscMode mode = detect_mode("/proc/cpuinfo");
  return mode;
}

// Puts both clock reads between two tick reads and keeps the narrowest pair, the one least
// disturbed by interruptions. Its midpoint stands for the moment of reading: 1000 and 1200 give
// 1100.
TscSample TscClock::sample_burst(const TscCalibrator& cal) noexcept {
  TscSample best;
  uint64_t best_width = 0;
  for (int i = 0; i < kBurstReadings; ++i) {
    const uint64_t t0 = cal.tick_source();
    const int64_t w = cal.wall_source();
    const int64_t r = cal.raw_source();
    const uint64_t t1 = cal.tick_source();
    const uint64_t width = t1 - t0;
    if (i == 0 || width < best_width) {
      best_width = width;
      best = {t0 + width / 2, w, r};
    }
  }
  return best;
}

// Spins for at least 50 ms of raw time between two bursts. cal is written after all checks, so a
// false return leaves it unchanged.
bool TscClock::calibrate(TscCalibrator& cal, TscMode mode) noexcept {
  if (mode == TscMode::none) return false;
  const TscSample first = sample_burst(cal);
  while (cal.raw_source() - first.raw_ns < kInitialBaselineNs) __builtin_ia32_pause();
  const TscSample second = sample_burst(cal);
  const uint64_t a = first.ticks, b = second.ticks;
  const int64_t raw_elapsed = second.raw_ns - first.raw_ns;
  if (b <= a || raw_elapsed < 1) return false;
  const uint64_t slope = slope_q32(raw_elapsed, b - a);
  if (slope == 0) return false;
  cal.last_ticks = b;
  cal.last_wall_ns = second.wall_ns;
  cal.last_raw_ns = second.raw_ns;
  cal.base_ticks = b;
  cal.base_wall_ns = second.wall_ns;
  cal.ns_per_tick_q32 = slope;
  cal.ticks_per_ns = static_cast<double>(b - a) / static_cast<double>(raw_elapsed);
  // Constant mode still stores the rate and returns true, but recalibrate will then skip its work.
  cal.valid = mode == TscMode::invariant;
  return true;
}

// Each early return leaves cal, the published mapping and session_copy as they were.
TscRecalibration TscClock::recalibrate(TscCalibrator& cal, TscCalibration& published,
                                       TscMapping& session_copy) noexcept {
  TscRecalibration out;
  if (!cal.valid) {
    QUOVIX_LOG_WARN(kSkipped);
    return out;
  }
  const TscSample s = sample_burst(cal);
  out.elapsed_ns = s.raw_ns - cal.last_raw_ns;
  if (out.elapsed_ns <= kMinRecalibrationNs || s.ticks <= cal.last_ticks) {
    QUOVIX_LOG_WARN(kSkipped);
    return out;
  }
  const uint64_t slope = slope_q32(out.elapsed_ns, s.ticks - cal.last_ticks);
  if (slope == 0) {
    QUOVIX_LOG_WARN(kSkipped);
    return out;
  }
  // Copied before cal is overwritten, since drift and rate change are measured against the
  // previous mapping.
  const TscMapping old = cal.mapping();
  out.drift_ns = s.wall_ns - tsc_to_wall_ns(old, s.ticks);
  // Wall time minus raw time over the same span: 10.005 s against 10 s is a step of 5,000,000 ns,
  // past the 1 ms warning limit.
  out.step_ns = (s.wall_ns - cal.last_wall_ns) - out.elapsed_ns;

  const double ticks_per_ns =
      static_cast<double>(s.ticks - cal.last_ticks) / static_cast<double>(out.elapsed_ns);
  cal.last_ticks = s.ticks;
  cal.last_wall_ns = s.wall_ns;
  cal.last_raw_ns = s.raw_ns;
  cal.base_ticks = s.ticks;
  cal.base_wall_ns = s.wall_ns;
  cal.ns_per_tick_q32 = slope;
  cal.ticks_per_ns = ticks_per_ns;
  cal.valid = true;

  const double seconds = static_cast<double>(out.elapsed_ns) / 1e9;
  out.wall_step = out.step_ns > kWallStepWarnNs || out.step_ns < -kWallStepWarnNs;
  if (out.wall_step) {
    QUOVIX_LOG_WARN(
        "host wall clock stepped by {} ns relative to CLOCK_MONOTONIC_RAW within {:.1f} s; "
        "the engine clock follows it",
        out.step_ns, seconds);
  }
  // Taking the step out leaves the rate error: drift 5,020,000 and step 5,000,000 over 10 s leave
  // 20,000 ns, or 2 ppm.
  const double ppm =
      seconds > 0 ? static_cast<double>(out.drift_ns - out.step_ns) / seconds / 1000.0 : 0.0;
  const double old_slope = static_cast<double>(old.ns_per_tick_q32);
  const double rate_change =
      old_slope > 0 ? (static_cast<double>(slope) - old_slope) / old_slope * 1e6 : 0.0;
  QUOVIX_LOG_INFO(
      "tsc recalibrated: drift {} ns over {:.1f} s ({:.3f} ppm excluding host steps), rate "
      "change {:.3f} ppm, {:.6f} GHz",
      out.drift_ns, seconds, ppm, rate_change, ticks_per_ns);

  const TscMapping fresh = cal.mapping();
  published.publish(fresh);
  session_copy = fresh;
  out.updated = true;
  return out;
}

}  // namespace quovix
