// Operator flatten: slices through the touch, lot and size limits, the remainder below the
// tradable minimum, waiting on the previous slice, giving up, a resume stopping it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kMs;
using ::quovix::test::kT0;

// Builds one operator control record. The tests use kind 9 to start a flatten, 2 to resume and 4
// to clear a kill. An instrument of 0xFFFFFFFF addresses all instruments, and for kind 9 the
// argument is the distance through the touch in basis points.
std::vector<uint8_t> flatten_control(uint8_t kind, uint32_t instrument, int64_t argument = 0) {
  return test::control_message(kind, 255, instrument, argument);
}

class EngineFlattenTest : public ::testing::Test {
 protected:
  // not_traded: the index of an instrument the session does not trade; -1 none.
  void make(EngineSettings s = test::test_settings(), int not_traded = -1) {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(2, {0}));
    for (uint32_t i = 0; i < 2; ++i) {
      Instrument& ins = table_->instruments[i];
      ins.flags = static_cast<int>(i) == not_traded ? 0 : kInstrumentEnabled;
      ins.tick = kE8 / 100;
      ins.lot = kE8 / 10;
      ins.min_qty = kE8 / 10;
      ins.symbol[0] = static_cast<char>('A' + i);
      ins.symbol_len = 1;
    }
    // The clock reads now through a pointer, so a test moves engine time by assigning to now.
    // Nothing fires until poll is called afterwards.
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    ring = make_msg_ring(1 << 16);
    writer.ring = ring.get();
    engine->transport().set_order_ring(0, &writer);
  }
  void step(std::vector<uint8_t> m) { engine->step(m.data()); }
  // Feeds a one-level snapshot with 10 units on each side, far more than any position used here,
  // so displayed size does not shape the slices.
  void book(uint32_t i, int64_t bid, int64_t ask) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.flags = kBookFlagSnapshot;
    head.header.instrument = i;
    const BookLevel b{bid, 10 * kE8}, a{ask, 10 * kE8};
    alignas(64) uint8_t buf[192] = {};
    write_book_event(buf, head, &b, 1, &a, 1);
    engine->step(buf);
  }
  // New-order commands now on the ring.
  std::vector<std::vector<uint8_t>> slices() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : test::take_records(*ring)) {
      if (c[4] == 17) out.push_back(std::move(c));
    }
    return out;
  }
  // The venue fills the slice completely.
  void fill(const std::vector<uint8_t>& slice, const char* exec) {
    alignas(64) FillEvent f{};
    f.header.length = sizeof f;
    f.header.type = EventType::Fill;
    f.header.version = 1;
    f.header.instrument = field<uint32_t>(slice, 8);
    f.client_order_id = field<uint64_t>(slice, 64);
    // The id is copied without a terminator and its length travels separately, so exec must fit
    // the event's array. Tests give each fill its own id.
    f.execution_id_len = static_cast<uint8_t>(std::strlen(exec));
    std::memcpy(f.execution_id, exec, f.execution_id_len);
    f.price = field<int64_t>(slice, 72);
    f.qty = field<int64_t>(slice, 80);
    // Cumulative equals the order quantity, which marks the order as complete and no longer
    // working.
    f.cumulative = f.qty;
    f.side = slice[88];
    engine->step(reinterpret_cast<const uint8_t*>(&f));
  }

  // Declared before the engine so that it is destroyed after it, as the engine's clock points
  // here.
  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
};

TEST_F(EngineFlattenTest, LongIsSlicedDownToTheLotAndTheRemainderEndsItFlat) {
  EngineSettings s = test::test_settings();
  // The 0.2 cap is below the 0.35 position, which forces several slices: 0.35 sells 0.2, the 0.15
  // left sells 0.1, and the final 0.05 is under the 0.1 minimum.
  s.risk.max_order_qty = 2 * kE8 / 10;
  s.flatten_interval_ns = 500 * kMs;
  make(s);
  engine->portfolio().apply_fill(0, 0, 100 * kE8, 35 * kE8 / 100, 0, table_->instruments[0]);
  book(0, 100 * kE8, 10002 * kE8 / 100);
  // Discards earlier log text so that the counts below cover the flatten alone.
  test::drain_log();
  step(flatten_control(9, 0, 25));
  EXPECT_EQ(engine->flatten_state(), 1);
  // Flattening a single instrument pulls quoting on that instrument.
  EXPECT_TRUE(engine->instrument_pulled(0));
  auto s1 = slices();
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0][88], 1) << "sell";
  EXPECT_EQ(s1[0][89], 0) << "limit";
  EXPECT_EQ(s1[0][90], 1) << "IOC";
  EXPECT_EQ(s1[0][91], 1) << "reduce-only";
  // A sell is priced from the bid: 100 less 25 bps is 99.75, already on the tick.
  EXPECT_EQ(field<int64_t>(s1[0], 72), 9975 * kE8 / 100);
  EXPECT_EQ(field<int64_t>(s1[0], 80), 2 * kE8 / 10);

  // The interval has elapsed, but an unfilled slice blocks the next one. Sending another here
  // could sell more than the position.
  now = kT0 + 500 * kMs;
  engine->poll();
  EXPECT_TRUE(slices().empty()) << "the first slice is still working";
  fill(s1[0], "E1");
  now = kT0 + 1000 * kMs;
  engine->poll();
  auto s2 = slices();
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(field<int64_t>(s2[0], 80), kE8 / 10) << "0.15 rounded down to the lot";
  fill(s2[0], "E2");
  now = kT0 + 1500 * kMs;
  engine->poll();
  EXPECT_TRUE(slices().empty());
  EXPECT_EQ(engine->position(0).position, 5 * kE8 / 100);
  // State 2 means finished even though 0.05 remains, because no valid order could remove it. The
  // timer is released too.
  EXPECT_EQ(engine->flatten_state(), 2);
  EXPECT_EQ(engine->flatten_timer(), kNoTimer);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "flatten requested (A): quoting is off there, its orders are "
                                "cancelled and reduce-only orders go out 25 bps through the touch "
                                "every 500 ms until it is flat"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log, "flatten leaves 0.05 on A: below the tradable minimum"), 1u) << log;
  EXPECT_EQ(test::count_of(log, "flatten finished: flat after 2 order(s)"), 1u) << log;
}

