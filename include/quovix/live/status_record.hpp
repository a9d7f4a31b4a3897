#pragma once
// The session's status snapshot: the record the session keeps in its own memory and
// copies into the shared-memory status file at file offset 8, after an 8-byte sequence
// word (even = stable, odd = a copy in progress). Little-endian, fixed offsets: other
// processes read this. Offsets below are record offsets; file offset = record + 8.
//
//      0 magic "QVSSTAT1"   8 version 21   12 pid   16 session   24 started   32 updated
//     40 state  41 dry_run  42 venues  43 kill_reason  44 latched  45 flatten_state
//     46 record_kind (0 session, 1 gateway)   48 flatten_left   56 flatten_orders
//     64 engine name (32)   96 strategy name (32)
//    128 events  136 book_updates  144 orders  152 cancels  160 replaces  168 fills
//    176 risk_rejects  184 kills  192 kill_flags (u32)  196 venue_kills (u32)
//    200 realized  208 unrealized  216 fees  224 carried  232 funding (not shown)
//    240 venue_rejects  248 balance_withheld  256 risk reasons (6 x 16)
//    352 venue reasons (6 x 16)  448 presence, two-sided time (not shown)
//    464 bucket_tokens (-1: no bucket)  472 next_token_ns  480 orders_per_sec  484 burst
//    488 params_applied  496 last_seq  504 last_update  512 control_published
//    520 control_applied  528 origin  536 source (40)  576 latency rows (7 x 40)
//    856 venue blocks (8 x 704)   6488 underlying rows (8 x 40)
//   6808 balance rows in use   6816 balance rows (32 x 64)
//   8864 perpetual rows in use 8872 perpetual rows (32 x 104)
//  12200 gateway region (19,216; zero in a session's file)   31416 treasury (72)
//  31488 instrument blocks in use   31492 metric rows in use
//  31496 instrument blocks (256 x 376)   127752 metric rows (32 x 32)   128776 end

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "quovix/core/engine_status.hpp"
#include "quovix/venues/status/venue_status.hpp"

