#pragma once
// What a venue publishes for other threads: the VenueStatus block (links, traffic, order,
// REST and rate-limit counters, latency summaries) and the RateStatus record of its local
// order budget, each a single-writer sequence lock (seqlock.hpp). Counters are signed
// 64-bit and count up from 0; fields a venue does not keep stay 0.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "quovix/venues/status/seqlock.hpp"

namespace quovix::venues {

// One latency channel over a time span, in ns; all zero when count is 0.
struct LatencySummary {
  uint64_t count;
  uint64_t p50;
  uint64_t p99;
  uint64_t p999;
  uint64_t max;
};
static_assert(sizeof(LatencySummary) == 40);

inline constexpr std::size_t kFeedSectionBytes = 240;

//     0  1 md_state   1 1 user_state   2 1 order_state     (0 down, 1 connecting, 2 live,
//                                                           3 stale)
//     4  4 books_synced               8 4 books_subscribed
//    12  4 replay_skipped (replay rows given up as unreadable)
//    16 .. 223  27 signed 64-bit counters, md_msgs .. last_md_ns, in declaration order
//   232 .. 591  nine LatencySummary: t2t, build, send since start, last minute, last hour
//   592 240 feed section (multicast-feed venues only)
//   832   8 order_batches (writes that carried orders since start: a corked batch or one
//             order written alone; orders over batches is the mean batch)         840 end
struct alignas(8) VenueStatus {
  uint8_t md_state;
  uint8_t user_state;
  uint8_t order_state;
  uint8_t reserved0;
  uint32_t books_synced;
  uint32_t books_subscribed;
  uint32_t replay_skipped;
  int64_t md_msgs;
  int64_t malformed;
  int64_t dropped;
  int64_t resyncs;
  int64_t orders;
  int64_t cancels;
  int64_t replaces;
  int64_t order_events;
  int64_t send_failures;
  int64_t shadows;
  int64_t swept;
  int64_t refused;
  int64_t rest_replies;
  int64_t rest_errors;
  int64_t rate_pauses;
  int64_t rate_refused_weight;
  int64_t rate_refused_10s;
  int64_t rate_refused_1m;
  int64_t rate_refused_1d;
  int64_t rate_refused_paused;
  int64_t clock_offset_ms;
  int64_t reconnects;
  int64_t replayed_fills;
  int64_t replay_runs;
  int64_t replay_failures;
  int64_t funding_events;
  int64_t last_md_ns;
  LatencySummary t2t_all;
  LatencySummary build_all;
  LatencySummary send_all;
  LatencySummary t2t_1m;
  LatencySummary build_1m;
  LatencySummary send_1m;
  LatencySummary t2t_1h;
  LatencySummary build_1h;
  LatencySummary send_1h;
  uint8_t feed[kFeedSectionBytes];
  uint64_t order_batches;
};
static_assert(sizeof(VenueStatus) == 840);
static_assert(offsetof(VenueStatus, books_synced) == 4);
static_assert(offsetof(VenueStatus, books_subscribed) == 8);
static_assert(offsetof(VenueStatus, replay_skipped) == 12);
static_assert(offsetof(VenueStatus, md_msgs) == 16);
static_assert(offsetof(VenueStatus, last_md_ns) == 224);
static_assert(offsetof(VenueStatus, t2t_all) == 232);
static_assert(offsetof(VenueStatus, t2t_1m) == 352);
static_assert(offsetof(VenueStatus, t2t_1h) == 472);
static_assert(offsetof(VenueStatus, feed) == 592);
static_assert(offsetof(VenueStatus, order_batches) == 832);
static_assert(kSeqlockRecord<VenueStatus>);

// The feed section of a multicast-feed venue (VenueStatus::feed); the status file copies it
// from byte 8 on.
struct FeedStatus {
  uint8_t feed_state;  // 0 no feed, 1 down, 2 snapshot, 3 live, 4 lost
  uint8_t rx_backend;  // 0 kernel, 1 AF_XDP, 2 DPDK
  uint8_t xdp_mode;
  uint8_t reserved[5];
  uint64_t packets;
  uint64_t bytes;
  uint64_t line_packets[2];
  uint64_t line_duplicates[2];
  int64_t line_mean_race_ns[2];
  int64_t line_largest_race_ns[2];
  uint64_t gaps;
  uint64_t recovered;
  uint64_t lost;
  uint64_t snapshots;
  uint64_t overflows;
  uint64_t most_slots_in_use;
  uint64_t requests;
  uint64_t bad_datagrams;
  uint64_t book_errors;
  uint64_t latency_samples;  // kernel receive to the venue's read, ns
  uint64_t latency_p50;
  uint64_t latency_p99;
  uint64_t latency_p999;
  uint64_t latency_largest;
  uint64_t xdp_rx_dropped;
  uint64_t xdp_rx_invalid_descs;
  uint64_t xdp_rx_ring_full;
  uint64_t xdp_fill_ring_empty;
  uint64_t xdp_passed_to_kernel;
};
static_assert(sizeof(FeedStatus) == kFeedSectionBytes);
static_assert(offsetof(FeedStatus, packets) == 8 && offsetof(FeedStatus, line_packets) == 24);
static_assert(offsetof(FeedStatus, gaps) == 88 && offsetof(FeedStatus, book_errors) == 152);
static_assert(offsetof(FeedStatus, latency_p50) == 168 && offsetof(FeedStatus, xdp_rx_dropped) == 200);

// One window of the order budget; {0, 0, 0, -1} when the window does not exist.
struct RateWindowStatus {
  int64_t interval_ms;
  int64_t used;     // 0 once the window has run out
  int64_t limit;
  int64_t allowed;  // floor(limit x share)
};
static_assert(sizeof(RateWindowStatus) == 32);

inline constexpr int64_t kRateStatusReserved = 9223372036854775807;

//     0 8 reserved (INT64_MAX)   8 32 orders_10s   40 32 orders_1m   72 32 orders_1d
//   104 32 weight (shortest weight window)         136 1 paused      137 1 published
//   144 8 orders_sent                                                152 end
struct alignas(8) RateStatus {
  int64_t reserved;
  RateWindowStatus orders_10s;
  RateWindowStatus orders_1m;
  RateWindowStatus orders_1d;
  RateWindowStatus weight;
  uint8_t paused;
  uint8_t published;
  uint8_t reserved1[6];
  uint64_t orders_sent;
};
static_assert(sizeof(RateStatus) == 152);
static_assert(offsetof(RateStatus, orders_10s) == 8 && offsetof(RateStatus, orders_1m) == 40);
static_assert(offsetof(RateStatus, orders_1d) == 72 && offsetof(RateStatus, weight) == 104);
static_assert(offsetof(RateStatus, paused) == 136 && offsetof(RateStatus, published) == 137);
static_assert(offsetof(RateStatus, orders_sent) == 144);
static_assert(kSeqlockRecord<RateStatus>);

inline constexpr RateWindowStatus kNoRateWindow{0, 0, 0, -1};

// Every window absent, not paused, not published yet.
constexpr RateStatus empty_rate_status() noexcept {
  return RateStatus{kRateStatusReserved, kNoRateWindow, kNoRateWindow, kNoRateWindow,
                    kNoRateWindow,       0,             0,             {},
                    0};
}

// The published VenueStatus of one venue: the adapter stages its counters in a block of
// its own and publishes a copy; read() runs on any thread.
class VenueStatusBlock {
 public:
  VenueStatusBlock() noexcept : published_{} {}

  void publish(const VenueStatus& staged) noexcept { seqlock_write(seq_, published_, staged); }
  // Up to 100 paused attempts, then for up to 100 ms yielding the CPU between attempts: a
  // writer preempted in the middle of its copy (a loaded machine) gets to finish it. Only
  // after that zeros: a torn copy would mix figures of two publishes.
  VenueStatus read() const noexcept {
    VenueStatus out;
    if (seqlock_read(seq_, published_, out)) return out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    do {
      std::this_thread::yield();
      if (seqlock_try_read(seq_, published_, out)) return out;
    } while (std::chrono::steady_clock::now() < until);
    std::memset(static_cast<void*>(&out), 0, sizeof out);
    return out;
  }
  // The same, saying whether the copy is stable.
  bool try_read(VenueStatus& out, int attempts = 100) const noexcept {
    return seqlock_read(seq_, published_, out, attempts);
  }
  std::atomic<uint32_t>& sequence() noexcept { return seq_; }

 private:
  alignas(64) std::atomic<uint32_t> seq_{0};
  VenueStatus published_;
};

}  // namespace quovix::venues
