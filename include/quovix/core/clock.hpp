#pragma once
// Clocks: wall (CLOCK_REALTIME), monotonic (CLOCK_MONOTONIC), and the engine's
// time-stamp-counter clock mapped to wall nanoseconds. All times are signed 64-bit
// nanoseconds.
//
// The mapping from ticks to wall time is measured against CLOCK_MONOTONIC_RAW by a
// TscCalibrator on the session's main thread and reaches the engine thread through a
// TscCalibration under a sequence lock.

#include <atomic>
#include <cstdint>

namespace quovix {

int64_t wall_clock_ns() noexcept;  // CLOCK_REALTIME
int64_t mono_clock_ns() noexcept;  // CLOCK_MONOTONIC
int64_t raw_clock_ns() noexcept;   // CLOCK_MONOTONIC_RAW

// Idle policy of spinning threads ([engine] spin_mode).
enum class SpinMode : uint8_t { busy = 0, adaptive = 1 };

// What /proc/cpuinfo says of the time-stamp counter. Only `invariant` gives a mapping
// the engine may use; `constant` is measured but not trusted across idle states.
enum class TscMode : uint8_t { none = 0, constant = 1, invariant = 2 };

using TickSource = uint64_t (*)() noexcept;
using NanoSource = int64_t (*)() noexcept;

// Ticks to wall nanoseconds: base_wall_ns + ((t - base_ticks) * ns_per_tick_q32) >> 32,
// the tick difference signed so a stamp slightly before the base maps correctly.
struct TscMapping {
  uint64_t base_ticks = 0;
  int64_t base_wall_ns = 0;
  uint64_t ns_per_tick_q32 = 0;  // unsigned 32.32 fixed point
  double ticks_per_ns = 0.0;     // the processor's rate in GHz
  bool valid = false;
};

inline int64_t tsc_to_wall_ns(const TscMapping& m, uint64_t ticks) noexcept {
  const auto delta = static_cast<__int128>(static_cast<int64_t>(ticks - m.base_ticks));
  return m.base_wall_ns +
         static_cast<int64_t>((delta * static_cast<__int128>(m.ns_per_tick_q32)) >> 32);
}

// One bracketed reading of the three sources.
struct TscSample {
  uint64_t ticks = 0;  // midpoint of the tightest bracketing pair
  int64_t wall_ns = 0;
  int64_t raw_ns = 0;
};

// The session's calibration state; owned by the session's main-loop thread.
struct TscCalibrator {
  TickSource tick_source = nullptr;
  NanoSource wall_source = nullptr;
  NanoSource raw_source = nullptr;
  // last sample
  uint64_t last_ticks = 0;
  int64_t last_wall_ns = 0;
  int64_t last_raw_ns = 0;
  // current mapping
  uint64_t base_ticks = 0;
  int64_t base_wall_ns = 0;
  uint64_t ns_per_tick_q32 = 0;
  double ticks_per_ns = 0.0;
  bool valid = false;

  TscMapping mapping() const noexcept {
    return {base_ticks, base_wall_ns, ns_per_tick_q32, ticks_per_ns, valid};
  }
};

// The mapping as published to the engine clock. One writer, one reader: the sequence is
// odd exactly while a write is in progress.
struct alignas(64) TscCalibration {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint64_t> base_ticks{0};
  std::atomic<int64_t> base_wall_ns{0};
  std::atomic<uint64_t> ns_per_tick_q32{0};
  std::atomic<double> ticks_per_ns{0.0};
  std::atomic<bool> valid{false};

