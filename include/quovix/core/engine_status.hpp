#pragma once
// What the engine publishes for other threads: the counters record (copied word by word
// without synchronisation), the status block and the latency summary (each copied under
// a sequence lock), the sequence lock itself, and the statistics record of the journal.
// Little-endian, fixed offsets: other processes read these.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "quovix/core/latency_histogram.hpp"

namespace quovix {

inline constexpr std::size_t kRejectCodes = 69;  // RejectReason codes 0..68

// Counters record, 1,272 bytes:
//    0 events stepped          8 book updates        16 new orders       24 cancels
//   32 replaces               40 fills              48 risk rejects      56 journal drops
//   64 store drops            72 order ring drops   80 timers fired      88 realized
//   96 unrealized            104 fees              112 tick_to_trade p50 120 p99
//  128 venue rejects         136 risk rejects by code (69)   688 venue rejects by code (69)
// 1240 funding              1248 quotes withheld by the balance check
// 1256 last kill reason     1264 time of the last kill
struct EngineCounters {
  uint64_t events;
  uint64_t book_updates;
  uint64_t new_orders;
  uint64_t cancels;
  uint64_t replaces;
  uint64_t fills;
  uint64_t risk_rejects;
  uint64_t journal_dropped;
  uint64_t store_dropped;
  uint64_t order_ring_dropped;
  uint64_t timers_fired;
  int64_t realized;
  int64_t unrealized;
  int64_t fees;
  uint64_t tick_to_trade_p50_ns;
  uint64_t tick_to_trade_p99_ns;
  uint64_t venue_rejects;
  uint64_t risk_rejects_by_code[kRejectCodes];
  uint64_t venue_rejects_by_code[kRejectCodes];
  int64_t funding;
  uint64_t quotes_withheld_balance;
  uint8_t last_kill_reason;
  uint8_t zero0[7];
  int64_t last_kill_ns;
};
static_assert(sizeof(EngineCounters) == 1272);
static_assert(std::is_trivially_copyable_v<EngineCounters>);
static_assert(offsetof(EngineCounters, journal_dropped) == 56);
static_assert(offsetof(EngineCounters, timers_fired) == 80);
static_assert(offsetof(EngineCounters, realized) == 88);
static_assert(offsetof(EngineCounters, tick_to_trade_p50_ns) == 112);
static_assert(offsetof(EngineCounters, venue_rejects) == 128);
static_assert(offsetof(EngineCounters, risk_rejects_by_code) == 136);
static_assert(offsetof(EngineCounters, venue_rejects_by_code) == 688);
static_assert(offsetof(EngineCounters, funding) == 1240);
static_assert(offsetof(EngineCounters, quotes_withheld_balance) == 1248);
static_assert(offsetof(EngineCounters, last_kill_reason) == 1256);
static_assert(offsetof(EngineCounters, last_kill_ns) == 1264);

inline constexpr std::size_t kStatusBlockBytes = 98'352;
inline constexpr uint32_t kStatusInstruments = 256;
inline constexpr uint32_t kStatusUnderlyings = 8;
inline constexpr uint32_t kStatusBalances = 32;
inline constexpr uint32_t kStatusPerps = 32;
inline constexpr uint32_t kStatusAccounts = 8;
inline constexpr std::size_t kQuoteRecordSpare = 40;

// Why a wanted side is or is not quoted.
enum class QuoteObstacle : uint8_t {
  quoting = 0,
  not_wanted = 1,
  quoting_off = 2,
  pulled = 3,
  venue_killed = 4,
  feed_lag = 5,
  backoff = 6,
  starved = 7,
  refused = 8,
  pending = 9,
};

// Latency summary, 400 bytes: the time, then per histogram (decode, book_apply, strategy,
// serialize, send, tick_to_trade, wire_to_book) at 8 + 56 x h:
//   +0 count  +8 p50  +16 p90  +24 p99  +32 p99.9  +40 maximum  +48 mean
// An empty histogram has all seven 0.
struct LatencyFigures {
  uint64_t count;
  uint64_t p50;
  uint64_t p90;
  uint64_t p99;
  uint64_t p999;
  uint64_t max;
  uint64_t mean;
};
static_assert(sizeof(LatencyFigures) == 56);

struct LatencySummary {
  int64_t time_ns;
  LatencyFigures histograms[kLatencyHistograms];
};
static_assert(sizeof(LatencySummary) == 400);
static_assert(std::is_trivially_copyable_v<LatencySummary>);
static_assert(offsetof(LatencySummary, histograms) == 8);

// One side of an instrument record, 152 bytes:
//    0 asked price     8 asked quantity    16 best working price   24 working quantity
//   32 working quantity by account (8)     96 time the obstacle began
//  104 live quote orders (u16)  106 wanted levels  107 obstacle  108 note (refusal reason)
//  112 40 bytes of the side's quote record
struct StatusSide {
  int64_t asked_price;
  int64_t asked_qty;
  int64_t best_working;
  int64_t working_qty;
  int64_t working_by_account[kStatusAccounts];
  int64_t obstacle_since_ns;
  uint16_t orders;
  uint8_t wanted_levels;
  uint8_t obstacle;  // QuoteObstacle
  uint8_t note;
  uint8_t zero0[3];
  uint8_t quote_record[kQuoteRecordSpare];
};
static_assert(sizeof(StatusSide) == 152);
static_assert(offsetof(StatusSide, asked_qty) == 8);
static_assert(offsetof(StatusSide, best_working) == 16);
static_assert(offsetof(StatusSide, working_qty) == 24);
static_assert(offsetof(StatusSide, working_by_account) == 32);
static_assert(offsetof(StatusSide, obstacle_since_ns) == 96);
static_assert(offsetof(StatusSide, orders) == 104);
static_assert(offsetof(StatusSide, wanted_levels) == 106);
static_assert(offsetof(StatusSide, obstacle) == 107);
static_assert(offsetof(StatusSide, note) == 108);
static_assert(offsetof(StatusSide, quote_record) == 112);

// Instrument record, 352 bytes:
//    0 instrument (u32)  4 venue  8 position  16 average price  24 realized  32 unrealized
//   40 mid (0 unless both book sides hold a level)  48 bid side  200 ask side
struct StatusInstrument {
  uint32_t instrument;
  uint8_t venue;
  uint8_t zero0[3];
  int64_t position;
  int64_t avg_price;
  int64_t realized;
  int64_t unrealized;
  int64_t mid;
  StatusSide bid;
  StatusSide ask;
};
static_assert(sizeof(StatusInstrument) == 352);
static_assert(offsetof(StatusInstrument, venue) == 4);
static_assert(offsetof(StatusInstrument, position) == 8);
static_assert(offsetof(StatusInstrument, avg_price) == 16);
static_assert(offsetof(StatusInstrument, realized) == 24);
static_assert(offsetof(StatusInstrument, unrealized) == 32);
static_assert(offsetof(StatusInstrument, mid) == 40);
static_assert(offsetof(StatusInstrument, bid) == 48);
static_assert(offsetof(StatusInstrument, ask) == 200);

// Underlying record, 24 bytes: 0 net position in base units, 8 max_net, 16 complete.
struct StatusUnderlying {
  int64_t net;
  int64_t max_net;
  uint8_t complete;
  uint8_t zero0[7];
};
static_assert(sizeof(StatusUnderlying) == 24);
static_assert(offsetof(StatusUnderlying, max_net) == 8);
static_assert(offsetof(StatusUnderlying, complete) == 16);

// Balance entry, 72 bytes:
//    0 free, locked, total, equity, maintenance   40 time of the last venue report
//   48 asset name (8)  57 venue  58 margin account  59 balance known
//   64 available: free, capped at the reported extra amount when there is one
struct StatusBalance {
  int64_t amounts[5];
  int64_t report_ns;
  char name[8];
  uint8_t zero0;
  uint8_t venue;
  uint8_t margin_account;
  uint8_t balance_known;
  uint8_t zero1[4];
  int64_t available;
};
static_assert(sizeof(StatusBalance) == 72);
static_assert(offsetof(StatusBalance, report_ns) == 40);
static_assert(offsetof(StatusBalance, name) == 48);
static_assert(offsetof(StatusBalance, venue) == 57);
static_assert(offsetof(StatusBalance, margin_account) == 58);
static_assert(offsetof(StatusBalance, balance_known) == 59);
static_assert(offsetof(StatusBalance, available) == 64);

// Perpetual entry, 88 bytes:
//    0 mark   8 index   16 funding rate (double)   24 funding interval ns
//   32 next funding time   40 open interest   48 age of the mark   56 age of the index
//   64 age of the funding values (ages -1 when none)   72 mark-price events
//   80 instrument (u32)   84 venue   85 valued   86 mark stale   87 funding stale
struct StatusPerp {
  int64_t mark;
  int64_t index;
  double funding_rate;
  int64_t funding_interval_ns;
  int64_t next_funding_ns;
  int64_t open_interest;
  int64_t mark_age_ns;
  int64_t index_age_ns;
  int64_t funding_age_ns;
  uint64_t mark_events;
  uint32_t instrument;
  uint8_t venue;
  uint8_t valued;
  uint8_t mark_stale;
  uint8_t funding_stale;
};
static_assert(sizeof(StatusPerp) == 88);
static_assert(offsetof(StatusPerp, funding_rate) == 16);
static_assert(offsetof(StatusPerp, funding_interval_ns) == 24);
static_assert(offsetof(StatusPerp, next_funding_ns) == 32);
static_assert(offsetof(StatusPerp, open_interest) == 40);
static_assert(offsetof(StatusPerp, mark_age_ns) == 48);
static_assert(offsetof(StatusPerp, index_age_ns) == 56);
static_assert(offsetof(StatusPerp, funding_age_ns) == 64);
static_assert(offsetof(StatusPerp, mark_events) == 72);
static_assert(offsetof(StatusPerp, instrument) == 80);
static_assert(offsetof(StatusPerp, venue) == 84);
static_assert(offsetof(StatusPerp, valued) == 85);
static_assert(offsetof(StatusPerp, mark_stale) == 86);
static_assert(offsetof(StatusPerp, funding_stale) == 87);

// Status block, 98,352 bytes; the counters record first, then:
//  1272 kill switch trips   1280 venue kills   1288 kill flags (u32)   1292 kill reason
//  1293 flatten state       1296 flatten instruments left (u32)        1304 flatten orders
//  1312 kill reason per venue 0..30   1344 presence time   1352 two-sided presence time
//  1360 max_loss            1368 instrument records filled (u32)
//  1376 instrument records (256 x 352)               91488 reserved (1,032)
// 92520 order tokens (-1: no bucket)   92528 ns to the next token   92536 orders_per_sec
// 92540 burst   92544 parameter updates   92552 last control update's sequence
// 92560 last update's sequence   92568 its time   92576 its origin   92577 its source (40)
// 92624 underlying records (8 x 24)    92816 balance entries filled   92824 entries (32 x 72)
// 95128 perpetual entries filled       95136 entries (32 x 88)        97952 latency summary
struct EngineStatus {
  EngineCounters counters;
  uint64_t kill_trips;
  uint64_t venue_kills;
  uint32_t kill_flags;
  uint8_t kill_reason;
  uint8_t flatten_state;
  uint8_t zero0[2];
  uint32_t flatten_left;
  uint32_t zero1;
  uint64_t flatten_orders;
  uint8_t venue_kill_reasons[31];
  uint8_t zero2;
  int64_t presence_ns;
  int64_t two_sided_ns;
  int64_t max_loss;
  uint32_t instrument_count;
  uint32_t zero3;
  StatusInstrument instruments[kStatusInstruments];
  uint8_t reserved[1032];
  int64_t order_tokens;
  int64_t ns_to_token;
  uint32_t orders_per_sec;
  uint32_t burst;
  uint64_t param_updates;
  uint64_t control_param_seq;
  uint64_t param_seq;
  int64_t param_ns;
  uint8_t param_origin;
  char param_source[40];
  uint8_t zero4[7];
  StatusUnderlying underlyings[kStatusUnderlyings];
  uint32_t balance_count;
  uint32_t zero5;
  StatusBalance balances[kStatusBalances];
  uint32_t perp_count;
  uint32_t zero6;
  StatusPerp perps[kStatusPerps];
  LatencySummary latency;
};
static_assert(sizeof(EngineStatus) == kStatusBlockBytes);
static_assert(std::is_trivially_copyable_v<EngineStatus>);
static_assert(offsetof(EngineStatus, kill_trips) == 1272);
static_assert(offsetof(EngineStatus, venue_kills) == 1280);
static_assert(offsetof(EngineStatus, kill_flags) == 1288);
static_assert(offsetof(EngineStatus, kill_reason) == 1292);
static_assert(offsetof(EngineStatus, flatten_state) == 1293);
static_assert(offsetof(EngineStatus, flatten_left) == 1296);
static_assert(offsetof(EngineStatus, flatten_orders) == 1304);
static_assert(offsetof(EngineStatus, venue_kill_reasons) == 1312);
static_assert(offsetof(EngineStatus, presence_ns) == 1344);
static_assert(offsetof(EngineStatus, two_sided_ns) == 1352);
static_assert(offsetof(EngineStatus, max_loss) == 1360);
static_assert(offsetof(EngineStatus, instrument_count) == 1368);
static_assert(offsetof(EngineStatus, instruments) == 1376);
static_assert(offsetof(EngineStatus, reserved) == 91488);
static_assert(offsetof(EngineStatus, order_tokens) == 92520);
static_assert(offsetof(EngineStatus, ns_to_token) == 92528);
static_assert(offsetof(EngineStatus, orders_per_sec) == 92536);
static_assert(offsetof(EngineStatus, burst) == 92540);
static_assert(offsetof(EngineStatus, param_updates) == 92544);
static_assert(offsetof(EngineStatus, control_param_seq) == 92552);
static_assert(offsetof(EngineStatus, param_seq) == 92560);
static_assert(offsetof(EngineStatus, param_ns) == 92568);
static_assert(offsetof(EngineStatus, param_origin) == 92576);
static_assert(offsetof(EngineStatus, param_source) == 92577);
static_assert(offsetof(EngineStatus, zero4) == 92617);
static_assert(offsetof(EngineStatus, underlyings) == 92624);
static_assert(offsetof(EngineStatus, balance_count) == 92816);
static_assert(offsetof(EngineStatus, balances) == 92824);
static_assert(offsetof(EngineStatus, perp_count) == 95128);
static_assert(offsetof(EngineStatus, perps) == 95136);
static_assert(offsetof(EngineStatus, latency) == 97952);

// Zeroes the block and sets the fields whose empty value is not 0: both obstacles of every
// instrument record not_wanted, the token field -1, every underlying complete, every
// perpetual age -1. The engine starts each build from this; a reader presets its copy so.
inline void preset_status_defaults(EngineStatus& s) noexcept {
  std::memset(&s, 0, sizeof s);
  for (StatusInstrument& r : s.instruments) {
    r.bid.obstacle = static_cast<uint8_t>(QuoteObstacle::not_wanted);
    r.ask.obstacle = static_cast<uint8_t>(QuoteObstacle::not_wanted);
  }
  s.order_tokens = -1;
  for (StatusUnderlying& u : s.underlyings) u.complete = 1;
  for (StatusPerp& p : s.perps) {
    p.mark_age_ns = -1;
    p.index_age_ns = -1;
    p.funding_age_ns = -1;
  }
}

// The obstacle each instrument side last showed and since when (0: not yet), and the 40
// bytes the side record copies from it, which the engine keeps zero.
struct SideObstacleState {
  int64_t since_ns = 0;
  uint8_t obstacle = 0;
  uint8_t spare[kQuoteRecordSpare] = {};
};

// Statistics journal record (type 16), 128 bytes, written by each periodic step:
//    0 length 128   4 type 16   5 version 1   6 venue 255   7 flags 1
//    8 instrument 4,294,967,295   16 journal sequence   40 time of the step
//   64 histogram index (5, tick_to_trade)   72 count   80 p50   88 p90   96 p99
//  104 p99.9   112 maximum; every other byte zero (no time delta at 12)
inline constexpr uint8_t kStatisticsRecordType = 16;

struct StatisticsRecord {
  uint32_t length;
  uint8_t type;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint32_t zero0;
  uint64_t sequence;
  uint8_t zero1[16];
  int64_t time_ns;
  uint8_t zero2[16];
  uint8_t histogram;
  uint8_t zero3[7];
  uint64_t count;
  uint64_t p50;
  uint64_t p90;
  uint64_t p99;
  uint64_t p999;
  uint64_t max;
  uint8_t zero4[8];
};
static_assert(sizeof(StatisticsRecord) == 128);
static_assert(offsetof(StatisticsRecord, instrument) == 8);
static_assert(offsetof(StatisticsRecord, sequence) == 16);
static_assert(offsetof(StatisticsRecord, time_ns) == 40);
static_assert(offsetof(StatisticsRecord, histogram) == 64);
static_assert(offsetof(StatisticsRecord, count) == 72);
static_assert(offsetof(StatisticsRecord, p50) == 80);
static_assert(offsetof(StatisticsRecord, p90) == 88);
static_assert(offsetof(StatisticsRecord, p99) == 96);
static_assert(offsetof(StatisticsRecord, p999) == 104);
static_assert(offsetof(StatisticsRecord, max) == 112);

// A counter written by one thread and read by any: whole-word relaxed accesses, which
// compile to plain loads and stores.
inline void counter_add(uint64_t& c, uint64_t n = 1) noexcept {
  std::atomic_ref<uint64_t>(c).store(c + n, std::memory_order_relaxed);
}
inline uint64_t counter_load(const uint64_t& c) noexcept {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(c)).load(std::memory_order_relaxed);
}

