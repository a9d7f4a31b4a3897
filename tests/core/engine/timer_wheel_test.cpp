/*
 * Drives a timer wheel with made-up clock values, so that no test waits for real time. Arming
 * returns a record index, and run_due calls the host's fire_timer for the timers that are due and
 * returns how many fired. Near timers sit in one of 4096 millisecond buckets and far ones on an
 * overflow list until they come within range. Handlers may cancel and arm timers while the wheel
 * is being walked, and several tests pin down what such a change does to the current call.
 */
#include "quovix/core/timer_wheel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kMs;
using ::quovix::test::kT0;

// Records firings; an action may run inside a firing (cancel, arm).
struct Host {
  std::vector<std::pair<uint32_t, uint64_t>> fired;
  std::function<void(uint32_t index, uint64_t payload)> action;

  void fire_timer(uint32_t index, uint64_t payload) noexcept {
    fired.emplace_back(index, payload);
    // The firing is recorded before the action runs, so fired keeps the order in which firings
    // began. As fire_timer is noexcept, an action that throws would end the process.
    if (action) action(index, payload);
  }
  std::vector<uint64_t> payloads() const {
    std::vector<uint64_t> out;
    for (const auto& f : fired) out.push_back(f.second);
    return out;
  }
};

class TimerWheelTest : public testing::Test {
 protected:
  std::unique_ptr<TimerWheel> wheel = std::make_unique<TimerWheel>(kT0);
  Host host;
};