namespace quovix::live {

inline constexpr std::size_t kStatusFileBytes = 128'784;
inline constexpr std::size_t kStatusRecordBytes = 128'776;
inline constexpr std::size_t kStatusRecordAt = 8;
inline constexpr uint32_t kStatusVersion = 21;
inline constexpr char kStatusMagic[8] = {'Q', 'V', 'S', 'S', 'T', 'A', 'T', '1'};

inline constexpr uint32_t kStatusVenueBlocks = 8;
inline constexpr uint32_t kStatusUnderlyingRows = 8;
inline constexpr uint32_t kStatusBalanceRows = 32;
inline constexpr uint32_t kStatusPerpRows = 32;
inline constexpr uint32_t kStatusInstrumentBlocks = 256;
inline constexpr uint32_t kStatusMetricRows = 32;
inline constexpr uint32_t kStatusLatencyRows = 7;
inline constexpr uint32_t kStatusReasonRows = 6;
inline constexpr std::size_t kStatusGatewayBytes = 19'216;

enum class StatusState : uint8_t { starting = 0, running = 1, stopping = 2, stopped = 3 };

// One entry of a reject-reason list, largest counts first.
struct StatusReasonCount {
  uint64_t count;
  uint8_t reason;  // RejectReason
  uint8_t zero0[7];
};
static_assert(sizeof(StatusReasonCount) == 16);

// count, then four durations in ns.
struct StatusLatencyRow {
  int64_t count;
  int64_t p50;
  int64_t p99;
  int64_t p999;
  int64_t max;
};
static_assert(sizeof(StatusLatencyRow) == 40);

// One order-budget window: allowed = 0 without a limit, else the limit capped by the
// venue's current share (when it has one).
struct StatusOrderWindow {
  int64_t interval_ms;  // not shown
  int64_t used;
  int64_t allowed;
  int64_t limit;  // 0: the venue has no such window
};
static_assert(sizeof(StatusOrderWindow) == 32);

// Venue block, 704 bytes. The three state bytes at 464 are bytes 0..2 of the venue's feed
// section (VenueStatus at 592) and the figures from 472 on are its bytes 8..239, in order:
// a multicast-feed venue lays out its feed section as this block does.
//    0 name (24)  24 md, user, order link  27 killed  28 kill reason
//   32 books synced, books   40 md_msgs  48 resyncs  56 orders  64 cancels  72 replaces
//   80 events  88 reconnects  96 rest_errors  104 rest replies  112 clock offset ms
//  120 fill audit: audits, failed, missing, phantom, differ, twice
//  168 order windows: 10 s, 1 min, 1 day, weight   296 sending paused  297 budget active
//  304 refused: weight, 10 s, 1 min, 1 day, paused
//  344 tick-to-trade since start, last minute, last hour (count, p50, p99, p99.9, max)
//  464 feed state  465 rx back end  466 AF_XDP mode   472 .. 703 feed figures
struct StatusVenue {
  char name[24];
  uint8_t md_link;
  uint8_t user_link;
  uint8_t order_link;
  uint8_t killed;
  uint8_t kill_reason;  // KillReason
  uint8_t zero0[3];
  uint32_t books_synced;
  uint32_t books_total;
  int64_t md_msgs;
  int64_t resyncs;
  int64_t orders;
  int64_t cancels;
  int64_t replaces;
  int64_t events;
  int64_t reconnects;
  int64_t rest_errors;
  int64_t rest_replies;
  int64_t clock_offset_ms;
  uint64_t audits;
  uint64_t audits_failed;
  uint64_t fills_missing;
  uint64_t fills_phantom;
  uint64_t fills_differ;
  uint64_t fills_twice;
  StatusOrderWindow windows[4];
  uint8_t budget_paused;
  uint8_t budget_active;
  uint8_t zero1[6];
  int64_t refused_weight;
  int64_t refused_10s;
  int64_t refused_1m;
  int64_t refused_1d;
  int64_t refused_paused;
  venues::LatencySummary t2t_all;
  venues::LatencySummary t2t_1m;
  venues::LatencySummary t2t_1h;
  uint8_t feed_state;  // 0 no feed, 1 down, 2 snapshot, 3 live, 4 lost
  uint8_t rx_backend;  // 0 kernel, 1 AF_XDP, 2 DPDK
  uint8_t xdp_mode;    // 1 zero-copy, 2 native copy, 3 generic
  uint8_t zero2[5];
  uint64_t feed_packets;
  uint64_t feed_spare0;
  uint64_t feed_packets_a;
  uint64_t feed_packets_b;
  uint64_t feed_spare1[4];
  int64_t feed_skew_a;
  int64_t feed_skew_b;
  uint64_t feed_gaps;
  uint64_t feed_recovered;
  uint64_t feed_lost;
  uint64_t feed_snapshots;
  uint64_t feed_spare2;
  uint64_t feed_reordered;
  uint64_t feed_spare3[4];
  uint64_t k2t0_p50;
  uint64_t k2t0_p99;
  uint64_t feed_spare4[2];
  uint64_t xdp_rx_dropped;
  uint64_t xdp_rx_invalid_descs;
  uint64_t xdp_rx_ring_full;
  uint64_t xdp_fill_ring_empty;
  uint64_t xdp_fallback;
};
static_assert(sizeof(StatusVenue) == 704);
static_assert(offsetof(StatusVenue, md_link) == 24 && offsetof(StatusVenue, killed) == 27);
static_assert(offsetof(StatusVenue, kill_reason) == 28);
static_assert(offsetof(StatusVenue, books_synced) == 32 &&
              offsetof(StatusVenue, books_total) == 36);
static_assert(offsetof(StatusVenue, md_msgs) == 40 && offsetof(StatusVenue, resyncs) == 48);
static_assert(offsetof(StatusVenue, orders) == 56 && offsetof(StatusVenue, cancels) == 64);
static_assert(offsetof(StatusVenue, replaces) == 72 && offsetof(StatusVenue, events) == 80);
static_assert(offsetof(StatusVenue, reconnects) == 88 && offsetof(StatusVenue, rest_errors) == 96);
static_assert(offsetof(StatusVenue, rest_replies) == 104);
static_assert(offsetof(StatusVenue, clock_offset_ms) == 112);
static_assert(offsetof(StatusVenue, audits) == 120 && offsetof(StatusVenue, fills_twice) == 160);
static_assert(offsetof(StatusVenue, windows) == 168);
static_assert(offsetof(StatusVenue, budget_paused) == 296);
static_assert(offsetof(StatusVenue, budget_active) == 297);
static_assert(offsetof(StatusVenue, refused_weight) == 304);
static_assert(offsetof(StatusVenue, refused_paused) == 336);
static_assert(offsetof(StatusVenue, t2t_all) == 344);
static_assert(offsetof(StatusVenue, t2t_1m) + offsetof(venues::LatencySummary, p99) == 400);
static_assert(offsetof(StatusVenue, t2t_1h) + offsetof(venues::LatencySummary, p99) == 440);
static_assert(offsetof(StatusVenue, t2t_all) + offsetof(venues::LatencySummary, p50) == 352);
static_assert(offsetof(StatusVenue, feed_state) == 464 && offsetof(StatusVenue, xdp_mode) == 466);
static_assert(offsetof(StatusVenue, feed_packets) == 472);
static_assert(offsetof(StatusVenue, feed_packets_a) == 488);
static_assert(offsetof(StatusVenue, feed_packets_b) == 496);
static_assert(offsetof(StatusVenue, feed_skew_a) == 536 &&
              offsetof(StatusVenue, feed_skew_b) == 544);
static_assert(offsetof(StatusVenue, feed_gaps) == 552 &&
              offsetof(StatusVenue, feed_snapshots) == 576);
static_assert(offsetof(StatusVenue, feed_reordered) == 592);
static_assert(offsetof(StatusVenue, k2t0_p50) == 632 && offsetof(StatusVenue, k2t0_p99) == 640);
static_assert(offsetof(StatusVenue, xdp_rx_dropped) == 664);
static_assert(offsetof(StatusVenue, xdp_fallback) == 696);
// Where the feed section's figures start (its first eight bytes hold the state bytes).
inline constexpr std::size_t kFeedFiguresAt = 8;
static_assert(venues::kFeedSectionBytes - kFeedFiguresAt ==
              sizeof(StatusVenue) - offsetof(StatusVenue, feed_packets));

// Underlying row, 40 bytes; an empty name marks an unused row.
struct StatusUnderlyingRow {
  char name[16];
  uint8_t has_mark;
  uint8_t zero0[7];
  int64_t net;
  int64_t max_net;  // 0 or less: no limit
};
static_assert(sizeof(StatusUnderlyingRow) == 40);
static_assert(offsetof(StatusUnderlyingRow, has_mark) == 16);
static_assert(offsetof(StatusUnderlyingRow, net) == 24);
static_assert(offsetof(StatusUnderlyingRow, max_net) == 32);

// Balance row, 64 bytes.
struct StatusBalanceRow {
  char asset[12];         // at most 9 bytes used
  uint8_t venue;          // 8 or more: unknown
  uint8_t account_level;  // the account's own line (equity, margin)
  uint8_t valid;
  uint8_t zero0;
  int64_t free;
  int64_t locked;
  int64_t total;
  int64_t equity;
  int64_t maintenance;
  int64_t available;  // not shown
};
static_assert(sizeof(StatusBalanceRow) == 64);
static_assert(offsetof(StatusBalanceRow, venue) == 12 && offsetof(StatusBalanceRow, valid) == 14);
static_assert(offsetof(StatusBalanceRow, free) == 16 && offsetof(StatusBalanceRow, total) == 32);
static_assert(offsetof(StatusBalanceRow, maintenance) == 48);
static_assert(offsetof(StatusBalanceRow, available) == 56);

// Perpetual row, 104 bytes. Ages are -1 when there is none.
struct StatusPerpRow {
  char symbol[24];  // "?" when the instrument is unknown
  uint8_t venue;    // 8 or more: unknown
  uint8_t valued;
  uint8_t mark_stale;
  uint8_t funding_stale;
  uint8_t zero0[4];
  int64_t index;
  int64_t mark;
  int64_t funding_rate_e8;  // per interval, 1e-8 (1 bp = 10,000)
  int64_t funding_interval_ns;
  int64_t next_funding_ns;
  int64_t open_interest;
  int64_t mark_age_ns;
  int64_t funding_age_ns;  // negative: no funding rate received
  int64_t index_age_ns;
};
static_assert(sizeof(StatusPerpRow) == 104);
static_assert(offsetof(StatusPerpRow, venue) == 24 && offsetof(StatusPerpRow, funding_stale) == 27);
static_assert(offsetof(StatusPerpRow, index) == 32 && offsetof(StatusPerpRow, mark) == 40);
static_assert(offsetof(StatusPerpRow, funding_rate_e8) == 48);
static_assert(offsetof(StatusPerpRow, funding_interval_ns) == 56);
static_assert(offsetof(StatusPerpRow, next_funding_ns) == 64);
static_assert(offsetof(StatusPerpRow, open_interest) == 72);
static_assert(offsetof(StatusPerpRow, mark_age_ns) == 80);
static_assert(offsetof(StatusPerpRow, funding_age_ns) == 88);
static_assert(offsetof(StatusPerpRow, index_age_ns) == 96);

// Treasury block, 72 bytes: sums over all pools.
struct StatusTreasury {
  uint32_t pools;
  uint32_t in_flight;
  int64_t planned;
  int64_t dry_run_plans;
  int64_t sent;
  int64_t done;
  int64_t failed;
  int64_t timed_out;
  int64_t limited;
  int64_t errors;
};
static_assert(sizeof(StatusTreasury) == 72);
static_assert(offsetof(StatusTreasury, planned) == 8 &&
              offsetof(StatusTreasury, dry_run_plans) == 16);
static_assert(offsetof(StatusTreasury, sent) == 24 && offsetof(StatusTreasury, errors) == 64);

// Instrument block, 376 bytes: the symbol, then the engine's row unchanged. A side's
// note (24 bytes) and budget sit in the 40 bytes of its quote record.
struct StatusInstrumentBlock {
  char symbol[24];  // zero when the instrument is not in the table
  StatusInstrument row;
};
static_assert(sizeof(StatusInstrumentBlock) == 376);
static_assert(offsetof(StatusInstrumentBlock, row) + offsetof(StatusInstrument, bid) == 72);
static_assert(offsetof(StatusInstrumentBlock, row) + offsetof(StatusInstrument, ask) == 224);
inline constexpr std::size_t kSideNoteAt = 112;  // in a StatusSide
inline constexpr std::size_t kSideNoteBytes = 24;
inline constexpr std::size_t kSideBudgetAt = 136;

struct StatusMetric {
  char name[24];
  int64_t value;
};
static_assert(sizeof(StatusMetric) == 32);

struct StatusSnapshot {
  char magic[8];
  uint32_t version;
  uint32_t pid;
  uint64_t session;
  int64_t started;
  int64_t updated;
  uint8_t state;  // StatusState
  uint8_t dry_run;
  uint8_t venues;
  uint8_t kill_reason;
  uint8_t latched;
  uint8_t flatten_state;  // 0 none, 1 working, 2 flat, 3 timed out, 4 stopped
  uint8_t record_kind;
  uint8_t zero0;
  uint32_t flatten_left;
  uint32_t zero1;
  uint64_t flatten_orders;
  char engine[32];
  char strategy[32];
  uint64_t events;
  uint64_t book_updates;
  uint64_t orders;
  uint64_t cancels;
  uint64_t replaces;
  uint64_t fills;
  uint64_t risk_rejects;
  uint64_t kills;
  uint32_t kill_flags;  // bit 0 the account, bit v + 1 venue v
  uint32_t venue_kills;
  int64_t realized;
  int64_t unrealized;
  int64_t fees;
  int64_t carried;
  int64_t funding;
  uint64_t venue_rejects;
  uint64_t balance_withheld;
  StatusReasonCount risk_reasons[kStatusReasonRows];
  StatusReasonCount venue_reasons[kStatusReasonRows];
  int64_t presence_ns;
  int64_t two_sided_ns;
  int64_t bucket_tokens;
  int64_t next_token_ns;
  uint32_t orders_per_sec;
  uint32_t burst;
  uint64_t params_applied;
  uint64_t last_seq;
  int64_t last_update;
  uint64_t control_published;
  uint64_t control_applied;
  uint8_t origin;  // 1 control socket
  uint8_t zero2[7];
  char source[40];
  StatusLatencyRow latency[kStatusLatencyRows];
  StatusVenue venue_blocks[kStatusVenueBlocks];
  StatusUnderlyingRow underlyings[kStatusUnderlyingRows];
  uint32_t balance_count;
  uint32_t zero3;
  StatusBalanceRow balances[kStatusBalanceRows];
  uint32_t perp_count;
  uint32_t zero4;
  StatusPerpRow perps[kStatusPerpRows];
  uint8_t gateway[kStatusGatewayBytes];
  StatusTreasury treasury;
  uint32_t instrument_count;
  uint32_t metric_count;
  StatusInstrumentBlock instruments[kStatusInstrumentBlocks];
  StatusMetric metrics[kStatusMetricRows];
};
static_assert(sizeof(StatusSnapshot) == kStatusRecordBytes);
static_assert(kStatusRecordAt + kStatusRecordBytes == kStatusFileBytes);
static_assert(std::is_trivially_copyable_v<StatusSnapshot>);
static_assert(offsetof(StatusSnapshot, version) == 8 && offsetof(StatusSnapshot, pid) == 12);
static_assert(offsetof(StatusSnapshot, session) == 16 && offsetof(StatusSnapshot, updated) == 32);
static_assert(offsetof(StatusSnapshot, state) == 40 && offsetof(StatusSnapshot, venues) == 42);
static_assert(offsetof(StatusSnapshot, record_kind) == 46);
static_assert(offsetof(StatusSnapshot, flatten_left) == 48);
static_assert(offsetof(StatusSnapshot, flatten_orders) == 56);
static_assert(offsetof(StatusSnapshot, engine) == 64 && offsetof(StatusSnapshot, strategy) == 96);
static_assert(offsetof(StatusSnapshot, events) == 128 && offsetof(StatusSnapshot, kills) == 184);
static_assert(offsetof(StatusSnapshot, kill_flags) == 192);
static_assert(offsetof(StatusSnapshot, venue_kills) == 196);
static_assert(offsetof(StatusSnapshot, realized) == 200 &&
              offsetof(StatusSnapshot, carried) == 224);
static_assert(offsetof(StatusSnapshot, venue_rejects) == 240);
static_assert(offsetof(StatusSnapshot, balance_withheld) == 248);
static_assert(offsetof(StatusSnapshot, risk_reasons) == 256);
static_assert(offsetof(StatusSnapshot, venue_reasons) == 352);
static_assert(offsetof(StatusSnapshot, presence_ns) == 448);
static_assert(offsetof(StatusSnapshot, bucket_tokens) == 464);
static_assert(offsetof(StatusSnapshot, orders_per_sec) == 480 &&
              offsetof(StatusSnapshot, burst) == 484);
static_assert(offsetof(StatusSnapshot, params_applied) == 488);
static_assert(offsetof(StatusSnapshot, last_update) == 504);
static_assert(offsetof(StatusSnapshot, control_published) == 512);
static_assert(offsetof(StatusSnapshot, control_applied) == 520);
static_assert(offsetof(StatusSnapshot, origin) == 528 && offsetof(StatusSnapshot, source) == 536);
static_assert(offsetof(StatusSnapshot, latency) == 576);
static_assert(offsetof(StatusSnapshot, venue_blocks) == 856);
static_assert(offsetof(StatusSnapshot, underlyings) == 6488);
static_assert(offsetof(StatusSnapshot, balance_count) == 6808);
static_assert(offsetof(StatusSnapshot, balances) == 6816);
static_assert(offsetof(StatusSnapshot, perp_count) == 8864);
static_assert(offsetof(StatusSnapshot, perps) == 8872);
static_assert(offsetof(StatusSnapshot, gateway) == 12200);
static_assert(offsetof(StatusSnapshot, treasury) == 31416);
static_assert(offsetof(StatusSnapshot, instrument_count) == 31488);
static_assert(offsetof(StatusSnapshot, metric_count) == 31492);
static_assert(offsetof(StatusSnapshot, instruments) == 31496);
static_assert(offsetof(StatusSnapshot, metrics) == 127752);

// A fresh record: zero except the magic, the version, -1 tokens (no bucket), -1 mark and
// funding ages of every perpetual row and not_wanted on both sides of every instrument.
void fresh_status_record(StatusSnapshot& record) noexcept;

// Text of a zero-padded field: up to its first zero byte, or its full width.
std::string_view status_text_field(const char* field, std::size_t width) noexcept;
template <std::size_t N>
std::string_view status_text_field(const char (&field)[N]) noexcept {
  return status_text_field(field, N);
}
// At most width - 1 bytes of text, the rest zero.
void set_status_text(char* field, std::size_t width, std::string_view text) noexcept;

}  // namespace quovix::live
