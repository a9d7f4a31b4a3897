#pragma once
// A venue's order-path latency histograms, in TSC ticks, by channel: 0 build (request
// built and signed), 1 send (built to written), 2 decision to wire (the engine's stamp
// to written). Each channel keeps the open 10 s step, the last six closed steps, the open
// 10 min period (the closed steps of it), the last six closed periods and the total since
// start, so a publication can summarise the last minute, the last hour and everything
// without keeping samples. Venue thread only; recording is one bucket increment and four
// field updates.

#include <cstdint>

#include "quovix/core/clock.hpp"
#include "quovix/core/latency_histogram.hpp"
#include "quovix/venues/status/venue_status.hpp"

namespace quovix::venues {

enum class LatencyChannel : uint8_t { Build = 0, Send = 1, DecisionToWire = 2 };

inline constexpr uint32_t kLatencyChannels = 3;
inline constexpr uint32_t kLatencyRing = 6;
inline constexpr int64_t kLatencyStepNs = 10'000'000'000;
inline constexpr uint32_t kLatencyStepsPerPeriod = 60;
// 70 minutes of steps empty every ring; a longer gap changes nothing more.
inline constexpr int64_t kLatencyMaxSteps = 420;
inline constexpr uint32_t kLatencyBatchStamps = 64;

// The order path's stamps (build start and end, written): plain RDTSC. A serialising read
// waits for the loads still outstanding from the order's admission (about 150 ns an order
// on the Binance Spot session path) instead of letting them overlap the request's build;
// the stamps only feed these histograms.
inline uint64_t order_stamp_tsc() noexcept { return TscClock::tsc_source(); }

// Adds from into into: buckets, count and sum added, max and min merged.
void merge_histogram(LatencyHistogram& into, const LatencyHistogram& from) noexcept;
// p50, p99, p999 and max of h converted with ns_per_tick_q32 (32.32 fixed point).
void latency_percentiles(const LatencyHistogram& h, uint64_t ns_per_tick_q32,
                         LatencySummary& out) noexcept;

struct LatencyStats {
  struct Channel {
    LatencyHistogram current;
    LatencyHistogram steps[kLatencyRing];
    LatencyHistogram period;
    LatencyHistogram periods[kLatencyRing];
    LatencyHistogram total;
    int64_t last_boundary;
    uint32_t step_pos;
    uint32_t period_pos;
    uint32_t steps_in_period;
    bool started;
  };
  // One order of a batch: {engine stamp, build start, build end}.
  struct BatchStamp {
    uint64_t engine;
    uint64_t build_start;
    uint64_t build_end;
  };

  Channel channels[kLatencyChannels];
  BatchStamp batch[kLatencyBatchStamps];
  uint32_t batch_count;
  // Orders noted in the open batch, kept stamps or not; the writes that carried orders
  // since start (a batch, or an order written alone).
  uint32_t batch_orders;
  uint64_t batches;
  bool in_batch;

  LatencyStats() noexcept;

  void record(LatencyChannel channel, uint64_t ticks) noexcept {
    channels[static_cast<uint8_t>(channel)].current.record(ticks);
  }

  // One request written at send_end: kept for the batch's flush while a batch is open and
  // has room, else booked now (engine 0: no decision-to-wire sample).
  void note(uint64_t engine, uint64_t build_start, uint64_t build_end,
            uint64_t send_end) noexcept;
  // The next note is kept for the batch's flush (its send_end is not read).
  bool keeps_next() const noexcept { return in_batch && batch_count < kLatencyBatchStamps; }
  // The batch was flushed at end: its kept requests are booked and the batch closed.
  void book_batch(uint64_t end) noexcept;

  // Rotates the steps up to now (monotonic ns) and writes the nine summaries; the three
  // last-minute and the three last-hour records are consecutive (t2t, build, send), as in
  // VenueStatus. clock is a stable copy of the calibration record.
  void snapshot(const TscMapping& clock, int64_t now, LatencySummary& t2t_all,
                LatencySummary& build_all, LatencySummary& send_all,
                LatencySummary* last_minute, LatencySummary* last_hour) noexcept;
  // The same into the nine summaries of a status block, with the batch count.
  void snapshot(const TscMapping& clock, int64_t now, VenueStatus& status) noexcept {
    snapshot(clock, now, status.t2t_all, status.build_all, status.send_all, &status.t2t_1m,
             &status.t2t_1h);
    status.order_batches = batches;
  }
  // The same with a stable copy of the session's calibration (none: every latency 0 ns).
  void snapshot(const TscCalibration* calibration, int64_t now, VenueStatus& status) noexcept;

 private:
  static void rotate(Channel& c, int64_t now) noexcept;
  static void step(Channel& c) noexcept;
};

}  // namespace quovix::venues