// Copies between plain memory and memory another thread reads or writes concurrently, one
// relaxed 64-bit word at a time.
inline void copy_words_in(uint64_t* dst, const void* src, std::size_t words) noexcept {
  const auto* s = static_cast<const unsigned char*>(src);
  for (std::size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, s + 8 * i, 8);
    std::atomic_ref<uint64_t>(dst[i]).store(w, std::memory_order_relaxed);
  }
}
inline void copy_words_out(void* dst, const uint64_t* src, std::size_t words) noexcept {
  auto* d = static_cast<unsigned char*>(dst);
  for (std::size_t i = 0; i < words; ++i) {
    const uint64_t w =
        std::atomic_ref<uint64_t>(const_cast<uint64_t&>(src[i])).load(std::memory_order_relaxed);
    std::memcpy(d + 8 * i, &w, 8);
  }
}

// Bulk copy into memory that readers copy out concurrently under a sequence word. On
// x86-64 one string move, the processor's fast copy. Its stores may complete in any order
// among themselves; the store fences on both sides keep all of them after every earlier
// store and before every later one, which is all the sequence word needs (a reader that
// sees a new byte sees the odd word before it). The first words go one at a time so the
// string move starts on a cache line.
inline void copy_block_in(uint64_t* dst, const void* src, std::size_t words) noexcept {
#if defined(__x86_64__)
  const auto* s = static_cast<const unsigned char*>(src);
  std::size_t head = ((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) / 8;
  if (head > words) head = words;
  copy_words_in(dst, s, head);
  void* d = dst + head;
  const void* from = s + 8 * head;
  std::size_t n = 8 * (words - head);
  asm volatile("sfence\n\trep movsb\n\tsfence" : "+D"(d), "+S"(from), "+c"(n) : : "memory");
#else
  copy_words_in(dst, src, words);
#endif
}

// One writer, any number of readers: a 32-bit sequence, odd while the writer writes, then
// the value at offset 8. Readers retry (with a pause) until they copy it between two equal
// even loads of the sequence; there is no retry limit.
template <class T>
class alignas(64) Seqlocked {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 8 == 0);
  static constexpr std::size_t kWords = sizeof(T) / 8;

 public:
  Seqlocked() noexcept { std::memset(words_, 0, sizeof words_); }
  Seqlocked(const Seqlocked&) = delete;
  Seqlocked& operator=(const Seqlocked&) = delete;

  void publish(const T& value) noexcept {
    begin_write();
    store(value);
    end_write();
  }
  // The three steps of publish, for writers that want to be seen mid-write (tests).
  void begin_write() noexcept {
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void store(const T& value) noexcept { copy_block_in(words_, &value, kWords); }
  void end_write() noexcept {
    seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // retries, when given, receives the number of attempts that had to be repeated.
  void read(T& out, uint64_t* retries = nullptr) const noexcept {
    uint64_t again = 0;
    for (;;) {
      const uint32_t s1 = seq_.load(std::memory_order_acquire);
      if ((s1 & 1u) == 0) {
        copy_words_out(&out, words_, kWords);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == s1) break;
      }
      ++again;
      if (retries != nullptr) {
        std::atomic_ref<uint64_t>(*retries).store(again, std::memory_order_relaxed);
      }
      __builtin_ia32_pause();
    }
    if (retries != nullptr)
      std::atomic_ref<uint64_t>(*retries).store(again, std::memory_order_relaxed);
  }
  uint32_t sequence() const noexcept { return seq_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> seq_{0};
  uint64_t words_[kWords];
};

}  // namespace quovix