  void publish(const TscMapping& m) noexcept;
  // A whole mapping and the (even) sequence it was read at, or false when a write was
  // in progress or happened during the read; the caller tries again later.
  bool try_read(TscMapping& out, uint32_t& seq) const noexcept;
};

// What one re-measurement did, for the caller and for tests; the log lines say the same.
struct TscRecalibration {
  bool updated = false;     // a new mapping was taken and published
  bool wall_step = false;   // the wall clock moved more than 1 ms beyond the raw clock
  int64_t drift_ns = 0;     // wall time minus the old mapping's reading
  int64_t step_ns = 0;
  int64_t elapsed_ns = 0;   // raw time since the previous sample
};

// The engine's clock. now() is one counter read, a 64x64->128 multiplication and a
// shift when the published mapping is valid, and clock_gettime(CLOCK_REALTIME)
// otherwise (no mapping yet, or a counter that is not invariant). A new publication
// is picked up on the next now(); the engine steps to it.
class TscClock {
 public:
  // published may be null: the clock then always reads the wall clock.
  explicit TscClock(const TscCalibration* published = nullptr,
                    TickSource ticks = nullptr) noexcept;

  int64_t now() noexcept {
    if (published_ != nullptr) {
      const uint32_t seq = published_->sequence.load(std::memory_order_acquire);
      if (seq != seen_seq_) refresh(seq);
    }
    if (!mapping_.valid) return wall_clock_ns();
    return tsc_to_wall_ns(mapping_, ticks_ != nullptr ? ticks_() : tsc_source());
  }
  // The wall time of a counter reading the caller took: one read stamps an arrival's
  // ticks and its wall time. The wall clock itself while no valid mapping is published.
  int64_t wall_at(uint64_t ticks) noexcept {
    if (published_ != nullptr) {
      const uint32_t seq = published_->sequence.load(std::memory_order_acquire);
      if (seq != seen_seq_) refresh(seq);
    }
    if (!mapping_.valid) return wall_clock_ns();
    return tsc_to_wall_ns(mapping_, ticks);
  }
  bool using_tsc() const noexcept { return mapping_.valid; }
  const TscMapping& mapping() const noexcept { return mapping_; }

  // Sources handed to the calibrator.
  static int64_t realtime_source() noexcept;  // CLOCK_REALTIME
  static int64_t raw_source() noexcept;       // CLOCK_MONOTONIC_RAW
  // Plain RDTSC: not serialising, so it may be reordered with nearby loads.
  static uint64_t tsc_source() noexcept {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<uint64_t>(hi) << 32) | lo;
  }
  // RDTSCP, which waits for earlier instructions; LFENCE+RDTSC where the processor
  // lacks RDTSCP (some virtual CPUs).
  static uint64_t tsc_serialising_source() noexcept;

  // The mode from a cpuinfo file: the first line that begins with "flags" decides.
  static TscMode detect_mode(const char* cpuinfo_path) noexcept;
  // detect_mode("/proc/cpuinfo"), read once per process.
  static TscMode process_mode() noexcept;

  // 32 bracketed readings; the tightest pair wins.
  static TscSample sample_burst(const TscCalibrator& cal) noexcept;

  // Initial mapping: two bursts 50 ms of raw time apart. Returns true when a mapping
  // was measured (valid only in the invariant mode); false leaves the calibrator as it
  // was. Does nothing in mode none.
  static bool calibrate(TscCalibrator& cal, TscMode mode) noexcept;

  // Periodic re-measurement: on success updates the calibrator, publishes the mapping
  // and writes it into session_copy. Skips (with a warning) without a valid mapping or
  // with less than half a second of raw time since the last sample.
  static TscRecalibration recalibrate(TscCalibrator& cal, TscCalibration& published,
                                      TscMapping& session_copy) noexcept;

 private:
  void refresh(uint32_t seq) noexcept;

  const TscCalibration* published_;
  TickSource ticks_;
  uint32_t seen_seq_ = 0;
  TscMapping mapping_{};
};

// A tick source read inline when it is the counter itself: publication paths read it per
// event, and the indirect call would cost about as much as the read.
inline uint64_t read_ticks(TickSource source) noexcept {
  return source == &TscClock::tsc_source ? TscClock::tsc_source() : source();
}

}  // namespace quovix
