#pragma once
// Every deadline of the engine in one hashed wheel of 4,096 one-millisecond buckets plus
// an overflow list for timers further out. Fixed arrays, 32-bit indices, intrusive lists:
// arm, cancel and each firing are constant time and allocate nothing. Engine thread only.

#include <array>
#include <cstdint>

namespace quovix {

// The kind byte of a timer event (type 12) at offset 68.
enum class TimerKind : uint8_t {
  strategy = 0,  // a strategy timer or the slow-tier timer, told apart by the payload
  param_age = 1,
  ack_sweep = 2,
  flatten = 3,
};

// Payload tags: "HOT" + the timer's position in the strategy's list; "SLOW".
inline constexpr uint64_t kHotTimerTag = 0x484F540000000000ull;
inline constexpr uint64_t kSlowTimerTag = 0x534C4F5700000000ull;

inline constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
inline constexpr int64_t kTimerTickNs = 1'000'000;

// A period raised to the wheel's resolution.
constexpr int64_t timer_period(int64_t period_ns) noexcept {
  return period_ns < kTimerTickNs ? kTimerTickNs : period_ns;
}

class TimerWheel {
 public:
  static constexpr uint32_t kCapacity = 1024;
  static constexpr uint32_t kBuckets = 4096;
  static constexpr uint32_t kOverflowList = 0xFFFFFFFEu;
  static constexpr uint32_t kFiringList = 0xFFFFFFFDu;

  struct Timer {
    int64_t due_ns;
    int64_t period_ns;
    uint64_t payload;
    uint32_t next;  // also the free list's link while the record is free
    uint32_t prev;
    uint32_t list;  // bucket 0..4095, kOverflowList or kFiringList
    uint8_t periodic;
    uint8_t armed;
    uint8_t reserved[2];
    uint64_t armed_in_sweep;  // the run_due that armed it, 0 outside one
  };
  static_assert(sizeof(Timer) == 48);

  explicit TimerWheel(int64_t now_ns = 0) noexcept { reset(now_ns); }
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // Empties the wheel and sets its time to now's millisecond.
  void reset(int64_t now_ns) noexcept;

  // The new timer's index, or kNoTimer when all 1,024 are in use. A periodic timer's
  // period is raised to 1 ms.
  uint32_t arm(int64_t due_ns, int64_t period_ns, uint64_t payload, bool periodic) noexcept;
  // Ignores an index that is not an armed timer. A timer cancelled by its own handler
  // is freed once the handler returns.
  void cancel(uint32_t index) noexcept;

  // Fires every timer due by now_ns through host.fire_timer(index, payload), earlier
  // milliseconds first and, within one, the most recently armed first; re-arms periodic
  // ones (missed periods skipped). Returns how many fired. Timers armed by a handler
  // fire in a later call at the earliest.
  template <class Host>
  uint32_t run_due(int64_t now_ns, Host& host) noexcept;

  // The earliest due time among the buckets from the wheel time up to horizon's
  // millisecond (the overflow list is not looked at), or horizon when none is earlier.
  int64_t earliest_due(int64_t now_ns, int64_t horizon_ns) const noexcept;

  bool is_armed(uint32_t index) const noexcept {
    return index < kCapacity && in_use(index) && timers_[index].armed != 0;
  }
  const Timer& timer(uint32_t index) const noexcept { return timers_[index]; }
  uint64_t armed_count() const noexcept { return armed_count_; }
  int64_t wheel_ms() const noexcept { return wheel_ms_; }
  uint32_t firing() const noexcept { return firing_; }
  uint32_t bucket_head(uint32_t bucket) const noexcept { return buckets_[bucket]; }
  uint32_t overflow_head() const noexcept { return overflow_; }

 private:
  bool in_use(uint32_t i) const noexcept { return ((used_[i >> 6] >> (i & 63)) & 1) != 0; }
  void place(uint32_t i) noexcept;
  void unlink(uint32_t i) noexcept;
  void release(uint32_t i) noexcept;
  uint32_t* head_of(uint32_t list) noexcept {
    return list == kOverflowList ? &overflow_ : &buckets_[list];
  }
  // A fired timer: re-arm it or give its record back.
  void finish_firing(uint32_t i, int64_t now_ns) noexcept;

  std::array<Timer, kCapacity> timers_;
  std::array<uint64_t, kCapacity / 64> used_;
  uint32_t free_head_ = kNoTimer;
  uint64_t armed_count_ = 0;
  std::array<uint32_t, kBuckets> buckets_;
  uint32_t overflow_ = kNoTimer;
  int64_t wheel_ms_ = 0;
  uint32_t firing_ = kNoTimer;
  uint64_t sweep_ = 0;  // id of the run_due in progress, 0 when none runs
  uint64_t last_sweep_ = 0;
};

template <class Host>
uint32_t TimerWheel::run_due(int64_t now_ns, Host& host) noexcept {
  const int64_t n = now_ns / kTimerTickNs;
  if (wheel_ms_ > n) return 0;
  int64_t span = n - wheel_ms_;
  if (span > kBuckets) {
    wheel_ms_ = n - kBuckets;
    span = kBuckets;
  }
  sweep_ = ++last_sweep_;

  for (uint32_t i = overflow_; i != kNoTimer;) {
    const uint32_t next = timers_[i].next;
    if (timers_[i].due_ns / kTimerTickNs - wheel_ms_ < kBuckets) {
      unlink(i);
      place(i);
    }
    i = next;
  }

  uint32_t fired = 0;
  for (int64_t k = 0; k <= span; ++k) {
    const auto b = static_cast<uint32_t>((wheel_ms_ + k) & (kBuckets - 1));
    uint32_t i = buckets_[b];
    while (i != kNoTimer) {
      Timer& t = timers_[i];
      uint32_t next = t.next;
      if (t.due_ns > now_ns || t.armed_in_sweep == sweep_) {
        i = next;
        continue;
      }
      unlink(i);
      t.list = kFiringList;
      firing_ = i;
      host.fire_timer(i, t.payload);
      firing_ = kNoTimer;
      finish_firing(i, now_ns);
      ++fired;
      // The handler may have cancelled or moved the timer we meant to visit next; walk
      // the bucket again from its head then (what is left there does not fire twice).
      if (next != kNoTimer && (!in_use(next) || timers_[next].list != b)) next = buckets_[b];
      i = next;
    }
  }
  sweep_ = 0;
  wheel_ms_ = n;
  return fired;
}

}  // namespace quovix