// A position on an instrument the session does not trade (an FX source, one added only to
// settle earlier orders) is left at once: the risk checks would refuse every slice, and the
// flatten would never end.
TEST_F(EngineFlattenTest, AnInstrumentNotTradedIsLeftAtOnce) {
  make(test::test_settings(), 1);
  engine->portfolio().apply_fill(0, 0, 100 * kE8, kE8, 0, table_->instruments[0]);
  engine->portfolio().apply_fill(1, 1, 100 * kE8, kE8, 0, table_->instruments[1]);
  book(0, 9999 * kE8 / 100, 10001 * kE8 / 100);
  book(1, 9999 * kE8 / 100, 10001 * kE8 / 100);
  test::drain_log();
  step(flatten_control(9, 0xFFFFFFFFu, 25));
  auto s = slices();
  ASSERT_EQ(s.size(), 1u) << "only the traded instrument's slice";
  EXPECT_EQ(field<uint32_t>(s[0], 8), 0u);
  fill(s[0], "E1");
  now = kT0 + 2000 * kMs;
  engine->poll();
  EXPECT_TRUE(slices().empty());
  EXPECT_EQ(engine->flatten_state(), 2) << "finished, with B left";
  // B is still short one unit, as it was before the flatten.
  EXPECT_EQ(engine->position(1).position, -kE8);
  const std::string log = test::drain_log();
  EXPECT_GE(test::count_of(log, "flatten leaves -1 on B: not traded by this session"), 1u) << log;
  EXPECT_EQ(test::count_of(log, "risk reject"), 0u) << log;
}

TEST_F(EngineFlattenTest, ShortBuysThroughTheAskRoundedDownToTheTick) {
  make();
  engine->portfolio().apply_fill(1, 1, 100 * kE8, kE8, 0, table_->instruments[1]);
  book(1, 9999 * kE8 / 100, 10001 * kE8 / 100);
  step(flatten_control(9, 0xFFFFFFFFu, 33));
  auto s = slices();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][88], 0) << "buy";
  // 100.01 + 0.3300033 -> 100.34 on the 0.01 grid.
  EXPECT_EQ(field<int64_t>(s[0], 72), 10034 * kE8 / 100);
  EXPECT_FALSE(engine->quoting_switch()) << "a flatten of everything switches quoting off";
}

TEST_F(EngineFlattenTest, CrossedBookWaitsAndGivesUpAtTheDeadline) {
  EngineSettings s = test::test_settings();
  s.flatten_interval_ns = 100 * kMs;
  s.flatten_timeout_ns = 250 * kMs;
  make(s);
  engine->portfolio().apply_fill(0, 0, 100 * kE8, kE8, 0, table_->instruments[0]);
  // With the bid at 101 above the ask at 100 there is no usable touch to price from, so no slice
  // goes out.
  book(0, 101 * kE8, 100 * kE8);  // crossed
  test::drain_log();
  step(flatten_control(9, 0xFFFFFFFFu));
  for (int64_t t : {100, 200}) {
    now = kT0 + t * kMs;
    engine->poll();
    EXPECT_EQ(engine->flatten_state(), 1) << t;
  }
  // The deadline is noticed on a timer tick: with a 100 ms interval and a 250 ms limit, the ticks
  // at 100 and 200 keep waiting and the one at 300 gives up.
  now = kT0 + 300 * kMs;
  engine->poll();
  EXPECT_TRUE(slices().empty());
  EXPECT_EQ(engine->flatten_state(), 3);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "flatten gave up after 250 ms ([engine] flatten_timeout_ms) with 1 "
                                "instrument(s) still holding a position; quoting stays off until "
                                "an operator resumes it"),
            1u)
      << log;
  EXPECT_FALSE(engine->quoting_switch());
  step(flatten_control(4, 0xFFFFFFFFu));  // clearing a kill does not undo the flatten's switch-off
  EXPECT_FALSE(engine->quoting_switch());
}

TEST_F(EngineFlattenTest, UnknownInstrumentIsIgnoredAndAGlobalResumeStopsAFlatten) {
  make();
  // The table holds only indices 0 and 1, so 7 must neither change the state nor count as a
  // started flatten.
  step(flatten_control(9, 7));
  EXPECT_EQ(engine->flatten_state(), 0);
  EXPECT_EQ(engine->flatten().started, 0u);
  engine->portfolio().apply_fill(0, 0, 100 * kE8, kE8, 0, table_->instruments[0]);
  step(flatten_control(9, 0xFFFFFFFFu));  // no book yet: pending
  EXPECT_EQ(engine->flatten_state(), 1);
  // The armed timer is what retries the flatten once a book arrives.
  EXPECT_NE(engine->flatten_timer(), kNoTimer);
  // Unlike clearing a kill, a global resume ends the running flatten as state 4, cancels its timer
  // and turns quoting back on.
  step(flatten_control(2, 0xFFFFFFFFu));
  EXPECT_EQ(engine->flatten_state(), 4);
  EXPECT_EQ(engine->flatten_timer(), kNoTimer);
  EXPECT_TRUE(engine->quoting_switch());
}

}  // namespace
}  // namespace quovix
