#include "quovix/venues/orders/shared_rate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include "support/test_units.hpp"

namespace quovix::venues {
namespace {

constexpr int64_t kMs = 1'000'000;
using ::quovix::test::kSec;
constexpr int64_t kDay = 86'400 * kSec;
// A monotonic time on a whole day (so on every window boundary) well after 0.
constexpr int64_t T0 = 100 * kDay;

uint8_t status(SharedRate& r, uint32_t weight, int64_t now, bool order = false,
               double share = 1.0) {
  return r.admit(weight, now, order, share).status;
}

TEST(SharedRateTest, QuietWindowIsRolledByTheNextAdmit) {
  SharedRate r;
  ASSERT_TRUE(r.install_weight_window(10, 60 * kSec));
  EXPECT_EQ(status(r, 10, T0), 0);
  r.record(10, T0, false);
  EXPECT_EQ(status(r, 1, T0 + kSec), 2);
  EXPECT_EQ(status(r, 1, T0 + 59 * kSec), 2);
  EXPECT_EQ(status(r, 10, T0 + 60 * kSec), 0);  // the window is due: empty again
  EXPECT_EQ(r.window_state(0).used, 0u);
  EXPECT_EQ(r.window_state(0).start, T0 + 60 * kSec);
}

// share 0.5, limit 1200: 1 s into a 60 s window a background request of 20 may bring the
// limiter's own bookings to at most 0.2 x 0.5 x 1200 = 120.
TEST(SharedRateTest, BackgroundShareGrowsThroughTheWindow) {
  const struct {
    uint32_t booked;
    int64_t into;
    uint8_t want;
  } cases[] = {
      {101, 1 * kSec, 2}, {100, 1 * kSec, 0},
      {281, 30 * kSec, 2}, {280, 30 * kSec, 0},  // half way: 0.5 x 600 = 300
      {580, 60 * kSec - 1, 2}, {579, 60 * kSec - 1, 0},  // all of the share at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.booked) + " at " + std::to_string(c.into / kSec) + " s");
    SharedRate r;
    r.install_weight_window(1200, 60 * kSec);
    r.record(c.booked, T0, false);
    EXPECT_EQ(status(r, 20, T0 + c.into, false, 0.5), c.want);
    // An order (share 1) only meets the full limit.
    EXPECT_EQ(status(r, 20, T0 + c.into, false, 1.0), 0);
  }
}

// Heavy order traffic spends the background share (and, early in each window, the ramp's
// fifth of it): a replay owed to a reconcile round is still admitted, up to the limit.
TEST(SharedRateTest, OwedReplayRanksWithTheOrdersBackgroundDoesNot) {
  const struct {
    uint32_t orders;
    int64_t into;
    uint8_t background;
    uint8_t owed;
  } cases[] = {
      {700, 30 * kSec, 2, 0},   // past half of the limit
      {150, 1 * kSec, 2, 0},    // a new minute, orders first
      {1180, 1 * kSec, 2, 0},   // the last 20 of the limit
      {1181, 59 * kSec, 2, 2},  // the limit itself holds for every caller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.orders) + " at " + std::to_string(c.into / kSec) + " s");
    SharedRate r;
    r.install_weight_window(1200, 60 * kSec);
    for (uint32_t k = 0; k < c.orders; ++k) r.record(1, T0, true);
    EXPECT_EQ(status(r, 20, T0 + c.into, false, replay_share(false, 0.5)), c.background);
    EXPECT_EQ(status(r, 20, T0 + c.into, false, replay_share(true, 0.5)), c.owed);
  }
}

TEST(SharedRateTest, WeightShareScalesEveryWeightLimit) {
  SharedRate r;
  r.weight_share = 0.9;
  r.install_weight_window(100, 60 * kSec);
  r.record(80, T0, false);
  EXPECT_EQ(status(r, 10, T0 + kSec), 0);  // 90 is not above 90
  EXPECT_EQ(status(r, 11, T0 + kSec), 2);
}

TEST(SharedRateTest, ZeroLimitWindowAdmitsAnyWeight) {
  SharedRate r;
  r.install_weight_window(0, 60 * kSec);
  r.record(1'000'000, T0, false);
  EXPECT_EQ(status(r, 1'000'000, T0 + kSec), 0);
  EXPECT_EQ(status(r, 1'000'000, T0 + kSec, false, 0.5), 0);
}

// order_share 0.9 of 100: the 91st order of the window is refused, with the window's
// interval; requests that do not place an order pass.
TEST(SharedRateTest, OrderWindowRefusesWithItsInterval) {
  SharedRate r;
  r.order_share = 0.9;
  r.install_order_window(1000, 60 * kSec);
  r.install_order_window(100, 10 * kSec);
  for (int i = 0; i < 90; ++i) {
    ASSERT_EQ(status(r, 1, T0, true), 0) << i;
    r.record(1, T0, true);
  }
  const RateAdmission a = r.admit(1, T0, true, 1.0);
  EXPECT_EQ(a.status, 3);
  EXPECT_EQ(a.interval, 10 * kSec);
  EXPECT_EQ(status(r, 1, T0, false), 0);
  EXPECT_EQ(status(r, 1, T0 + 10 * kSec, true), 0);
}

TEST(RateRefusalCountsTest, ThresholdsAndTexts) {
  const struct {
    uint8_t status;
    int64_t interval;
    int counter;  // 0 weight, 1 10s, 2 1m, 3 1d, 4 paused, -1 none
    const char* text;
  } cases[] = {
      {2, 0, 0, "local rate limit: weight"},
      {3, 10 * kSec, 1, "local rate limit: orders 10s"},
      {3, kSec, 1, "local rate limit: orders 10s"},
      {3, 10 * kSec + 1, 2, "local rate limit: orders 1m"},
      {3, 60 * kSec, 2, "local rate limit: orders 1m"},
      {3, 60 * kSec + 1, 3, "local rate limit: orders 1d"},
      {3, kDay, 3, "local rate limit: orders 1d"},
      {1, 0, 4, "local rate limit: paused"},
      {0, 0, -1, ""},
      {9, 0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RateRefusalCounts n;
    n.add(c.status, c.interval);
    const uint64_t got[5] = {n.weight, n.orders_10s, n.orders_1m, n.orders_1d, n.paused};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], i == c.counter ? 1u : 0u) << i;
    EXPECT_STREQ(rate_refusal_text(c.status, c.interval), c.text);
  }
}

TEST(SharedRateTest, ParentPauseOrHaltPausesTheMember) {
  for (const bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halted" : "paused");
    auto parent = std::make_shared<SharedRate>();
    SharedRate member;
    member.parent = parent;
    if (halt) {
      parent->halted = 1;
    } else {
      parent->paused_until = T0 + kSec;
    }
    EXPECT_EQ(status(member, 0, T0), 1);
    EXPECT_EQ(member.snapshot(T0, 0).paused, 1);
    EXPECT_EQ(status(member, 0, T0 + 2 * kSec), halt ? 1 : 0);
  }
  // The member's own pause does not count while it has a parent.
  auto parent = std::make_shared<SharedRate>();
  SharedRate member;
  member.parent = parent;
  member.paused_until = T0 + kSec;
  EXPECT_EQ(status(member, 0, T0), 0);
}

// halt stops the whole account through the parent, or the limiter itself without one.
TEST(SharedRateTest, HaltStopsTheParentElseItself) {
  auto parent = std::make_shared<SharedRate>();
  SharedRate member, sibling, alone;
  member.parent = parent;
  sibling.parent = parent;
  member.halt();
  EXPECT_EQ(parent->halted, 1);
  EXPECT_EQ(member.halted, 0);
  EXPECT_EQ(status(sibling, 0, T0 + 100 * kSec), 1);
  alone.halt();
  EXPECT_EQ(alone.halted, 1);
  EXPECT_EQ(status(alone, 0, T0 + 100 * kSec), 1);
}

// Members share the parent's weight windows and keep their own order windows.
TEST(SharedRateTest, ParentHoldsTheWeightMembersTheirOrders) {
  auto parent = std::make_shared<SharedRate>();
  SharedRate a;
  SharedRate b;
  a.parent = parent;
  b.parent = parent;
  EXPECT_TRUE(a.install_shared_weight_window(100, 60 * kSec));
  EXPECT_TRUE(b.install_shared_weight_window(100, 60 * kSec));  // already there: skipped
  EXPECT_EQ(parent->weight_windows[1].active, 0);
  a.install_order_window(1, 10 * kSec);
  a.record(60, T0, true);
  b.record(40, T0, true);
  EXPECT_EQ(parent->weight_windows[0].used, 100u);
  EXPECT_EQ(a.weight_windows[0].active, 0);
  EXPECT_EQ(status(a, 1, T0 + kSec), 2);
  EXPECT_EQ(status(b, 1, T0 + kSec), 2);
  EXPECT_EQ(a.admit(0, T0 + kSec, true, 1.0).status, 3);
  EXPECT_EQ(b.admit(0, T0 + kSec, true, 1.0).status, 0);
  EXPECT_EQ(a.order_windows[0].used, 1u);
}

TEST(SharedRateTest, AFifthWindowIsDropped) {
  SharedRate r;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.install_order_window(10 + i, kSec * (i + 1)));
  EXPECT_FALSE(r.install_order_window(99, 99 * kSec));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.install_weight_window(10, kSec));
  EXPECT_FALSE(r.install_weight_window(10, kSec));
  EXPECT_EQ(r.order_windows[3].limit, 13u);
}

