#include "quovix/core/timer_wheel.hpp"

namespace quovix {

void TimerWheel::reset(int64_t now_ns) noexcept {
  for (uint32_t i = 0; i < kCapacity; ++i) {
    timers_[i] = Timer{};
    timers_[i].next = i + 1 < kCapacity ? i + 1 : kNoTimer;
    timers_[i].prev = kNoTimer;
    timers_[i].list = kNoTimer;
  }
  used_.fill(0);
  free_head_ = 0;
  armed_count_ = 0;
  buckets_.fill(kNoTimer);
  overflow_ = kNoTimer;
  wheel_ms_ = now_ns / kTimerTickNs;
  firing_ = kNoTimer;
  sweep_ = 0;
}

uint32_t TimerWheel::arm(int64_t due_ns, int64_t period_ns, uint64_t payload,
                         bool periodic) noexcept {
  const uint32_t i = free_head_;
  if (i == kNoTimer) return kNoTimer;
  Timer& t = timers_[i];
  free_head_ = t.next;
  used_[i >> 6] |= uint64_t{1} << (i & 63);
  ++armed_count_;
  t.due_ns = due_ns;
  t.period_ns = periodic ? timer_period(period_ns) : period_ns;
  t.payload = payload;
  t.periodic = periodic ? 1 : 0;
  t.armed = 1;
  t.armed_in_sweep = sweep_;
  place(i);
  return i;
}

void TimerWheel::cancel(uint32_t index) noexcept {
  if (!is_armed(index)) return;
  timers_[index].armed = 0;
  unlink(index);
  if (index != firing_) release(index);
}

void TimerWheel::place(uint32_t i) noexcept {
  Timer& t = timers_[i];
  const int64_t d = t.due_ns / kTimerTickNs;
  if (d - wheel_ms_ < static_cast<int64_t>(kBuckets)) {
    t.list = static_cast<uint32_t>((d > wheel_ms_ ? d : wheel_ms_) & (kBuckets - 1));
  } else {
    t.list = kOverflowList;
  }
  uint32_t* head = head_of(t.list);
  t.prev = kNoTimer;
  t.next = *head;
  if (*head != kNoTimer) timers_[*head].prev = i;
  *head = i;
}

void TimerWheel::unlink(uint32_t i) noexcept {
  Timer& t = timers_[i];
  if (t.list == kFiringList || t.list == kNoTimer) return;
  if (t.prev != kNoTimer) {
    timers_[t.prev].next = t.next;
  } else {
    *head_of(t.list) = t.next;
  }
  if (t.next != kNoTimer) timers_[t.next].prev = t.prev;
  t.next = kNoTimer;
  t.prev = kNoTimer;
  t.list = kNoTimer;
}

void TimerWheel::release(uint32_t i) noexcept {
  Timer& t = timers_[i];
  t.armed = 0;
  t.list = kNoTimer;
  t.prev = kNoTimer;
  t.next = free_head_;
  free_head_ = i;
  used_[i >> 6] &= ~(uint64_t{1} << (i & 63));
  --armed_count_;
}

void TimerWheel::finish_firing(uint32_t i, int64_t now_ns) noexcept {
  Timer& t = timers_[i];
  t.list = kNoTimer;
  if (t.armed != 0 && t.periodic != 0) {
    int64_t next = t.due_ns + t.period_ns;
    if (now_ns >= next) next = now_ns + t.period_ns;
    t.due_ns = next;
    t.armed_in_sweep = sweep_;
    place(i);
  } else {
    release(i);
  }
}

int64_t TimerWheel::earliest_due(int64_t /*now_ns*/, int64_t horizon_ns) const noexcept {
  const int64_t hm = horizon_ns / kTimerTickNs;
  if (hm < wheel_ms_) return horizon_ns;
  int64_t count = hm - wheel_ms_ + 1;
  if (count > static_cast<int64_t>(kBuckets)) count = kBuckets;
  int64_t best = horizon_ns;
  for (int64_t k = 0; k < count; ++k) {
    const auto b = static_cast<uint32_t>((wheel_ms_ + k) & (kBuckets - 1));
    for (uint32_t i = buckets_[b]; i != kNoTimer; i = timers_[i].next) {
      if (timers_[i].armed != 0 && timers_[i].due_ns < best) best = timers_[i].due_ns;
    }
  }
  return best;
}

}  // namespace quovix
