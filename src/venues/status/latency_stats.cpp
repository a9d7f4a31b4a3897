/*
 * Turns the clock stamps of outgoing orders into build, send and decision-to-wire durations, and
 * reports their count, percentiles and maximum for all time and for two recent windows. note books
 * a single send at once or parks its stamps while a batch is open; book_batch later closes the
 * parked ones against one common end. Histograms hold raw ticks. snapshot first rotates each
 * channel's rings, then sums the parts of each window and converts the figures to nanoseconds.
 */
#include "quovix/venues/status/latency_stats.hpp"

#include <cstring>

namespace quovix::venues {
namespace {

// The rate is fixed point with 32 fraction bits: a q32 of 2^31 means 0.5 ns per tick, so 3000
// ticks give 1500 ns. The product can pass 64 bits, hence the 128-bit step; the remaining fraction
// is cut off.
uint64_t to_ns(uint64_t ticks, uint64_t q32) noexcept {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * q32) >> 32);
}

}  // namespace

// Bucket counts are added, so percentiles taken afterwards reflect the combined samples, which
// averaging two percentiles would not. An empty source returns early and cannot disturb min or
// max.
void merge_histogram(LatencyHistogram& into, const LatencyHistogram& from) noexcept {
  if (from.count == 0) return;
  for (uint32_t b = 0; b < kLatencyBuckets; ++b) into.buckets[b] += from.buckets[b];
  into.count += from.count;
  into.sum += from.sum;
  if (from.max > into.max) into.max = from.max;
  if (from.min < into.min) into.min = from.min;
}

void latency_percentiles(const LatencyHistogram& h, uint64_t ns_per_tick_q32,
                         LatencySummary& out) noexcept {
  if (h.count == 0) {
    out = LatencySummary{};
    return;
  }
  out.count = h.count;
  out.p50 = to_ns(h.percentile(0.5), ns_per_tick_q32);
  out.p99 = to_ns(h.percentile(0.99), ns_per_tick_q32);
  out.p999 = to_ns(h.percentile(0.999), ns_per_tick_q32);
  out.max = to_ns(h.max, ns_per_tick_q32);
}

namespace {
// Stamps out of order count as 0: an end of 100 and a start of 105 would otherwise wrap to a huge
// unsigned value.
uint64_t latency_ticks(uint64_t end, uint64_t start) noexcept { return end > start ? end - start : 0; }
}  // namespace

void LatencyStats::note(uint64_t engine, uint64_t build_start, uint64_t build_end,
                        uint64_t send_end) noexcept {
  if (in_batch) {
    ++batch_orders;
    // Once the stamp array is full, further orders of the batch fall through and are booked at
    // once with their own send_end.
    if (batch_count < kLatencyBatchStamps) {
      batch[batch_count++] = {engine, build_start, build_end};
      return;
    }
  } else {
    ++batches;
  }
  record(LatencyChannel::Build, latency_ticks(build_end, build_start));
  record(LatencyChannel::Send, latency_ticks(send_end, build_end));
  // An engine stamp of 0 means there is no decision time, so only build and send are recorded.
  if (engine != 0) record(LatencyChannel::DecisionToWire, latency_ticks(send_end, engine));
}

// Orders parked in a batch all get the same end, so an order built early shows a longer send time
// than one built last.
void LatencyStats::book_batch(uint64_t end) noexcept {
  in_batch = false;
  for (uint32_t i = 0; i < batch_count; ++i) {
    const BatchStamp& s = batch[i];
    record(LatencyChannel::Build, latency_ticks(s.build_end, s.build_start));
    record(LatencyChannel::Send, latency_ticks(end, s.build_end));
    if (s.engine != 0) record(LatencyChannel::DecisionToWire, latency_ticks(end, s.engine));
  }
  batch_count = 0;
  // batch_orders also counts orders that found the array full, and an empty batch adds nothing to
  // batches.
  if (batch_orders != 0) ++batches;
  batch_orders = 0;
}