// A negative window would never roll, its count held for good: every way in refuses it
// and the slot stays free for a good rule.
TEST(SharedRateTest, NegativeWindowIsRefused) {
  for (const int64_t interval : {int64_t{-1}, -kSec, INT64_MIN}) {
    SCOPED_TRACE(interval);
    SharedRate r;
    EXPECT_FALSE(r.install_order_window(20, interval));
    EXPECT_FALSE(r.install_weight_window(20, interval));
    SharedRate member;
    member.parent = std::make_shared<SharedRate>();
    EXPECT_FALSE(member.install_shared_weight_window(20, interval));
    EXPECT_EQ(member.parent->weight_windows[0].active, 0);
    EXPECT_EQ(r.order_windows[0].active, 0);
    EXPECT_EQ(r.weight_windows[0].active, 0);
    EXPECT_TRUE(r.install_order_window(20, kSec));
    EXPECT_EQ(r.order_windows[0].interval, kSec);
  }
}

// A venue's wait of any size holds the pause at the end of time, never wrapping past it.
TEST(SharedRateTest, HugeWaitsSaturate) {
  SharedRate r;
  EXPECT_EQ(r.penalize(INT64_MAX - kSec, T0), INT64_MAX);
  SharedRate s;
  EXPECT_EQ(s.penalize(INT64_MAX - T0, T0), INT64_MAX);
  EXPECT_EQ(s.penalize(INT64_MAX, T0 + kSec), INT64_MAX);  // still paused: kept
}

