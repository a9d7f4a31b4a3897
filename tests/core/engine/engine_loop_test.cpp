/*
 * Drives the engine's loop in-process and checks turn taking between rings, pass limits, draining,
 * session start and stop, status publication, idling and clock recalibration. Most tests build an
 * engine with make(), register rings with its feed, push small tagged messages and call poll(),
 * drain() or run(). What was stepped, and in which order, is then read back from the journal ring,
 * which the engine fills and the fixture's helpers empty. The fixture's clock reads `now`, so time
 * moves when a test assigns it. The calibration test uses the real EngineClock instead, with a
 * fixed tick source.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/engine.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;

using ::quovix::test::kT0;
using ::quovix::test::kMs;

class EngineLoopTest : public testing::Test {
 protected:
  // Replaces any engine from an earlier call, so a looping test starts each case with fresh
  // counters and session state. The journal ring is attached here, before any step, because the
  // tag and marker helpers read nothing else.
  void make(EngineSettings s, uint32_t budget = 64) {
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    engine->set_journal_ring(journal.get());
    engine->feed().set_budget(budget);
  }
  // The vector owns the rings through pointers, so a returned reference stays valid when a later
  // call makes the vector grow.
  MsgRing& ring(std::size_t capacity = 1 << 16) {
    rings.push_back(make_msg_ring(capacity));
    return *rings.back();
  }
  // Tags (first payload word) of the consumed messages journaled since the last call.
  std::vector<uint64_t> stepped_tags() {
    // Taking the records empties the journal, so markers skipped here are gone for a later
    // marker_kinds() call, and the reverse holds too. A test that needs both must not call one
    // after the other.
    std::vector<uint64_t> out;
    for (const auto& r : test::take_records(*journal)) {
      // Byte 4 is the record type and 25 is a marker. Other records carry their payload after a
      // 64-byte header, hence the tag at offset 64.
      if (r[4] != 25) out.push_back(field<uint64_t>(r, 64));
    }
    return out;
  }
  // Markers journaled since the last call, by kind.
  std::vector<int> marker_kinds() {
    std::vector<int> out;
    for (const auto& r : test::take_records(*journal)) {
      if (r[4] == 25) out.push_back(r[72]);
    }
    return out;
  }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_ =
      std::make_unique<InstrumentTable>(test::instrument_table(2));
  std::unique_ptr<MsgRing> journal = make_msg_ring(1 << 20);
  std::vector<std::unique_ptr<MsgRing>> rings;
  // Declared last so that it is destroyed first, while the clock value, strategy, table, journal
  // and rings it was given still exist.
  std::unique_ptr<test::TestEngine> engine;
};

// The range is half open: tags(1, 64, 70) gives 1064 to 1069, six tags.
std::vector<uint64_t> tags(uint64_t ring, uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(ring * 1000 + i);
  return out;
}
// Takes `a` by value so that chained sums append to one moving result. Argument-dependent lookup
// would search std, so this is found only by code inside this namespace.
std::vector<uint64_t> operator+(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(EngineLoopTest, RingsTakeTurnsByBudget) {
  struct Case {
    const char* what;
    uint32_t budget;
    uint32_t max_per_pass;
    std::vector<uint64_t> pending;  // messages per ring, ring r's tags r*1000+i
    std::vector<std::vector<uint64_t>> passes;
  };
  // In the carry-over case the budget is 2 and the limit 3. Pass one takes 1000 and 1001, then
  // 2000, and stops with one message of ring 2's turn unspent. Pass two therefore resumes with
  // 2001 before ring 1 gets its next turn.
  const std::vector<Case> cases = {
      {"budget 1: strict turns", 1, 64, {4, 4}, {{1000, 2000, 1001, 2001, 1002, 2002, 1003, 2003}}},
      {"budget 64: first ring's 64 before the second",
       64,
       200,
       {70, 3},
       {tags(1, 0, 64) + tags(2, 0, 3) + tags(1, 64, 70)}},
      {"turn and budget carry over passes",
       2,
       3,
       {4, 4},
       {{1000, 1001, 2000}, {2001, 1002, 1003}, {2002, 2003}, {}}},
      {"an empty ring is passed over", 1, 64, {3, 0, 2}, {{1000, 3000, 1001, 3001, 1002}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rings.clear();
    EngineSettings s = test::test_settings();
    s.max_events_per_step = c.max_per_pass;
    make(s, c.budget);
    for (std::size_t r = 0; r < c.pending.size(); ++r) {
      MsgRing& q = ring();
      ASSERT_TRUE(engine->feed().add(q));
      for (uint64_t i = 0; i < c.pending[r]; ++i)
        ASSERT_TRUE(test::push_message(q, 3, (r + 1) * 1000 + i));
    }
    for (std::size_t p = 0; p < c.passes.size(); ++p) {
      SCOPED_TRACE(p);
      EXPECT_EQ(engine->poll(), c.passes[p].size());
      EXPECT_EQ(stepped_tags(), c.passes[p]);
    }
  }
}

TEST_F(EngineLoopTest, WrapPaddingIsConsumedWithoutAStep) {
  EngineSettings s = test::test_settings();
  s.max_events_per_step = 2;
  make(s);
  // Three 128-byte messages fill bytes 0 to 383. They must be consumed before the next pushes: the
  // padding (128), the long message (192) and the short one (128) need 448 of the 512 bytes.
  MsgRing& q = ring(512);
  engine->feed().add(q);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(test::push_message(q, 3, i));
  EXPECT_EQ(engine->poll(), 2u);
  EXPECT_EQ(engine->poll(), 1u);
  // 128 bytes are left before the end: a 192-byte message pads them and starts at 0.
  ASSERT_TRUE(test::push_message(q, 4, 10, 192));
  ASSERT_TRUE(test::push_message(q, 3, 11));
  EXPECT_EQ(q.data()[384 + 4], 0) << "a padding record at the wrap";
  EXPECT_EQ(engine->poll(), 2u) << "padding does not count against the limit";
  EXPECT_EQ(engine->events_stepped(), 5u);
  EXPECT_EQ(stepped_tags(), (std::vector<uint64_t>{0, 1, 2, 10, 11}));
  // Equal positions show that the padding's bytes were released as well, not just skipped over.
  EXPECT_EQ(q.head(), q.tail());
}

TEST_F(EngineLoopTest, PassStepsAtMostTheLimit) {
  EngineSettings s = test::test_settings();
  s.max_events_per_step = 3;
  make(s);
  MsgRing& q = ring();
  engine->feed().add(q);
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(test::push_message(q, 3, i));
  EXPECT_EQ(engine->poll(), 3u);
  EXPECT_EQ(engine->events_stepped(), 3u);
  // Positions count bytes: seven of the ten 128-byte messages are still waiting, and the space of
  // the three stepped ones is already free.
  EXPECT_EQ(q.head() - q.tail(), 7u * 128);
}

TEST_F(EngineLoopTest, LimitOfZeroIsTakenAsOne) {
  EngineSettings s = test::test_settings();
  s.max_events_per_step = 0;
  make(s);
  // The constructor raises the setting itself, so readers of settings() see the value in force.
  // With a limit of zero a pass could make no progress.
  EXPECT_EQ(engine->settings().max_events_per_step, 1u);
  MsgRing& q = ring();
  engine->feed().add(q);
  for (uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(test::push_message(q, 3, i));
  EXPECT_EQ(engine->poll(), 1u);
  EXPECT_EQ(engine->poll(), 1u);
}

TEST_F(EngineLoopTest, DrainEmptiesEveryRingWithoutALimit) {
  make(test::test_settings());
  MsgRing& a = ring();
  MsgRing& b = ring();
  engine->feed().add(a);
  engine->feed().add(b);
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(test::push_message(a, 3, i));
  // Seventy messages exceed the feed's budget of 64, so emptying this ring takes more than a
  // single turn.
  for (uint64_t i = 0; i < 70; ++i) ASSERT_TRUE(test::push_message(b, 3, i));
  // A due timer is not the drain's business.
  engine->arm_slow_timer(kT0);
  EXPECT_EQ(engine->drain(), 75u);
  EXPECT_EQ(a.head(), a.tail());
  EXPECT_EQ(b.head(), b.tail());
  EXPECT_EQ(strategy.timer_calls.size(), 0u);
  EXPECT_EQ(engine->drain(), 0u);
  EXPECT_FALSE(engine->busy());
}

TEST_F(EngineLoopTest, DrainInsideAStepDoesNothing) {
  make(test::test_settings());
  MsgRing& q = ring();
  engine->feed().add(q);
  std::vector<uint64_t> drained;
  // Runs in the middle of the step that delivers the timer message. It captures a local by
  // reference while the strategy belongs to the fixture, which is why the action is cleared before
  // the test returns.
  strategy.on_timer_action = [&](uint64_t) { drained.push_back(engine->drain()); };
  auto timer = test::message(12);
  timer[68] = 0;
  uint8_t* p = q.reserve(128);
  std::memcpy(p, timer.data(), 128);
  q.commit();
  // Queued behind the timer message, so the nested drain has three messages it could take. It
  // reports 0, and the surrounding poll() still steps them in order, 1 + 3 = 4.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(test::push_message(q, 3, i));
  EXPECT_EQ(engine->poll(), 4u);
  EXPECT_EQ(drained, (std::vector<uint64_t>{0}));
  strategy.on_timer_action = nullptr;
}

TEST_F(EngineLoopTest, StopBeforeTheFirstTurnStillStartsAndEndsTheSession) {
  make(test::test_settings());
  MsgRing& q = ring();
  engine->feed().add(q);
  ASSERT_TRUE(test::push_message(q, 3, 1));
  engine->request_stop();
  // Moved before run() so that the publication time checked below can come from the run alone.
  now = kT0 + 5;
  engine->run();
  EXPECT_TRUE(engine->session_started());
  EXPECT_TRUE(engine->session_ended());
  EXPECT_EQ(engine->events_stepped(), 0u);
  EXPECT_EQ(marker_kinds(), (std::vector<int>{1, 2}));
  EXPECT_EQ(engine->transport().flushes, 2u) << "start and stop each send what is pending";
  EXPECT_EQ(engine->last_publish_ns(), kT0 + 5);
  // One publication advances the sequence by two, so at least one took place.
  EXPECT_GE(engine->status().sequence(), 2u);
  EXPECT_FALSE(engine->busy());
  EXPECT_FALSE(engine->step_time_valid());

  // The stop flag stays: a second run steps nothing and writes no marker.
  engine->run();
  EXPECT_EQ(engine->events_stepped(), 0u);
  EXPECT_EQ(marker_kinds(), (std::vector<int>{}));
  EXPECT_EQ(engine->transport().flushes, 2u);
}

TEST_F(EngineLoopTest, StopSequenceNeedsAStartedSession) {
  make(test::test_settings());
  engine->stop_sequence();
  EXPECT_FALSE(engine->session_ended());
  EXPECT_EQ(marker_kinds(), (std::vector<int>{}));
  engine->start_session();
  // The first call ends the session and the second finds it ended, so a single end marker follows
  // the start marker.
  engine->stop_sequence();
  engine->stop_sequence();
  EXPECT_EQ(marker_kinds(), (std::vector<int>{1, 2}));
}

TEST_F(EngineLoopTest, FullJournalLosesTheEndMarkerWithoutAKill) {
  make(test::test_settings());
  // Assigning frees the ring the engine was given in make(), so the new one must be attached
  // before the engine writes again. Its 128 bytes are used up by the start marker.
  journal = make_msg_ring(128);
  engine->set_journal_ring(journal.get());
  engine->start_session();
  engine->stop_sequence();
  // The end marker and the last statistics record.
  EXPECT_EQ(engine->counters().journal_dropped, 2u);
  // Losing these closing records is counted but does not trip the kill switch.
  EXPECT_EQ(engine->kill_flags(), 0u);
  EXPECT_EQ(marker_kinds(), (std::vector<int>{1}));
}

TEST_F(EngineLoopTest, PeriodicPublicationFollowsTheInterval) {
  EngineSettings s = test::test_settings();
  s.publish_interval_ns = 10 * kMs;
  make(s);
  MsgRing& q = ring();
  engine->feed().add(q);
  ASSERT_TRUE(test::push_message(q, 3));
  engine->poll();
  EXPECT_EQ(engine->status().sequence(), 2u);
  EXPECT_EQ(engine->last_publish_ns(), kT0);
  now = kT0 + 10 * kMs - 1;
  engine->poll();
  EXPECT_EQ(engine->status().sequence(), 2u);
  // The interval's end is inclusive: one nanosecond earlier nothing was published, and at exactly
  // 10 ms the sequence goes from 2 to 4.
  now = kT0 + 10 * kMs;
  engine->poll();
  EXPECT_EQ(engine->status().sequence(), 4u);
  EngineStatus status;
  engine->read_status(status);
  EXPECT_EQ(status.counters.events, 1u);
}

TEST_F(EngineLoopTest, InlineRunPollsTheCallerAndSleepsWithoutTheFutex) {
  struct Case {
    int64_t sleep_ns;
    bool sleeps;
  };
  for (const Case c : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.sleep_ns);
    EngineSettings s = test::test_settings();
    s.idle_spin_threshold = 5;
    s.inline_idle_sleep_ns = c.sleep_ns;
    make(s);
    struct Poller {
      test::TestEngine* engine;
      uint64_t calls = 0;
      // Static because run_inline() takes a plain function pointer and passes the state back
      // through ctx. The return value is the work done: calls 1 to 10 report some, later ones
      // report an idle turn.
      static uint64_t poll(void* ctx) {
        auto* p = static_cast<Poller*>(ctx);
        ++p->calls;
        if (p->calls == 200) p->engine->request_stop();
        return p->calls <= 10 ? 1 : 0;
      }
    } poller{engine.get()};
    EXPECT_TRUE(engine->run_inline(&Poller::poll, &poller));
    EXPECT_EQ(poller.calls, 200u);
    EXPECT_TRUE(engine->session_ended());
    const EngineIdleStats idle = engine->idle_stats();
    EXPECT_EQ(idle.futex_waits, 0u);
    // Turns 11..200 did no work: 5 spins, then one sleep each (the stop is seen at 201).
    EXPECT_EQ(idle.inline_sleeps, c.sleeps ? 200u - 10u - 5u : 0u);
  }
}

// The clock takes plain function pointers, which cannot capture, so the tick value lives at
// namespace scope.
std::atomic<uint64_t> g_loop_ticks{5'000'000};
uint64_t loop_fake_ticks() noexcept { return g_loop_ticks.load(); }
int64_t loop_fake_wall() noexcept { return kT0; }

// The loop applies a new publication once per pass and logs what is unusual about it.
TEST(EngineCalibration, PassAppliesPublishedCalibrationsAndLogsStepsAndIgnores) {
  using ClockEngine = Engine<test::RecordingStrategy, EngineClock, test::CountingTransport>;
  constexpr uint64_t kSlope = 10'000'000'000ull;
  TscCalibration pub;
  EngineClock clock(&pub, &loop_fake_ticks, &loop_fake_wall);
  clock.set_step_threshold_ns(1'000'000);
  clock.set_slew_period_ns(10'000'000'000);
  clock.set_mapping(1'000'000, kT0, kSlope, 2.5, true);
  test::RecordingStrategy strategy;
  auto table = std::make_unique<InstrumentTable>(test::instrument_table(1));
  auto engine = std::make_unique<ClockEngine>(test::test_settings(), *table, strategy, clock);
  // Discards lines logged during set-up, so the counts below cover the cases alone.
  test::drain_log();

  struct Case {
    const char* what;
    TscMapping published;
    CalibrationOutcome outcome;
    const char* line;  // "" = nothing logged
  };
  // The cases build on each other. All usable mappings share anchor tick and slope, so they differ
  // just by their wall offset. The first is 2,000,000 ns off, above the 1,000,000 ns threshold,
  // and steps the clock; the third is then 200,000 ns from the stepped clock and is slewed.
  const Case cases[] = {
      {"2 ms off",
       {1'000'000, kT0 + 2'000'000, kSlope, 2.5, true},
       CalibrationOutcome::stepped,
       "WARN"},
      {"no counter", {0, 0, 0, 0.0, false}, CalibrationOutcome::ignored, "WARN"},
      {"0.2 ms off",
       {1'000'000, kT0 + 2'200'000, kSlope, 2.5, true},
       CalibrationOutcome::slewed,
       ""},
  };
  const char* texts[] = {
      "TSC recalibration stepped the engine clock by 2000000 ns (threshold 1000000 ns)\n",
      "ignoring a published TSC calibration without a TSC mapping\n",
      "",
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pub.publish(c.published);
    EXPECT_TRUE(engine->clock().calibration_pending());
    EXPECT_EQ(engine->check_calibration(), c.outcome);
    EXPECT_FALSE(engine->clock().calibration_pending());
    engine->poll();  // the pass finds the same generation: nothing applied, nothing logged
    const std::string log = test::drain_log();
    if (*c.line == 0) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(test::count_of(log, c.line), 1u) << log;
      EXPECT_EQ(test::count_of(log, "engine.hpp:"), 1u) << log;
      EXPECT_EQ(test::count_of(log, texts[i]), 1u) << log;
    }
    ++i;
  }
  EXPECT_EQ(engine->clock().steps(), 1u);
  EXPECT_EQ(engine->clock().reanchors(), 1u);
  // 200,000 ns spread over the 10 s slew period is 20 parts per million, or 20,000 ppb.
  EXPECT_EQ(engine->clock().last_slew_ppb(), 20'000);
  // The contents equal the last mapping, so it is the new publication, not a changed value, that
  // makes the pass apply it.
  pub.publish({1'000'000, kT0 + 2'200'000, kSlope, 2.5, true});
  engine->poll();
  EXPECT_EQ(engine->clock().reanchors(), 2u) << "a pass applies a new generation";
}

}  // namespace
}  // namespace quovix