LatencyStats::LatencyStats() noexcept {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  for (Channel& c : channels) {
    c.current.reset();
    for (LatencyHistogram& h : c.steps) h.reset();
    c.period.reset();
    for (LatencyHistogram& h : c.periods) h.reset();
    c.total.reset();
  }
}

// The current histogram goes into the period, the total and the step ring.
void LatencyStats::step(Channel& c) noexcept {
  merge_histogram(c.period, c.current);
  merge_histogram(c.total, c.current);
  // Once the ring has gone round, this overwrites the oldest step. The copy must precede the reset
  // of current below.
  c.steps[c.step_pos] = c.current;
  c.step_pos = (c.step_pos + 1) % kLatencyRing;
  c.current.reset();
  if (++c.steps_in_period == kLatencyStepsPerPeriod) {
    c.periods[c.period_pos] = c.period;
    c.period_pos = (c.period_pos + 1) % kLatencyRing;
    c.period.reset();
    c.steps_in_period = 0;
  }
}

void LatencyStats::rotate(Channel& c, int64_t now) noexcept {
  if (!c.started) {
    c.started = true;
    c.last_boundary = now;
    return;
  }
  if (now - c.last_boundary < kLatencyStepNs) return;
  const int64_t k = (now - c.last_boundary) / kLatencyStepNs;
  c.last_boundary += k * kLatencyStepNs;
  // After a long idle gap the work is capped, while the boundary above has still moved the full
  // distance.
  const int64_t n = k < kLatencyMaxSteps ? k : kLatencyMaxSteps;
  for (int64_t i = 0; i < n; ++i) step(c);
}

void LatencyStats::snapshot(const TscCalibration* calibration, int64_t now,
                            VenueStatus& status) noexcept {
  // An attempt that finds the writer mid-copy costs nothing; after the last one, zeros.
  constexpr int kAttempts = 1000;
  TscMapping mapping{};
  if (calibration != nullptr) {
    uint32_t seq = 0;
    for (int i = 0; i < kAttempts; ++i) {
      if (calibration->try_read(mapping, seq)) break;
      mapping = TscMapping{};
      __builtin_ia32_pause();
    }
  }
  snapshot(mapping, now, status);
}

// last_minute and last_hour must each point to three summaries, in the order t2t, build, send. The
// call changes the channels, since it rotates them before reading.
void LatencyStats::snapshot(const TscMapping& clock, int64_t now, LatencySummary& t2t_all,
                            LatencySummary& build_all, LatencySummary& send_all,
                            LatencySummary* last_minute, LatencySummary* last_hour) noexcept {
  // Summaries are written t2t, build, send; channels are numbered build, send, t2t.
  static constexpr uint32_t kOrder[3] = {2, 0, 1};
  LatencySummary* all[3] = {&t2t_all, &build_all, &send_all};
  // One scratch histogram on the stack (5 KiB): summing allocates nothing.
  LatencyHistogram sum;
  for (uint32_t i = 0; i < 3; ++i) {
    Channel& c = channels[kOrder[i]];
    rotate(c, now);

    sum = c.total;
    merge_histogram(sum, c.current);
    latency_percentiles(sum, clock.ns_per_tick_q32, *all[i]);

    // The ring holds only closed steps, so adding current counts no sample twice.
    sum = c.current;
    for (const LatencyHistogram& h : c.steps) merge_histogram(sum, h);
    latency_percentiles(sum, clock.ns_per_tick_q32, last_minute[i]);

    // Covers the open step, the steps already merged into the open period, and the closed periods;
    // these parts do not overlap.
    sum = c.current;
    merge_histogram(sum, c.period);
    for (const LatencyHistogram& h : c.periods) merge_histogram(sum, h);
    latency_percentiles(sum, clock.ns_per_tick_q32, last_hour[i]);
  }
}

}  // namespace quovix::venues
