// Control messages: pulls and resumes by scope, kills and their clearing, risk limits
// replaced while running, underlying limits, the PnL carry, the ignored kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kE8;
using ::quovix::test::kT0;

std::vector<uint8_t> control(uint8_t kind, uint8_t venue = 255, uint32_t instrument = 0xFFFFFFFFu,
                             int64_t argument = 0, uint32_t length = 128) {
  return test::control_message(kind, venue, instrument, argument, length);
}

class EngineControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(3, {0, 1}));
    engine = std::make_unique<test::TestEngine>(test::test_settings(), *table_, strategy,
                                                test::ManualClock{&now});
  }
  void step(std::vector<uint8_t> m) { engine->step(m.data()); }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
};

TEST_F(EngineControlTest, PullsAndResumesActOnTheirScope) {
  step(control(1, 255, 1));
  EXPECT_TRUE(engine->instrument_pulled(1));
  step(control(1, 40));
  EXPECT_EQ(engine->pulled_venues(), 0u) << "venues from 32 on are not recorded";
  step(control(1, 1));
  EXPECT_EQ(engine->pulled_venues(), 0b10u);
  EXPECT_TRUE(engine->quoting_gate()) << "scoped pulls leave the switch on";
  step(control(2, 1));
  EXPECT_EQ(engine->pulled_venues(), 0u);
  EXPECT_TRUE(engine->instrument_pulled(1)) << "a venue resume leaves instrument pulls";
  step(control(1, 255, 7));
  EXPECT_FALSE(engine->instrument_pulled(7)) << "unknown instrument: ignored";

  step(control(1));  // global pull
  EXPECT_FALSE(engine->quoting_switch());
  step(control(2, 0));
  EXPECT_FALSE(engine->quoting_switch()) << "only the global resume turns it on";
  step(control(2));
  EXPECT_TRUE(engine->quoting_switch());
  EXPECT_FALSE(engine->instrument_pulled(1));
}

TEST_F(EngineControlTest, ClearingAKillRestoresQuotingOnlyIfTheKillSwitchedItOff) {
  struct Case {
    const char* what;
    bool pulled_first;
    bool quoting_after;
  };
  const Case cases[] = {{"kill only", false, true}, {"global pull, then kill", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.pulled_first) step(control(1));
    step(control(3));
    EXPECT_EQ(engine->kill_reason(), KillReason::Requested);
    EXPECT_EQ(engine->kill_flags() & 1u, 1u);
    step(control(8, 1, 0xFFFFFFFFu, static_cast<int64_t>(KillReason::FeedLost)));
    EXPECT_EQ(engine->venue_kill_reason(1), KillReason::FeedLost);
    step(control(4, 1));
    EXPECT_EQ(engine->kill_flags(), 1u) << "a venue clear leaves bit 0";
    EXPECT_EQ(engine->venue_kill_reason(1), KillReason::None);
    EXPECT_FALSE(engine->quoting_gate());
    step(control(4));
    EXPECT_EQ(engine->kill_flags(), 0u);
    EXPECT_EQ(engine->kill_reason(), KillReason::None);
    EXPECT_EQ(engine->kill_ns(), 0);
    EXPECT_EQ(engine->quoting_switch(), c.quoting_after);
  }
}

TEST_F(EngineControlTest, LimitsMessageReplacesTheLimitsAndRestartsTheBucket) {
  test::drain_log();
  auto m = control(10, 255, 0xFFFFFFFFu, 0, 192);
  const int64_t max_qty = 3 * kE8, max_pos = 7 * kE8, collar = 25;
  const int32_t rate = 4, burst = 0, lag = 80;
  std::memcpy(m.data() + 80, &max_qty, 8);
  std::memcpy(m.data() + 96, &max_pos, 8);
  std::memcpy(m.data() + 112, &collar, 8);
  std::memcpy(m.data() + 160, &rate, 4);
  std::memcpy(m.data() + 164, &burst, 4);
  m[168] = 7;  // any non-zero byte is "on"
  std::memcpy(m.data() + 172, &lag, 4);
  step(m);
  const RiskLimits& r = engine->risk_limits();
  EXPECT_EQ(r.max_order_qty, max_qty);
  EXPECT_EQ(r.max_position, max_pos);
  EXPECT_EQ(r.price_collar_bps, collar);
  EXPECT_TRUE(r.stp);
  EXPECT_EQ(engine->feed_lag_limit_ns(), 80'000'000);
  EXPECT_EQ(engine->order_tokens(kT0), 4u) << "burst 0: a bucket of orders_per_sec, full";
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "risk limits replaced by the operator: max_position=7 "
                                "max_order_qty=3 price_collar_bps=25 orders_per_sec=4"),
            1u)
      << log;

  step(control(10, 255, 0xFFFFFFFFu, 0, 128));  // too short: ignored
  EXPECT_EQ(engine->risk_limits().max_order_qty, max_qty);
}

TEST_F(EngineControlTest, UnderlyingLimitsOutsideTheSessionAreLoggedAndIgnored) {
  UnderlyingLimits u;
  u.count = 2;
  engine->set_underlyings(u);
  test::drain_log();
  struct Case {
    uint8_t index;
    int64_t value;
    bool taken;
  };
  const Case cases[] = {{1, 5 * kE8, true}, {3, 5 * kE8, false}, {0, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.index));
    auto m = control(12, 255, 0xFFFFFFFFu, c.value);
    m[65] = c.index;
    std::memcpy(m.data() + 80, "BTC", 3);
    m[88] = 3;
    step(m);
    if (c.taken) {
      EXPECT_EQ(engine->underlying_max_net(c.index + 1), c.value);
    }
  }
  EXPECT_EQ(engine->underlying_max_net(1), 0);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "risk limit replaced by the operator: underlying BTC max_net=5"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log, "underlying limit for index 3 (BTC) ignored: not in this session"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log, "underlying limit for index 0 (BTC) ignored"), 1u) << log;
}

TEST_F(EngineControlTest, PnlCarryReplacesTheEarlierOneAndCanTripTheLossLimit) {
  EngineSettings s = test::test_settings();
  s.risk.max_loss = 100 * kE8;
  engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
  step(control(13, 255, 0xFFFFFFFFu, -40 * kE8));
  EXPECT_EQ(engine->portfolio().carried_pnl(), -40 * kE8);
  step(control(13, 255, 0xFFFFFFFFu, 0));
  EXPECT_EQ(engine->portfolio().carried_pnl(), 0) << "replaced, not added";
  EXPECT_EQ(engine->kill_flags(), 0u);
  step(control(13, 255, 0xFFFFFFFFu, -100 * kE8));
  EXPECT_EQ(engine->kill_reason(), KillReason::MaxLoss);
}

TEST_F(EngineControlTest, IgnoredKindsChangeNothingAndStopRequestsTheStop) {
  for (uint8_t kind : {5, 11, 15, 200}) {
    SCOPED_TRACE(static_cast<int>(kind));
    step(control(kind));
    EXPECT_TRUE(engine->quoting_gate());
    EXPECT_EQ(engine->kill_flags(), 0u);
    EXPECT_FALSE(engine->stop_requested());
  }
  step(control(14));
  EXPECT_EQ(engine->control_stats().counted, 1u);
  step(control(0));
  EXPECT_TRUE(engine->stop_requested());
}

}  // namespace
}  // namespace quovix
