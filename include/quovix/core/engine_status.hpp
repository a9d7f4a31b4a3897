#pragma once
// What the engine publishes for other threads: the counters record (copied word by word
// without synchronisation), the status block (copied under a sequence lock), and the
// sequence lock itself. Little-endian, fixed offsets: other processes read these.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
inline constexpr std::size_t kStatusDetailOffset = 1376;

// Status block, 98,352 bytes; the counters record first, then:
// 1272 kill switch trips   1280 venue kills   1288 kill flags (u32)   1292 kill reason
// 1293 flatten state       1296 flatten instruments left (u32)        1304 flatten orders
// 1312 kill reason per venue 0..30   1344 presence time   1352 two-sided presence time
// 1360 max_loss            1368 instrument records filled (u32)
// 1376.. the per-instrument, token, parameter, underlying, balance, perpetual and latency
// sections, kept as bytes here.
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
  uint8_t detail[kStatusBlockBytes - kStatusDetailOffset];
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
static_assert(offsetof(EngineStatus, max_loss) == 1360);
static_assert(offsetof(EngineStatus, instrument_count) == 1368);
static_assert(offsetof(EngineStatus, detail) == kStatusDetailOffset);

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
  void store(const T& value) noexcept { copy_words_in(words_, &value, kWords); }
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
