#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "quovix/core/engine.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;

using ::quovix::test::kT0;
using ::quovix::test::kMs;

class EngineTimersTest : public testing::Test {
 protected:
  void make(const EngineSettings& s) {
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    journal = make_msg_ring(1 << 16);
    engine->set_journal_ring(journal.get());
  }
  // Records of the journal after the session-start marker.
  std::vector<std::vector<uint8_t>> journaled() {
    auto recs = test::take_records(*journal);
    if (!recs.empty() && recs[0][4] == 25 && recs[0][72] == 1) recs.erase(recs.begin());
    return recs;
  }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_ =
      std::make_unique<InstrumentTable>(test::instrument_table(2));
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> journal;
};

TEST_F(EngineTimersTest, SessionStartArmsTheSweepAndEveryStrategyTimerWithAnEntry) {
  strategy.timer_list = {{250 * kMs, true}, {kMs, false}, {300'000, true}};
  EngineSettings s = test::test_settings();
  s.ack_timeout_ns = 500'000;
  make(s);
  engine->start_session();
  TimerWheel& w = engine->timers();
  EXPECT_EQ(w.armed_count(), 3u);
  const uint32_t ack = engine->ack_timer();
  ASSERT_NE(ack, kNoTimer);
  EXPECT_EQ(w.timer(ack).due_ns, kT0 + 500'000);
  EXPECT_EQ(w.timer(ack).period_ns, kMs);
  EXPECT_EQ(w.timer(ack).payload, 0u);
  EXPECT_EQ(engine->timer_kind(ack), TimerKind::ack_sweep);
  // Records 1 and 2 follow the sweep's record 0 in arming order.
  EXPECT_EQ(w.timer(1).due_ns, kT0 + 250 * kMs);
  EXPECT_EQ(w.timer(1).period_ns, 250 * kMs);
  EXPECT_EQ(w.timer(1).payload, kHotTimerTag + 0);
  EXPECT_EQ(w.timer(2).due_ns, kT0 + 300'000);
  EXPECT_EQ(w.timer(2).period_ns, kMs);
  EXPECT_EQ(w.timer(2).payload, kHotTimerTag + 2);
  EXPECT_EQ(engine->timer_kind(2), TimerKind::strategy);

  // The sweep first fires half a millisecond in, then every millisecond.
  now = kT0 + 500'000;
  EXPECT_EQ(engine->poll(), 2u);  // the sweep and strategy timer 2
  EXPECT_EQ(engine->lifecycle().ack_sweeps, 1u);
  EXPECT_EQ(strategy.timer_calls, (std::vector<uint64_t>{kHotTimerTag + 2}));
  EXPECT_EQ(w.timer(ack).due_ns, kT0 + 1'500'000);

  engine->start_session();  // a second start arms nothing more
  EXPECT_EQ(w.armed_count(), 3u);
}

TEST_F(EngineTimersTest, NoSweepWithoutAnAckTimeout) {
  make(test::test_settings());
  engine->start_session();
  EXPECT_EQ(engine->ack_timer(), kNoTimer);
  EXPECT_EQ(engine->timers().armed_count(), 0u);
}

TEST_F(EngineTimersTest, EachFiringIsJournaledAsATimerEvent) {
  strategy.timer_list = {{250 * kMs, true}};
  make(test::test_settings());
  engine->start_session();
  now = kT0 + 250 * kMs;
  EXPECT_EQ(engine->poll(), 1u);
  EXPECT_EQ(strategy.timer_calls, (std::vector<uint64_t>{kHotTimerTag}));
  EXPECT_EQ(engine->counters().timers_fired, 1u);
  EXPECT_EQ(engine->transport().flushes, 2u) << "one at the start, one after the hook";
  const auto recs = journaled();
  ASSERT_EQ(recs.size(), 1u);
  const auto& e = recs[0];
  ASSERT_EQ(e.size(), 128u);
  EXPECT_EQ(field<uint32_t>(e, 0), 128u);
  EXPECT_EQ(e[4], 12);
  EXPECT_EQ(e[5], 1);
  EXPECT_EQ(e[6], 255);
  EXPECT_EQ(e[7], 0x11);
  EXPECT_EQ(field<uint32_t>(e, 8), 4294967295u);
  EXPECT_EQ(field<int32_t>(e, 12), 250 * kMs);
  EXPECT_EQ(field<uint64_t>(e, 16), 2u);
  for (std::size_t i = 24; i < 64; ++i) EXPECT_EQ(e[i], 0) << i;
  EXPECT_EQ(field<uint32_t>(e, 64), 0u);
  EXPECT_EQ(e[68], 0);
  EXPECT_EQ(field<uint64_t>(e, 72), kHotTimerTag);
  EXPECT_EQ(field<int64_t>(e, 80), kT0 + 250 * kMs);
  for (std::size_t i = 88; i < 128; ++i) EXPECT_EQ(e[i], 0) << i;
  EXPECT_EQ(engine->timers().timer(0).due_ns, kT0 + 500 * kMs);
}

TEST_F(EngineTimersTest, EachParameterUpdateReplacesTheAgeTimer) {
  EngineSettings s = test::test_settings();
  s.max_param_age_ns = 10 * kMs;
  make(s);
  engine->arm_param_age(kT0);
  engine->arm_param_age(kT0 + kMs);
  EXPECT_EQ(engine->timers().armed_count(), 1u) << "the first one was cancelled";
  EXPECT_EQ(engine->timers().timer(engine->param_age_timer()).due_ns, kT0 + 11 * kMs);
  EXPECT_EQ(engine->param_age_deadline_ns(), kT0 + 11 * kMs);
  EXPECT_TRUE(engine->param_age_armed());

  now = kT0 + 11 * kMs - 1;
  EXPECT_EQ(engine->poll(), 0u);
  now = kT0 + 11 * kMs;
  EXPECT_EQ(engine->poll(), 1u);
  EXPECT_EQ(engine->param_age_timer(), kNoTimer);
  EXPECT_EQ(engine->market_stats().param_age_expiries, 1u);
  EXPECT_EQ(engine->transport().flushes, 2u) << "the expiry's pull, then the timer's own";
  const auto recs = journaled();
  ASSERT_EQ(recs.size(), 2u);  // time base, timer event
  EXPECT_EQ(recs[1][68], 1) << "param_age";
  EXPECT_EQ(engine->timers().armed_count(), 0u);
}

TEST_F(EngineTimersTest, NoAgeTimerWithoutAMaximumAge) {
  make(test::test_settings());
  engine->arm_param_age(kT0);
  EXPECT_EQ(engine->param_age_timer(), kNoTimer);
  EXPECT_FALSE(engine->param_age_armed());
}

TEST_F(EngineTimersTest, FlattenTimerStepsOnlyWhileAFlattenWorks) {
  EngineSettings s = test::test_settings();
  s.flatten_interval_ns = 5 * kMs;
  make(s);
  engine->arm_flatten_timer(kT0);
  const uint32_t t = engine->flatten_timer();
  ASSERT_NE(t, kNoTimer);
  engine->arm_flatten_timer(kT0);
  EXPECT_EQ(engine->flatten_timer(), t);
  EXPECT_EQ(engine->timers().armed_count(), 1u);

  now = kT0 + 5 * kMs;
  EXPECT_EQ(engine->poll(), 1u);
  EXPECT_EQ(engine->flatten().passes, 0u);
  engine->set_flatten_state(1);
  now = kT0 + 10 * kMs;
  EXPECT_EQ(engine->poll(), 1u);
  EXPECT_EQ(engine->flatten().passes, 1u);
  const auto recs = journaled();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1][68], 3);
  EXPECT_EQ(recs[2][68], 3);
  engine->cancel_flatten_timer();
  now = kT0 + 20 * kMs;
  EXPECT_EQ(engine->poll(), 0u);
  EXPECT_EQ(engine->flatten_timer(), kNoTimer);
}

TEST_F(EngineTimersTest, SlowTierTimerIsAOneShotStrategyTimer) {
  make(test::test_settings());
  engine->arm_slow_timer(kT0 + 2 * kMs);
  now = kT0 + 2 * kMs;
  EXPECT_EQ(engine->poll(), 1u);
  EXPECT_EQ(strategy.timer_calls, (std::vector<uint64_t>{kSlowTimerTag}));
  EXPECT_EQ(engine->timers().armed_count(), 0u);
}

TEST_F(EngineTimersTest, FiringThatClosesTheGateRunsTheQuotingCycle) {
  strategy.timer_list = {{kMs, true}};
  strategy.on_timer_action = [&](uint64_t) { engine->set_quoting_switch(false); };
  make(test::test_settings());
  engine->start_session();
  now = kT0 + kMs;
  engine->poll();
  EXPECT_EQ(strategy.quoting_cycles, 1u);
  EXPECT_FALSE(engine->step_time_valid());
  strategy.on_timer_action = nullptr;
}

TEST_F(EngineTimersTest, FullJournalDuringAFiringStillFires) {
  strategy.timer_list = {{kMs, true}};
  make(test::test_settings());
  journal = make_msg_ring(128);  // room for the start marker only
  engine->set_journal_ring(journal.get());
  engine->start_session();
  now = kT0 + kMs;
  EXPECT_EQ(engine->poll(), 1u);
  now = kT0 + 2 * kMs;
  EXPECT_EQ(engine->poll(), 1u);
  EXPECT_EQ(strategy.timer_calls.size(), 2u);
  EXPECT_EQ(engine->counters().journal_dropped, 2u);
  EXPECT_EQ(engine->kill_trips(), 1u);
  EXPECT_EQ(engine->kill_reason(), KillReason::JournalOverflow);
  test::drain_log();
}

TEST_F(EngineTimersTest, PollCountsMessagesAndTimers) {
  strategy.timer_list = {{kMs, true}, {kMs, true}};
  make(test::test_settings());
  auto ring = make_msg_ring(4096);
  engine->feed().add(*ring);
  engine->start_session();
  ASSERT_TRUE(test::push_message(*ring, 3));
  ASSERT_TRUE(test::push_message(*ring, 4));
  now = kT0 + kMs;
  EXPECT_EQ(engine->poll(), 4u);
  EXPECT_EQ(engine->poll(), 0u);
}

}  // namespace
}  // namespace quovix
