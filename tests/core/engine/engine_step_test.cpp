/*
 * Drives a test engine one message at a time, on a clock that stands still until a test moves it,
 * and checks what each step leaves in the counters, the journal ring, the log and the outbound
 * flushes. A message is a byte buffer whose fields are patched at fixed offsets before it is
 * stepped. The journal tests attach a ring, step messages through it and take the records out
 * again to check framing, sequence numbers and loss. The others cover timer kinds, the parameter
 * age watch, the quoting gate, the queue of instruments waiting to quote and the order token
 * bucket. Tests that need different settings build a new engine inside the same fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "quovix/core/engine.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;
using test::message;

using ::quovix::test::kT0;

// The clock and the recording strategy are declared before the engine, which keeps using both, so
// they are destroyed after it.
class EngineStepTest : public testing::Test {
 protected:
  void SetUp() override { make(test::test_settings()); }
  // Replaces the engine but keeps the clock and the strategy, so a test that calls this in a loop
  // has to clear the strategy's records itself. A ring attached to the previous engine is not
  // carried over.
  void make(const EngineSettings& s, uint32_t instruments = 4) {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(instruments, {0, 1}));
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
  }
  // The capacity is in bytes: 256 holds two records of 128. The ring is attached to the current
  // engine, so make has to come first.
  void with_journal(std::size_t capacity = 1 << 16) {
    journal = make_msg_ring(capacity);
    engine->set_journal_ring(journal.get());
  }
  void step(const std::vector<uint8_t>& m) { engine->step(m.data()); }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> journal;
};

TEST_F(EngineStepTest, EveryTypeReachesItsHandler) {
  // Every type has its handler now; none counts the message as work still to come.
  const std::set<uint8_t> counted = {};
  // Market data, order, balance and link-state events send the outbound batch at their end.
  const std::set<uint8_t> flushing = {3, 4, 5, 6, 7, 8, 10, 14, 24, 28};
  for (int t = 0; t < 32; ++t) {
    std::vector<uint8_t> m = message(static_cast<uint8_t>(t));
    if (t == 12) m[68] = 4;  // a timer kind that does nothing
    step(m);
  }
  EXPECT_EQ(engine->events_stepped(), 32u);
  // counted is empty, so the expected value is 0 for each type; a type listed there would be
  // expected to count once.
  for (int t = 0; t < 30; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(engine->noops(static_cast<uint8_t>(t)), counted.count(static_cast<uint8_t>(t)));
  }
  EXPECT_EQ(engine->noops(30), 0u);
  EXPECT_EQ(strategy.timer_calls.size(), 0u);
  EXPECT_EQ(engine->transport().flushes, flushing.size());
  EXPECT_EQ(engine->orders().counters().unknown_acks, 1u) << "type 5 reached its handler";
  EXPECT_EQ(engine->lifecycle().unknown_live_orders, 1u);
  EXPECT_EQ(engine->market_stats().trades, 1u);
  // The request is only recorded: types 14 to 31 are stepped after it and still count towards the
  // 32 events.
  EXPECT_TRUE(engine->stop_requested()) << "type 13 kind 0 is the stop";
  EXPECT_EQ(engine->fundings_not_booked(), 1u) << "type 27 for no instrument";
  EXPECT_EQ(engine->market_stats().malformed, 1u) << "a 128-byte parameter update";
  EXPECT_EQ(engine->market_stats().param_updates, 0u);
  EXPECT_EQ(engine->reconcile_stats().malformed, 1u) << "a 128-byte reconcile record";
  // The step's time holds only while a step runs, so none is valid here between steps.
  EXPECT_FALSE(engine->step_time_valid());
}

TEST_F(EngineStepTest, JournalFramesConsumedMessages) {
  with_journal();
  engine->start_session();
  auto a = message(1, 0xA1);
  a[7] = 0x24;  // snapshot bit and a stale journal mark
  const uint64_t stamp = 1000;
  const uint32_t decode = 250;
  std::memcpy(a.data() + 48, &stamp, 8);
  std::memcpy(a.data() + 56, &decode, 4);
  now = kT0 + 1'000;
  step(a);
  // A delta is measured from the record before, not from the session start. It is a signed 32-bit
  // field, so 2,147,483,647 ns, a little over two seconds, is the most it can carry.
  now = kT0 + 1'000 + 2'147'483'647;  // the largest delta that fits
  step(message(4, 0xB2, 192));
  now = now + 2'147'483'648;  // one more than fits
  step(message(3, 0xC3));
  now = now - 5;  // a clock that stepped back still fits
  step(message(3, 0xD4));

  const auto recs = test::take_records(*journal);
  ASSERT_EQ(recs.size(), 6u);
  struct Expect {
    uint8_t type;
    uint64_t seq;
    int32_t delta;  // consumed records
    int64_t time;   // markers
    uint8_t kind;   // markers
    uint8_t flags;
  };
  // Markers take sequence numbers too. The third message is 2,147,483,648 ns after the second, so
  // marker 4 carries the absolute time and the message follows as record 5 with delta 0. The flag
  // byte 0x24 of the first message becomes 0x14: bit 0x04 is kept, 0x20 is cleared and 0x10 is
  // set, as on each consumed record.
  const Expect want[] = {
      {25, 1, 0, kT0, 1, 0x01},
      {1, 2, 1'000, 0, 0, 0x14},
      {4, 3, 2'147'483'647, 0, 0, 0x10},
      {25, 4, 0, kT0 + 1'000 + 2'147'483'647 + 2'147'483'648, 0, 0x01},
      {3, 5, 0, 0, 0, 0x10},
      {3, 6, -5, 0, 0, 0x10},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i][4], want[i].type);
    EXPECT_EQ(field<uint64_t>(recs[i], 16), want[i].seq);
    EXPECT_EQ(recs[i][7], want[i].flags);
    if (want[i].type == 25) {
      EXPECT_EQ(field<int64_t>(recs[i], 64), want[i].time);
      EXPECT_EQ(recs[i][72], want[i].kind);
    } else {
      EXPECT_EQ(field<int32_t>(recs[i], 12), want[i].delta);
    }
  }
  // The copy is the message itself apart from the framing bytes.
  ASSERT_EQ(recs[1].size(), 128u);
  // Byte 7 holds the flags, and bytes 12 to 23 hold the delta and the sequence. With these put
  // back, the rest must match the input byte for byte.
  auto copy = recs[1];
  copy[7] = a[7];
  std::memset(copy.data() + 12, 0, 12);
  EXPECT_EQ(copy, a);
  EXPECT_EQ(recs[2].size(), 192u);
  // The stamp of 1000 came with the first message and must not outlive it; the last step leaves 0.
  EXPECT_EQ(engine->receive_stamp(), 0u);
}

TEST_F(EngineStepTest, SessionMarkerLayout) {
  with_journal();
  // The marker has to carry the clock as it stands at start_session, so the clock is moved off its
  // initial value first.
  now = kT0 + 77;
  engine->start_session();
  const auto recs = test::take_records(*journal);
  ASSERT_EQ(recs.size(), 1u);
  const auto& m = recs[0];
  ASSERT_EQ(m.size(), 128u);
  EXPECT_EQ(field<uint32_t>(m, 0), 128u);
  EXPECT_EQ(m[4], 25);
  EXPECT_EQ(m[5], 1);
  EXPECT_EQ(m[6], 255);
  EXPECT_EQ(m[7], 0x01);
  EXPECT_EQ(field<uint32_t>(m, 8), 4294967295u);
  EXPECT_EQ(field<uint32_t>(m, 12), 0u);
  EXPECT_EQ(field<uint64_t>(m, 16), 1u);
  for (std::size_t i = 24; i < 64; ++i) EXPECT_EQ(m[i], 0) << i;
  EXPECT_EQ(field<int64_t>(m, 64), kT0 + 77);
  EXPECT_EQ(m[72], 1);
  for (std::size_t i = 73; i < 128; ++i) EXPECT_EQ(m[i], 0) << i;
}

TEST_F(EngineStepTest, FullJournalLosesTheRecordLatchesTheKillOnceAndRestartsTheChain) {
  // Empties the log so that the counts at the end cover this test alone.
  test::drain_log();
  with_journal(256);  // the start marker and one message
  engine->start_session();
  ASSERT_TRUE(engine->quoting_gate());
  step(message(5, 1));
  EXPECT_EQ(engine->kill_flags(), 0u);

  now = kT0 + 10;
  step(message(5, 2));  // ring full at the copy
  // Losing the journal copy does not stop the handler: the second ack is counted like the first.
  EXPECT_EQ(engine->orders().counters().unknown_acks, 2u) << "the message is still handled";
  EXPECT_EQ(engine->kill_flags(), 1u);
  EXPECT_EQ(engine->kill_reason(), KillReason::JournalOverflow);
  EXPECT_EQ(engine->kill_ns(), kT0 + 10);
  EXPECT_EQ(engine->kill_trips(), 1u);
  EXPECT_FALSE(engine->quoting_gate());
  EXPECT_FALSE(engine->journal_ok());

  now = kT0 + 20;
  step(message(3, 3));  // full again, at the time-base record: counted, no second trip
  EXPECT_EQ(engine->kill_trips(), 1u);
  EXPECT_EQ(engine->kill_count(), 1u);
  // Both refused records count as dropped, yet the kill keeps the time of the first, kT0 + 10.
  EXPECT_EQ(engine->counters().journal_dropped, 2u);
  EXPECT_EQ(engine->counters().last_kill_reason, 4);
  EXPECT_EQ(engine->counters().last_kill_ns, kT0 + 10);

  // Taking the records empties the ring, which makes room for the next step. The lost records have
  // used sequences 3 and 4, so a reader of the journal can see the gap.
  auto before = test::take_records(*journal);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(field<uint64_t>(before[1], 16), 2u);
  now = kT0 + 30;
  step(message(3, 4));
  const auto after = test::take_records(*journal);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0][4], 25);
  EXPECT_EQ(after[0][72], 0) << "a time-base marker first";
  EXPECT_EQ(field<int64_t>(after[0], 64), kT0 + 30);
  EXPECT_EQ(field<uint64_t>(after[0], 16), 5u) << "3 and 4 were lost";
  EXPECT_EQ(field<uint64_t>(after[1], 16), 6u);
  // The delta is 0 because the marker just before it has the same time; nothing is measured from a
  // record that was lost.
  EXPECT_EQ(field<int32_t>(after[1], 12), 0);
  EXPECT_EQ(field<uint64_t>(after[1], 64), 4u);

  EngineStatus status;
  engine->read_status(status);
  EXPECT_EQ(status.kill_flags, 1u);
  EXPECT_EQ(status.kill_reason, 4);
  EXPECT_EQ(status.kill_trips, 1u);

  const std::string log = test::drain_log();
  // Two records were lost but the kill is logged once, when it latches. The file tags are counted
  // separately, and "engine.hpp:" does not occur inside "engine_kill.hpp:".
  EXPECT_EQ(test::count_of(log, "ERROR"), 1u) << log;
  EXPECT_EQ(test::count_of(log, "engine.hpp:"), 1u) << log;
  EXPECT_EQ(test::count_of(log, "engine_kill.hpp:"), 1u) << log;
  EXPECT_EQ(test::count_of(log, "INFO  [") , 1u) << log;
  EXPECT_EQ(test::count_of(log, "strategy python_hot hooks: start book trade fill timer "
                                "connection quoting params"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log,
                           "kill switch engaged (JournalOverflow, flags=0x1); pulling "
                           "quotes and cancelling all\n"),
            1u)
      << log;
}

TEST_F(EngineStepTest, RefusedTimeBaseTakesTheMessageWithIt) {
  with_journal(256);
  engine->start_session();   // sequence 1
  step(message(9, 1, 128));  // sequence 2; the ring is full
  // Three seconds is more than a 32-bit delta can hold, so the engine has to write a time base
  // before the message.
  now = kT0 + 3'000'000'000;
  step(message(9, 2, 128));  // needs a time base, which the ring refuses (sequence 3)
  // One drop and not two: once the time base is refused the message is not offered to the ring,
  // and it uses no sequence number.
  EXPECT_EQ(engine->counters().journal_dropped, 1u);
  EXPECT_EQ(engine->kill_reason(), KillReason::JournalOverflow);
  EXPECT_EQ(engine->fill_booking().malformed, 2u) << "a 128-byte fill is refused and counted";
  ASSERT_EQ(test::take_records(*journal).size(), 2u);
  // The clock moves by only 1 ns, yet a new time base is needed because the last one never reached
  // the ring.
  now = now + 1;
  step(message(9, 3, 128));
  const auto recs = test::take_records(*journal);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][72], 0);
  EXPECT_EQ(field<uint64_t>(recs[0], 16), 4u);
  EXPECT_EQ(field<uint64_t>(recs[1], 16), 5u)
      << "the message behind the refused time base was not tried";
  EXPECT_EQ(field<uint64_t>(recs[1], 64), 3u);
  test::drain_log();
}

// Types 25 and 16 pass straight through to the journal with no flush and no quoting cycle. The
// incoming flag 0x01 is kept and becomes 0x11. No session was started here, so the engine writes a
// time base of its own first.
TEST_F(EngineStepTest, ReplayedMarkersAndSummariesAreJournaledAndChangeNothing) {
  with_journal();
  for (uint8_t t : {uint8_t{25}, uint8_t{16}}) {
    auto m = message(t, 7);
    m[7] = 0x01;
    step(m);
  }
  const auto recs = test::take_records(*journal);
  ASSERT_EQ(recs.size(), 3u);  // time base, then the two
  EXPECT_EQ(recs[1][4], 25);
  EXPECT_EQ(recs[1][7], 0x11);
  EXPECT_EQ(recs[2][4], 16);
  EXPECT_EQ(recs[2][7], 0x11);
  EXPECT_EQ(engine->noops(25) + engine->noops(16), 0u);
  EXPECT_EQ(engine->transport().flushes, 0u);
  EXPECT_EQ(strategy.quoting_cycles, 0u);
}

TEST_F(EngineStepTest, TimerEventFromARingActsByItsKind) {
  struct Case {
    uint8_t kind;
    uint8_t flatten_state;
    uint64_t strategy_calls;
    uint64_t flushes;
    uint64_t ack_sweeps;
    uint64_t flatten_steps;
    uint64_t param_age_checks;  // the step's own check expires the watch: later checks find it off
  };
  // Every case also counts the expiry's own flush; a flatten pass flushes too.
  const Case cases[] = {
      {0, 0, 1, 2, 0, 0, 1}, {1, 0, 0, 1, 0, 0, 1}, {2, 0, 0, 2, 1, 0, 1},   {3, 0, 0, 1, 0, 0, 1},
      {3, 1, 0, 2, 0, 1, 1}, {4, 0, 0, 1, 0, 0, 1}, {5, 0, 0, 1, 0, 0, 1},   {6, 0, 0, 1, 0, 0, 1},
      {7, 0, 0, 1, 0, 0, 1}, {9, 0, 0, 1, 0, 0, 1}, {255, 0, 0, 1, 0, 0, 1},
  };
  EngineSettings s = test::test_settings();
  s.max_param_age_ns = 10'000'000;
  for (const Case& c : cases) {
    // Joins kind and state into one number, so 31 is kind 3 with flatten state 1.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.flatten_state);
    strategy.timer_calls.clear();
    make(s);
    // With a limit of 10 ms and a start 20 ms ago, the watch is already 10 ms overdue.
    engine->arm_param_age(kT0 - 20'000'000);  // armed and overdue
    engine->set_flatten_state(c.flatten_state);
    auto m = message(12);
    m[68] = c.kind;
    // The strategy must be handed the whole payload, with the tag still on it.
    const uint64_t payload = kHotTimerTag + 3;
    std::memcpy(m.data() + 72, &payload, 8);
    step(m);
    EXPECT_EQ(strategy.timer_calls.size(), c.strategy_calls);
    if (c.strategy_calls != 0) {
      EXPECT_EQ(strategy.timer_calls[0], payload);
    }
    EXPECT_EQ(engine->transport().flushes, c.flushes);
    EXPECT_EQ(engine->lifecycle().ack_sweeps, c.ack_sweeps);
    EXPECT_EQ(engine->flatten().passes, c.flatten_steps);
    EXPECT_EQ(engine->market_stats().param_age_expiries, c.param_age_checks);
  }
}

TEST_F(EngineStepTest, ParamAgeIsCheckedBetweenEventsButNotOnAnUpdate) {
  EngineSettings s = test::test_settings();
  s.max_param_age_ns = 10'000'000;
  make(s);
  engine->arm_param_age(kT0 - 5'000'000);  // due at kT0 + 5 ms
  step(message(3));
  EXPECT_EQ(engine->market_stats().param_age_expiries, 0u);
  // The limit is inclusive: the watch expires when the clock equals the due time, not one
  // nanosecond later.
  now = kT0 + 5'000'000;
  step(message(3));
  EXPECT_EQ(engine->market_stats().param_age_expiries, 1u);
  // 448 bytes make a well-formed update, unlike the 128-byte one that is refused as malformed in
  // the first test.
  step(message(26, 0, 448));
  EXPECT_EQ(engine->market_stats().param_age_expiries, 1u);
  EXPECT_EQ(engine->market_stats().param_updates, 1u);
}

TEST_F(EngineStepTest, GateChangeRunsTheQuotingCycleUntilItHoldsStill) {
  struct Case {
    const char* what;
    bool timer_turns_off;
    bool cycle_turns_on;
    uint64_t cycles;
    uint64_t flushes;  // the timer handler's own flush included
  };
  // The gate is compared again after each cycle. In the last case the handler closes it, the first
  // cycle opens it again, which is another change, and the second leaves it alone, so the step
  // ends after two cycles. Each cycle adds a flush to the handler's one.
  const Case cases[] = {
      {"no change", false, false, 0, 1},
      {"closed by the handler", true, false, 1, 2},
      {"reopened by the first cycle", true, true, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    strategy.quoting_cycles = 0;
    strategy.on_timer_action = [&](uint64_t) {
      if (c.timer_turns_off) engine->set_quoting_switch(false);
    };
    bool reopened = false;
    strategy.on_cycle_action = [&] {
      if (c.cycle_turns_on && !reopened) {
        reopened = true;
        engine->set_quoting_switch(true);
      }
    };
    auto m = message(12);
    m[68] = 0;
    step(m);
    EXPECT_EQ(strategy.quoting_cycles, c.cycles);
    EXPECT_EQ(engine->transport().flushes, c.flushes);
  }
  // The actions hold references to locals of the loop above, so they are removed before anything
  // else could call them.
  strategy.on_timer_action = nullptr;
  strategy.on_cycle_action = nullptr;
}

// Each term is closed on its own and restored before the next, so no check passes because of an
// earlier one. A non-zero value in either reconcile mask is enough. The kill's effect on the gate
// is checked in the full-journal test.
TEST_F(EngineStepTest, GateReadsEveryTerm) {
  EXPECT_TRUE(engine->quoting_gate());
  engine->set_quoting_switch(false);
  EXPECT_FALSE(engine->quoting_gate());
  engine->set_quoting_switch(true);
  engine->set_reconcile_masks(0, 4);
  EXPECT_FALSE(engine->quoting_gate());
  engine->set_reconcile_masks(1, 0);
  EXPECT_FALSE(engine->quoting_gate());
  engine->set_reconcile_masks(0, 0);
  engine->set_awaiting_params(true);
  EXPECT_FALSE(engine->quoting_gate());
  engine->set_awaiting_params(false);
  EXPECT_TRUE(engine->quoting_gate());
  EngineSettings s = test::test_settings();
  s.quoting_switch = 0;
  make(s);
  EXPECT_FALSE(engine->quoting_gate());
}

TEST_F(EngineStepTest, LatencyStampsComeFromTheHeader) {
  auto m = message(3);
  const uint64_t stamp = 9'000'000;
  const uint32_t decode = 1'234;
  std::memcpy(m.data() + 48, &stamp, 8);
  std::memcpy(m.data() + 56, &decode, 4);
  step(m);
  // The header holds a start stamp and a 32-bit duration, so the decode ends at 9'000'000 + 1'234
  // = 9'001'234.
  EXPECT_EQ(engine->receive_stamp(), stamp);
  EXPECT_EQ(engine->decode_end_stamp(), stamp + decode);
}

// Instruments 0..3 alternate between venues 0 and 1.
TEST_F(EngineStepTest, QuoteWaitersAreRequotedOnlyWhenAllowed) {
  struct Case {
    const char* what;
    uint32_t reserve;
    int64_t level_micro;  // bucket level; orders_per_sec 10, burst 5
    std::function<void(test::TestEngine&)> setup;
    std::vector<uint32_t> queued;
    uint64_t requotes;
    uint64_t flushes;
    uint64_t left;
  };
  // Tokens must exceed the reserve: a level of 2'000'000 is two tokens, which a reserve of 2
  // blocks and a reserve of 1 lets through. Only this shortage keeps the queue for later. A pulled
  // instrument or venue, a venue not yet open, a closed gate or an index outside the table removes
  // the waiter without a requote.
  const std::vector<Case> cases = {
      {"all allowed", 0, 5'000'000, nullptr, {0, 1, 2, 3}, 4, 1, 0},
      {"tokens not above the reserve", 2, 2'000'000, nullptr, {0, 1}, 0, 0, 2},
      {"tokens above the reserve", 1, 2'000'000, nullptr, {0, 1}, 2, 1, 0},
      {"instrument pulled",
       0,
       5'000'000,
       [](test::TestEngine& e) { e.set_instrument_pulled(2, true); },
       {0, 1, 2, 3},
       3,
       1,
       0},
      {"venue pulled",
       0,
       5'000'000,
       [](test::TestEngine& e) { e.set_venue_pulled(1, true); },
       {0, 1, 2, 3},
       2,
       1,
       0},
      {"venue not open for orders yet",
       0,
       5'000'000,
       [](test::TestEngine& e) { e.set_no_orders_before(0, kT0 + 1); },
       {0, 1, 2, 3},
       2,
       1,
       0},
      {"venue open from now",
       0,
       5'000'000,
       [](test::TestEngine& e) { e.set_no_orders_before(0, kT0); },
       {0, 1, 2, 3},
       4,
       1,
       0},
      {"gate closed",
       0,
       5'000'000,
       [](test::TestEngine& e) { e.set_quoting_switch(false); },
       {0, 1, 2, 3},
       0,
       1,
       0},
      {"outside the instrument table", 0, 5'000'000, nullptr, {1, 200}, 1, 1, 0},
  };
  EngineSettings s = test::test_settings();
  s.risk.orders_per_sec = 10;
  s.risk.burst = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.quotes.quote_token_reserve = c.reserve;
    make(s);
    // The level is set as of kT0, where the clock stands, so no refill adds to it before the
    // drain.
    engine->set_order_token_level(c.level_micro, kT0);
    if (c.setup) c.setup(*engine);
    for (uint32_t i : c.queued) ASSERT_TRUE(engine->enqueue_quote_waiter(i));
    engine->drain_quote_waiters();
    EXPECT_EQ(engine->noop_counts().requotes, c.requotes);
    EXPECT_EQ(engine->transport().flushes, c.flushes);
    EXPECT_EQ(engine->quote_waiters(), c.left);
    // The waiting mark has to go when the entry leaves the queue, or the instrument could never be
    // queued again.
    for (uint32_t i : c.queued) {
      EXPECT_EQ(engine->quote_waiting(i), c.left != 0) << i;
    }
  }
}

TEST_F(EngineStepTest, QuoteWaitQueueHoldsAnInstrumentOnce) {
  EXPECT_TRUE(engine->enqueue_quote_waiter(3));
  EXPECT_FALSE(engine->enqueue_quote_waiter(3));
  // Valid indices end at 255, whatever the size of the instrument table.
  EXPECT_FALSE(engine->enqueue_quote_waiter(256));
  EXPECT_EQ(engine->quote_waiters(), 1u);
  // A step drains the queue before its handler.
  step(message(3));
  EXPECT_EQ(engine->quote_waiters(), 0u);
  EXPECT_EQ(engine->noop_counts().requotes, 1u);
  EXPECT_TRUE(engine->enqueue_quote_waiter(3));
}

TEST_F(EngineStepTest, OrderTokensRefillAtTheConfiguredRate) {
  EngineSettings s = test::test_settings();
  s.risk.orders_per_sec = 10;
  s.risk.burst = 0;  // capacity = orders_per_sec
  make(s);
  EXPECT_EQ(engine->order_tokens(kT0), 10u) << "starts full";
  engine->set_order_token_level(0, kT0);
  EXPECT_EQ(engine->order_tokens(kT0), 0u);
  // Ten orders a second means one token every 100 ms, and a part of a token does not count: one
  // nanosecond short still gives 0.
  EXPECT_EQ(engine->order_tokens(kT0 + 99'999'999), 0u);
  EXPECT_EQ(engine->order_tokens(kT0 + 100'000'000), 1u);
  // Fifty seconds would earn 500 tokens. Asking does not store the refill, so the next line still
  // starts from the empty level set at kT0.
  EXPECT_EQ(engine->order_tokens(kT0 + 50'000'000'000), 10u) << "capped";
  EXPECT_EQ(engine->order_tokens(kT0 - 1'000), 0u) << "a clock behind the refill adds nothing";
  make(test::test_settings());
  EXPECT_EQ(engine->order_tokens(kT0), UINT64_MAX) << "no bucket";
}

}  // namespace
}  // namespace quovix