// Both timers share a millisecond and so a bucket, yet b is due one nanosecond later. Reaching the
// bucket is not enough: each timer's own due time decides, and b must stay armed when a fires.
TEST_F(TimerWheelTest, FiresAtItsNanosecondNotBefore) {
  const uint32_t a = wheel->arm(kT0 + 5 * kMs, 0, 1, false);
  const uint32_t b = wheel->arm(kT0 + 5 * kMs + 1, 0, 2, false);
  EXPECT_EQ(wheel->run_due(kT0 + 5 * kMs - 1, host), 0u);
  EXPECT_EQ(wheel->run_due(kT0 + 5 * kMs, host), 1u);
  EXPECT_EQ(host.payloads(), (std::vector<uint64_t>{1}));
  EXPECT_FALSE(wheel->is_armed(a));
  EXPECT_TRUE(wheel->is_armed(b));
  EXPECT_EQ(wheel->run_due(kT0 + 5 * kMs + 1, host), 1u);
  EXPECT_EQ(host.payloads(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(wheel->armed_count(), 0u);
}

TEST_F(TimerWheelTest, OrderIsByMillisecondThenMostRecentlyArmed) {
  // Armed in the order 1..5; 1, 2 and 3 share a millisecond (with different
  // nanoseconds), 4 is a millisecond earlier, 5 a millisecond later.
  wheel->arm(kT0 + 3 * kMs + 10, 0, 1, false);
  wheel->arm(kT0 + 3 * kMs + 900'000, 0, 2, false);
  wheel->arm(kT0 + 3 * kMs, 0, 3, false);
  wheel->arm(kT0 + 2 * kMs + 500, 0, 4, false);
  wheel->arm(kT0 + 4 * kMs, 0, 5, false);
  EXPECT_EQ(wheel->run_due(kT0 + 10 * kMs, host), 5u);
  // Within a bucket, due times are not sorted: payload 2, due at +900,000 ns, fires before payload
  // 1, due at +10 ns, because it was armed later.
  EXPECT_EQ(host.payloads(), (std::vector<uint64_t>{4, 3, 2, 1, 5}));
}

TEST_F(TimerWheelTest, OverdueTimerLandsInTheCurrentBucket) {
  wheel->run_due(kT0 + 100 * kMs, host);
  const uint32_t i = wheel->arm(kT0 + 10 * kMs, 0, 7, false);
  // The bucket is the millisecond modulo 4096. The sweep has already passed millisecond 10, so the
  // late timer goes into the bucket for 100, where the next call finds it.
  EXPECT_EQ(wheel->timer(i).list, static_cast<uint32_t>((kT0 / kMs + 100) % 4096));
  EXPECT_EQ(wheel->run_due(kT0 + 100 * kMs, host), 1u);
}

TEST_F(TimerWheelTest, FarTimerWaitsOnTheOverflowListAndFiresOnTime) {
  // 10,000 ms is further ahead than the 4096 buckets reach.
  const uint32_t i = wheel->arm(kT0 + 10'000 * kMs, 0, 9, false);
  EXPECT_EQ(wheel->overflow_head(), i);
  EXPECT_EQ(wheel->timer(i).list, TimerWheel::kOverflowList);
  // Driven every 100 ms as the run loop would (more often, in truth).
  for (int64_t t = 100; t < 10'000; t += 100) {
    ASSERT_EQ(wheel->run_due(kT0 + t * kMs, host), 0u) << t;
  }
  // By the last step, at 9,900 ms, run_due has moved the timer from the overflow list into a
  // bucket. Without that move it could not fire on time.
  EXPECT_NE(wheel->timer(i).list, TimerWheel::kOverflowList);
  EXPECT_EQ(wheel->run_due(kT0 + 10'000 * kMs - 1, host), 0u);
  EXPECT_EQ(wheel->run_due(kT0 + 10'000 * kMs, host), 1u);
}

TEST_F(TimerWheelTest, TableHoldsOneThousandTwentyFourTimers) {
  std::vector<uint32_t> got;
  for (uint32_t k = 0; k < TimerWheel::kCapacity; ++k) {
    got.push_back(wheel->arm(kT0 + (1 + k) * kMs, 0, k, false));
    ASSERT_EQ(got.back(), k) << "free list hands out records in index order";
  }
  // A full table is reported with kNoTimer and leaves the armed timers alone.
  EXPECT_EQ(wheel->arm(kT0 + kMs, 0, 0, false), kNoTimer);
  EXPECT_EQ(wheel->armed_count(), 1024u);
  wheel->cancel(700);
  EXPECT_EQ(wheel->armed_count(), 1023u);
  // Record 700 is the only free one, so it must be the one handed out.
  EXPECT_EQ(wheel->arm(kT0 + kMs, 0, 0, false), 700u);
  EXPECT_EQ(wheel->arm(kT0 + kMs, 0, 0, false), kNoTimer);
}

TEST_F(TimerWheelTest, CancelIgnoresWhatIsNotAnArmedTimer) {
  const uint32_t a = wheel->arm(kT0 + kMs, 0, 1, false);
  wheel->cancel(1024);
  wheel->cancel(kNoTimer);
  wheel->cancel(a + 1);  // free record
  EXPECT_EQ(wheel->armed_count(), 1u);
  wheel->cancel(a);
  // The second cancel must not free the record again, which would put it on the free list twice.
  wheel->cancel(a);
  EXPECT_EQ(wheel->armed_count(), 0u);
  EXPECT_EQ(wheel->run_due(kT0 + 5 * kMs, host), 0u);
}

// One millisecond is a lower limit and not a rounding step: 500,000 ns becomes 1,000,000, while 3
// ms + 1 ns is kept as it is.
TEST_F(TimerWheelTest, PeriodIsRaisedToOneMillisecond) {
  struct Case {
    int64_t period;
    int64_t expected;
  };
  const Case cases[] = {
      {0, kMs}, {500'000, kMs}, {-5, kMs}, {kMs, kMs}, {3 * kMs + 1, 3 * kMs + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    TimerWheel w(kT0);
    const uint32_t i = w.arm(kT0, c.period, 0, true);
    EXPECT_EQ(w.timer(i).period_ns, c.expected);
    EXPECT_EQ(timer_period(c.period), c.expected);
  }
}

TEST_F(TimerWheelTest, PeriodicKeepsItsPhase) {
  const uint32_t i = wheel->arm(kT0 + 10 * kMs, 10 * kMs, 1, true);
  wheel->run_due(kT0 + 10 * kMs + 300'000, host);
  // The call came 0.3 ms late, but the next due time counts from the old due time and not from the
  // clock: 10 + 10 = 20 ms, so lateness does not add up.
  EXPECT_EQ(wheel->timer(i).due_ns, kT0 + 20 * kMs);
  wheel->run_due(kT0 + 25 * kMs, host);
  EXPECT_EQ(wheel->timer(i).due_ns, kT0 + 30 * kMs);
  EXPECT_EQ(host.fired.size(), 2u);
}

// The jump of 5,000 ms is longer than one turn of the 4096 buckets, so bucket order no longer
// matches time order. The payloads are sorted before the comparison for that reason.
TEST_F(TimerWheelTest, PauseLongerThanTheWheelFiresEachDueTimerOnce) {
  const uint32_t p = wheel->arm(kT0 + 10 * kMs, 10 * kMs, 1, true);
  wheel->arm(kT0 + 2'000 * kMs, 0, 2, false);
  wheel->arm(kT0 + 4'500 * kMs, 0, 3, false);      // overflow when armed
  wheel->arm(kT0 + 5'000 * kMs + 1, 0, 4, false);  // due just after the call
  const int64_t now = kT0 + 5'000 * kMs;
  EXPECT_EQ(wheel->run_due(now, host), 3u);
  auto fired = host.payloads();
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<uint64_t>{1, 2, 3}));
  // Missed periods are skipped, not caught up.
  EXPECT_EQ(wheel->timer(p).due_ns, now + 10 * kMs);
  EXPECT_EQ(wheel->wheel_ms(), now / kMs);
  EXPECT_EQ(wheel->run_due(now + 1, host), 1u);
}

// While a handler runs, firing() names its timer. A cancel from inside must stop a periodic timer
// from being armed again and must still return its record to the free list.
TEST_F(TimerWheelTest, TimerCancelledByItsOwnHandlerIsFreed) {
  const uint32_t p = wheel->arm(kT0 + kMs, kMs, 1, true);
  host.action = [&](uint32_t index, uint64_t) {
    EXPECT_EQ(wheel->firing(), index);
    wheel->cancel(index);
  };
  EXPECT_EQ(wheel->run_due(kT0 + kMs, host), 1u);
  EXPECT_FALSE(wheel->is_armed(p));
  EXPECT_EQ(wheel->armed_count(), 0u);
  EXPECT_EQ(wheel->firing(), kNoTimer);
  EXPECT_EQ(wheel->run_due(kT0 + 10 * kMs, host), 0u);
  host.action = nullptr;
  EXPECT_EQ(wheel->arm(kT0 + 20 * kMs, 0, 2, false), p) << "the record is back on the free list";
}

TEST_F(TimerWheelTest, TimerCancelledByAnotherHandlerDoesNotFire) {
  // Same millisecond: b (armed last) fires first and cancels a, then c's turn.
  const uint32_t a = wheel->arm(kT0 + kMs, 0, 1, false);
  const uint32_t c = wheel->arm(kT0 + kMs, 0, 3, false);
  (void)c;
  wheel->arm(kT0 + kMs, 0, 2, false);
  host.action = [&](uint32_t, uint64_t payload) {
    if (payload == 2) wheel->cancel(a);
  };
  EXPECT_EQ(wheel->run_due(kT0 + kMs, host), 2u);
  EXPECT_EQ(host.payloads(), (std::vector<uint64_t>{2, 3}));
}

// The new timer has the same index, bucket and due time as the cancelled one, so a walk that only
// remembers the next index could not tell them apart.
TEST_F(TimerWheelTest, NextTimerCancelledAndItsRecordReusedIsNotFired) {
  // b fires first; it cancels a (next in the walk) and arms a new timer that takes a's
  // record in the same bucket. Neither fires in this call.
  const uint32_t a = wheel->arm(kT0 + kMs, 0, 1, false);
  wheel->arm(kT0 + kMs, 0, 2, false);
  host.action = [&](uint32_t, uint64_t payload) {
    if (payload != 2) return;
    wheel->cancel(a);
    EXPECT_EQ(wheel->arm(kT0 + kMs, 0, 9, false), a);
  };
  EXPECT_EQ(wheel->run_due(kT0 + kMs, host), 1u);
  EXPECT_EQ(host.payloads(), (std::vector<uint64_t>{2}));
  host.action = nullptr;
  EXPECT_EQ(wheel->run_due(kT0 + kMs, host), 1u);
  EXPECT_EQ(host.payloads(), (std::vector<uint64_t>{2, 9}));
}

TEST_F(TimerWheelTest, TimerArmedByAHandlerFiresInALaterCall) {
  wheel->arm(kT0 + kMs, 0, 1, false);
  host.action = [&](uint32_t, uint64_t payload) {
    // Due now, and in a bucket this sweep has not reached yet.
    if (payload == 1) wheel->arm(kT0 + 3 * kMs, 0, 2, false);
  };
  // The timer armed by the handler is already due, yet it is left for the next call. A handler
  // that keeps arming due timers therefore cannot keep one call running forever.
  EXPECT_EQ(wheel->run_due(kT0 + 3 * kMs, host), 1u);
  EXPECT_EQ(wheel->run_due(kT0 + 3 * kMs, host), 1u);
  EXPECT_EQ(host.payloads(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(TimerWheelTest, ClockBehindTheWheelChangesNothing) {
  wheel->arm(kT0 + 50 * kMs, 0, 1, false);
  wheel->run_due(kT0 + 40 * kMs, host);
  EXPECT_EQ(wheel->run_due(kT0 + 10 * kMs, host), 0u);
  // The wheel stays at millisecond 40 when the clock goes back to 10, so the timer at 50 is still
  // ahead of it and fires normally.
  EXPECT_EQ(wheel->wheel_ms(), kT0 / kMs + 40);
  EXPECT_EQ(wheel->run_due(kT0 + 50 * kMs, host), 1u);
}

// The result is the smaller of the horizon and the earliest due time in the buckets examined, so
// an empty wheel gives back the horizon.
TEST_F(TimerWheelTest, EarliestDueLooksOnlyAtBucketsUpToTheHorizon) {
  const int64_t horizon = kT0 + kMs;
  EXPECT_EQ(wheel->earliest_due(kT0, horizon), horizon);
  wheel->arm(kT0 + 10'000 * kMs, 0, 1, false);  // overflow: not looked at
  EXPECT_EQ(wheel->earliest_due(kT0, horizon), horizon);
  wheel->arm(kT0 + 2 * kMs, 0, 2, false);  // beyond the horizon's millisecond
  EXPECT_EQ(wheel->earliest_due(kT0, horizon), horizon);
  wheel->arm(kT0 + kMs - 250'000, 0, 3, false);
  wheel->arm(kT0 + 400'000, 0, 4, false);
  // Both new timers lie within the horizon, at +750,000 and +400,000 ns, and the exact due time of
  // the earlier one is returned.
  EXPECT_EQ(wheel->earliest_due(kT0, horizon), kT0 + 400'000);
  // A horizon before the wheel's millisecond gives itself back.
  EXPECT_EQ(wheel->earliest_due(kT0, kT0 - 5 * kMs), kT0 - 5 * kMs);
}

}  // namespace
}  // namespace quovix