// Boundaries fall on whole multiples of the interval in venue time.
TEST(SharedRateTest, WindowsAlignToVenueTime) {
  const struct {
    int64_t offset;
    int64_t now;
    int64_t start;
  } cases[] = {
      {3 * kSec, 101 * kSec, 97 * kSec},     // venue 104 s: its window began at 100 s
      {-150 * kSec, 101 * kSec, 100 * kSec}, // venue -49 s: floor remainder 1 s
      {0, 101 * kSec, 100 * kSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    SharedRate r;
    r.clock_offset = c.offset;
    r.install_weight_window(100, 10 * kSec);
    r.install_order_window(100, 10 * kSec);
    r.record(1, c.now, true);
    EXPECT_EQ(r.weight_windows[0].offset, c.offset);
    EXPECT_EQ(r.weight_windows[0].start, c.start);
    EXPECT_EQ(r.order_windows[0].start, c.start);
    EXPECT_EQ(r.weight_windows[0].used, 1u);
  }
}

// hint 0.5 s, 3 s, 0.5 s, each just after the previous pause ended: the hint, then the
// longer of the hint and 2 s, then of the hint and 4 s; more than 60 s after a pause
// ended, the hint alone again.
TEST(SharedRateTest, PenaltiesBackOffAndReset) {
  SharedRate r;
  int64_t now = T0;
  const struct {
    int64_t gap;
    int64_t hint;
    int64_t pause;
  } steps[] = {
      {0, 500 * kMs, 500 * kMs},
      {0, 3 * kSec, 3 * kSec},
      {0, 500 * kMs, 4 * kSec},
      {1, 500 * kMs, 8 * kSec},
      {60 * kSec + 1, 500 * kMs, 500 * kMs},
  };
  uint64_t n = 0;
  for (const auto& s : steps) {
    now = (n == 0 ? now : r.paused_until) + s.gap;
    SCOPED_TRACE(n);
    EXPECT_EQ(r.penalize(s.hint, now), now + s.pause);
    EXPECT_EQ(r.penalties, ++n);
    EXPECT_EQ(status(r, 0, now), 1);
    EXPECT_EQ(status(r, 0, r.paused_until), 0);
  }
  EXPECT_EQ(r.consecutive, 0u);
}

// A penalty while still paused keeps the exponent: back-off 2 s from now.
TEST(SharedRateTest, PenaltyWhilePausedKeepsTheExponent) {
  SharedRate r;
  const int64_t p1 = r.penalize(0, T0);
  const int64_t p2 = r.penalize(0, p1);
  ASSERT_EQ(p2, p1 + 2 * kSec);
  ASSERT_EQ(r.consecutive, 1u);
  EXPECT_EQ(r.penalize(0, p1 + kSec), p1 + 3 * kSec);
  EXPECT_EQ(r.consecutive, 1u);
  // A short hint never shortens a pause.
  EXPECT_EQ(r.penalize(-5, p1 + kSec), p1 + 3 * kSec);
  EXPECT_EQ(r.penalize(0, p1 + 3 * kSec), p1 + 3 * kSec + 4 * kSec);
  EXPECT_EQ(r.consecutive, 2u);
}

TEST(SharedRateTest, BackOffIsCappedAt120s) {
  for (const uint32_t before : {5u, 6u, 40u}) {
    SCOPED_TRACE(before);
    SharedRate r;
    r.penalties = 1;
    r.consecutive = before;
    r.paused_until = T0;
    const int64_t want = before + 1 >= 7 ? 120 * kSec : (kSec << (before + 1));
    EXPECT_EQ(r.penalize(0, T0), T0 + want);
  }
}

TEST(SharedRateTest, MemberPenaltyPausesTheParent) {
  auto parent = std::make_shared<SharedRate>();
  SharedRate a;
  SharedRate b;
  a.parent = parent;
  b.parent = parent;
  EXPECT_EQ(a.penalize(kSec, T0), T0 + kSec);
  EXPECT_EQ(a.penalties, 1u);
  EXPECT_EQ(parent->penalties, 1u);
  EXPECT_EQ(a.paused_until, 0);
  EXPECT_EQ(status(b, 0, T0), 1);
  EXPECT_EQ(b.penalize(0, T0 + kSec), T0 + 3 * kSec);  // the parent's second in a row
}

TEST(SharedRateTest, ReportedWeightUsage) {
  SharedRate r;
  r.install_weight_window(1000, 60 * kSec);
  r.record(100, T0, false);
  r.apply_reported_usage(500, -1, T0 + kSec);  // the window's first 2 s: not believed
  EXPECT_EQ(r.weight_windows[0].used, 100u);
  r.apply_reported_usage(500, -1, T0 + 3 * kSec);  // raised to the venue's count
  EXPECT_EQ(r.weight_windows[0].used, 500u);
  r.record(50, T0 + 3 * kSec, false);
  // Lowered no further than the venue's count plus what went out in the last 2 s.
  r.apply_reported_usage(100, -1, T0 + 4 * kSec);
  EXPECT_EQ(r.weight_windows[0].used, 150u);
  EXPECT_EQ(r.weight_windows[0].pending, 150u);
  r.apply_reported_usage(-1, -1, T0 + 5 * kSec);
  EXPECT_EQ(r.weight_windows[0].used, 150u);
  // 10 s later the 50 is no longer recent.
  r.apply_reported_usage(100, -1, T0 + 14 * kSec);
  EXPECT_EQ(r.weight_windows[0].used, 100u);
}

TEST(SharedRateTest, ReportedOrderUsageAndUnboundedWindow) {
  SharedRate r;
  r.install_order_window(50, 10 * kSec);
  r.record(0, T0, true);
  r.apply_reported_usage(-1, 9, T0 + 1999 * kMs);
  EXPECT_EQ(r.order_windows[0].used, 1u);
  r.apply_reported_usage(-1, 9, T0 + 2 * kSec);
  EXPECT_EQ(r.order_windows[0].used, 9u);
  // Reported usage rolls a due window first: the old count is gone.
  r.apply_reported_usage(-1, 3, T0 + 13 * kSec);
  EXPECT_EQ(r.order_windows[0].used, 3u);

  // A window without an interval believes every report.
  SharedRate u;
  u.install_weight_window(100, 0);
  u.record(10, T0, false);
  u.apply_reported_usage(40, -1, T0);
  EXPECT_EQ(u.weight_windows[0].used, 40u);
}

TEST(SharedRateTest, SnapshotOfAVenueWithoutWindows) {
  SharedRate r;
  const RateStatus s = r.snapshot(T0, 0);
  EXPECT_EQ(s.reserved, 9223372036854775807);
  for (const RateWindowStatus* w : {&s.orders_10s, &s.orders_1m, &s.orders_1d, &s.weight}) {
    EXPECT_EQ(w->interval_ms, 0);
    EXPECT_EQ(w->used, 0);
    EXPECT_EQ(w->limit, 0);
    EXPECT_EQ(w->allowed, -1);
  }
  EXPECT_EQ(s.paused, 0);
  EXPECT_EQ(s.published, 1);
}

TEST(SharedRateTest, SnapshotPicksWindowsByLength) {
  SharedRate r;
  r.order_share = 0.9;
  r.weight_share = 0.95;
  r.install_order_window(100, 10 * kSec);
  r.install_order_window(1000, 60 * kSec);
  r.install_order_window(20001, kDay);
  r.install_order_window(5, 3 * kSec);  // no record of its own
  r.install_weight_window(6000, 60 * kSec);
  r.install_weight_window(1201, 10 * kSec);
  r.record(7, T0, true);
  RateStatus s = r.snapshot(T0 + kSec, 42);
  EXPECT_EQ(s.orders_10s.interval_ms, 10'000);
  EXPECT_EQ(s.orders_10s.used, 1);
  EXPECT_EQ(s.orders_10s.limit, 100);
  EXPECT_EQ(s.orders_10s.allowed, 90);
  EXPECT_EQ(s.orders_1m.limit, 1000);
  EXPECT_EQ(s.orders_1d.interval_ms, 86'400'000);
  EXPECT_EQ(s.orders_1d.allowed, 18000);  // floor(20001 x 0.9)
  EXPECT_EQ(s.weight.interval_ms, 10'000);  // the shortest weight window
  EXPECT_EQ(s.weight.limit, 1201);
  EXPECT_EQ(s.weight.used, 7);
  EXPECT_EQ(s.weight.allowed, 1140);  // floor(1201 x 0.95)
  EXPECT_EQ(s.orders_sent, 42u);
  // 11 s on, the 10 s windows ran out; the others still count.
  s = r.snapshot(T0 + 11 * kSec, 42);
  EXPECT_EQ(s.orders_10s.used, 0);
  EXPECT_EQ(s.weight.used, 0);
  EXPECT_EQ(s.orders_1m.used, 1);
}

TEST(SharedRateTest, SnapshotOfAMemberShowsTheParentsWeight) {
  auto parent = std::make_shared<SharedRate>();
  parent->install_weight_window(6000, 60 * kSec);
  parent->paused_until = T0 + kSec;
  SharedRate m;
  m.weight_share = 0.5;
  m.parent = parent;
  m.record(30, T0, false);
  const RateStatus s = m.snapshot(T0, 0);
  EXPECT_EQ(s.paused, 1);
  EXPECT_EQ(s.weight.limit, 6000);
  EXPECT_EQ(s.weight.used, 30);
  EXPECT_EQ(s.weight.allowed, 3000);
}

TEST(SharedRateTest, ForKeySharesOneLimiterPerKey) {
  const auto a = SharedRate::for_key("binance_spot https://api.binance.com");
  const auto b = SharedRate::for_key("binance_spot https://api.binance.com");
  const auto c = SharedRate::for_key("binance_spot https://api.binance.com from 10.0.0.2");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a->weight_share, 1.0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 64, 0u);
}

}  // namespace
}  // namespace quovix::venues
