// The hot strategy's slow tier (snapshots, recent rows, fills, publication cadence) and
// the hooks the engine calls besides on_book and on_quoting: on_params, on_fill,
// on_connection; the context's position.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quovix/core/hot_strategy.hpp"
#include "strategies/slow_channel.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace {

// Holds what the hook saw, one entry per call in each vector, so index k in all four describes the
// same call. `last` is a copy of the whole context taken at the latest call.
struct Seen {
  int calls = 0;
  std::vector<uint32_t> instruments;
  std::vector<uint8_t> link_live;
  std::vector<int64_t> position;
  std::vector<int64_t> param0;  // first 8 bytes of the parameter area
  quovix::HotContext last{};
};
// A global, because the hook is a plain C function that gets no pointer back to the test.
Seen g_seen;

// Copies the context instead of keeping the pointer, since later calls overwrite its fill fields.
// It reads 8 bytes of the state record even when the parameter area is empty, which stays in
// bounds because make() loads a 32-byte record.
extern "C" int32_t record_hook(void* state, quovix::HotContext* ctx, quovix::BookView*) {
  ++g_seen.calls;
  g_seen.instruments.push_back(ctx->instrument);
  g_seen.link_live.push_back(ctx->link_live);
  g_seen.position.push_back(ctx->position_fixed);
  int64_t p;
  std::memcpy(&p, state, 8);
  g_seen.param0.push_back(p);
  std::memcpy(&g_seen.last, ctx, sizeof *ctx);
  return 0;
}

}  // namespace

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kMs;
// Non-zero, so that a parameter time of 0 can be told from an update applied at the start.
constexpr int64_t kSlowT0 = 1'000'000'000;
using HotEngine = Engine<HotStrategy, test::ManualClock, test::CountingTransport>;

// The engine is built on the clock, the table and the strategy, so engine_ is declared last and
// destroyed before them.
class HotSlowTierTest : public ::testing::Test {
 protected:
  // n instruments on venues 0, 1, 0, ...; a channel of `rows` instruments.
  void make(uint32_t n = 3, uint64_t rows = 3, uint64_t param_bytes = 16,
            int64_t interval_ns = 100 * kMs, uint64_t fills = 2) {
    // One test calls make() once per case; without this reset the calls of the previous case would
    // still be counted.
    g_seen = Seen{};
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(n, {0, 1}));
    for (uint32_t i = 0; i < n; ++i) {
      table_->instruments[i].tick = kE8 / 100;
      table_->instruments[i].lot = kE8 / 100;
    }
    HotSpec spec;
    // Slot 0, on_book, does not get the recorder, so book events fed by a test add no entries to
    // g_seen.
    for (int h : {1, 3, 4}) spec.hooks[h] = reinterpret_cast<uint64_t>(&record_hook);
    spec.record.assign(32, 0);
    spec.param_bytes = param_bytes;
    // Two 8-byte fields at offsets 0 and 8 need a 16-byte area. load() refuses a field that
    // reaches past the area, so a smaller one gets no fields at all.
    spec.fields = {ParamField{0, -1, 0}, ParamField{8, -1, 0}};
    if (param_bytes < 16) spec.fields.clear();
    ASSERT_TRUE(hot_.load(spec, *table_));
    channel_ = std::make_unique<SlowChannel>(rows, fills, 2, interval_ns);
    hot_.set_slow_channel(channel_.get());
    engine_ = std::make_unique<HotEngine>(test::test_settings(), *table_, hot_,
                                          test::ManualClock{&now_});
  }
  // Feeds one book event stamped with the manual clock, and that time ends up in the recent row.
  // With flags 0 the levels are merged into the present book, so an empty ask list leaves the asks
  // as they were. Header and levels together must fit in the 8 blocks, 512 bytes.
  void book(uint32_t i, std::vector<BookLevel> bids, std::vector<BookLevel> asks,
            uint8_t flags = kBookFlagSnapshot) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.venue = table_->instruments[i].venue;
    head.header.flags = flags;
    head.header.instrument = i;
    head.receive_ns = now_.load();
    std::vector<Block> buf(8);
    write_book_event(buf.data(), head, bids.data(), static_cast<uint32_t>(bids.size()),
                     asks.data(), static_cast<uint32_t>(asks.size()));
    engine_->step(reinterpret_cast<const uint8_t*>(buf.data()));
  }
  std::vector<SlowInstrumentState> snapshot(SlowSnapshot* head = nullptr) {
    std::vector<SlowInstrumentState> rows(channel_->instruments());
    const SlowSnapshot s = channel_->read_snapshot(rows.data(), rows.size());
    if (head != nullptr) *head = s;
    return rows;
  }
  // Gives the event buffer 64-byte alignment, which std::vector honours from C++17 on.
  struct alignas(64) Block {
    uint8_t b[64];
  };
  // The engine's clock reads this through a pointer, so assigning to it moves the engine's time at
  // once.
  std::atomic<int64_t> now_{kSlowT0};
  std::unique_ptr<InstrumentTable> table_;
  HotStrategy hot_;
  std::unique_ptr<SlowChannel> channel_;
  std::unique_ptr<HotEngine> engine_;
};

TEST_F(HotSlowTierTest, SessionStartPublishesTheFirstSnapshotWithEveryRowsFigures) {
  make();
  const Instrument& ins = table_->instruments[0];
  engine_->portfolio().apply_fill(0, 0, 100 * kE8, 2 * kE8, 3, ins);
  book(0, {{99 * kE8, 5 * kE8}}, {});  // bids only
  book(1, {{99 * kE8, kE8}}, {{101 * kE8, 2 * kE8}});
  // The book events above may already have published, so the test compares versions with this one
  // instead of expecting a fixed number.
  SlowSnapshot before;
  snapshot(&before);
  now_ = kSlowT0 + 200 * kMs;  // past the interval the book events' publications started
  engine_->start_session();
  SlowSnapshot head;
  const auto rows = snapshot(&head);
  EXPECT_EQ(head.version, before.version + 1);
  EXPECT_EQ(head.ts_ns, kSlowT0 + 200 * kMs);
  EXPECT_TRUE(head.quoting_enabled);
  EXPECT_FALSE(head.killed);
  EXPECT_EQ(rows[0].bid_px, 99 * kE8);
  EXPECT_EQ(rows[0].bid_qty, 5 * kE8);
  EXPECT_EQ(rows[0].ask_px, 0);
  EXPECT_EQ(rows[0].ask_qty, 0);
  // With one side empty there is no mid, and the row is marked unusable although its bid figures
  // are filled in.
  EXPECT_EQ(rows[0].mid, 0);
  EXPECT_EQ(rows[0].book_usable, 0);
  EXPECT_EQ(rows[0].position, 2 * kE8);
  EXPECT_EQ(rows[0].entry_px, 100 * kE8);
  EXPECT_EQ(rows[0].fees, 3);
  EXPECT_EQ(rows[0].position_word, 1u) << "fills booked";
  EXPECT_EQ(rows[0].quoting_enabled, 1);
  EXPECT_EQ(rows[1].mid, 100 * kE8);
  EXPECT_EQ(rows[1].book_usable, 1);
  EXPECT_EQ(rows[1].ask_qty, 2 * kE8);
  // The next publication is counted from this one: 200 ms plus the 100 ms interval.
  EXPECT_EQ(hot_.slow_next_ns(), kSlowT0 + 300 * kMs);
  EXPECT_FALSE(hot_.slow_pending());
}

TEST_F(HotSlowTierTest, KilledSnapshotShowsGateAndQuotableOffOnEveryRow) {
  make();
  engine_->start_session();
  engine_->strategy_failed(false);
  // Past the 100 ms interval, so the request below publishes at once as version 2 instead of
  // waiting for the timer.
  now_ = kSlowT0 + 200 * kMs;
  hot_.request_slow_publish(*engine_);
  SlowSnapshot head;
  const auto rows = snapshot(&head);
  EXPECT_EQ(head.version, 2u);
  EXPECT_FALSE(head.quoting_enabled);
  EXPECT_TRUE(head.killed);
  for (const auto& r : rows) EXPECT_EQ(r.quoting_enabled, 0);
}

TEST_F(HotSlowTierTest, InstrumentsBeyondTheChannelsRowsGetNoRow) {
  // Two rows for three instruments: index 2 is the first without a row, and its book event must
  // not land in another instrument's row.
  make(3, 2);
  book(2, {{99 * kE8, kE8}}, {{101 * kE8, kE8}});
  engine_->start_session();
  EXPECT_EQ(channel_->recent_count(2), 0u);
  const auto rows = snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bid_px, 0);
}

TEST_F(HotSlowTierTest, TopRowsOnlyWhenTheBestLevelsChangeAndPublicationWaitsForItsInterval) {
  make();
  engine_->start_session();  // snapshot 1, next at +100 ms
  now_ = kSlowT0 + 10 * kMs;
  book(0, {{99 * kE8, kE8}}, {{101 * kE8, kE8}});
  EXPECT_EQ(channel_->recent_count(0), 1u);
  EXPECT_TRUE(hot_.slow_pending());
  EXPECT_TRUE(hot_.slow_timer_armed());
  EXPECT_EQ(engine_->timers().armed_count(), 1u);
  book(0, {{98 * kE8, kE8}}, {}, 0);  // a deeper bid: the top did not move
  EXPECT_EQ(channel_->recent_count(0), 1u);
  EXPECT_EQ(engine_->timers().armed_count(), 1u) << "the slow timer is armed once";
  // Same best price, but its quantity goes from 1 to 3; that counts as a change of the top and
  // adds a row.
  book(0, {{99 * kE8, 3 * kE8}}, {}, 0);
  EXPECT_EQ(channel_->recent_count(0), 2u);

  uint64_t cursor = 0;
  SlowRecentRow got[2];
  const SlowRecentRead r = channel_->read_recent(0, cursor, got);
  ASSERT_EQ(r.rows, 2u);
  EXPECT_EQ(got[1].bid_qty, 3 * kE8);
  EXPECT_EQ(got[1].ask_px, 101 * kE8);
  EXPECT_EQ(got[1].kind, 0);
  EXPECT_EQ(got[1].ts_ns, kSlowT0 + 10 * kMs);

  SlowSnapshot head;
  snapshot(&head);
  EXPECT_EQ(head.version, 1u) << "inside the interval";
  // Exactly the due time, not past it: the timer fires at the boundary, publishes the pending
  // snapshot and disarms itself.
  now_ = kSlowT0 + 100 * kMs;
  EXPECT_EQ(engine_->poll(), 1u) << "the slow timer";
  snapshot(&head);
  EXPECT_EQ(head.version, 2u);
  EXPECT_FALSE(hot_.slow_pending());
  EXPECT_FALSE(hot_.slow_timer_armed());
}

TEST_F(HotSlowTierTest, TradesAppendTradeRowsWithTheBookAround) {
  make();
  book(1, {{99 * kE8, kE8}}, {{101 * kE8, kE8}});
  TradeEvent t{};
  // Set by hand, because this event does not pass through write_book_event. Venue 1 matches
  // instrument 1 in the table's alternating venues.
  t.head.header.length = sizeof t;
  t.head.header.type = EventType::Trade;
  t.head.header.venue = 1;
  t.head.header.instrument = 1;
  t.price = 100 * kE8;
  t.qty = 7;
  t.side = 1;
  engine_->step(reinterpret_cast<const uint8_t*>(&t));
  uint64_t cursor = 0;
  SlowRecentRow got[2];
  ASSERT_EQ(channel_->read_recent(1, cursor, got).rows, 2u);
  EXPECT_EQ(got[1].kind, 1);
  EXPECT_EQ(got[1].trade_px, 100 * kE8);
  EXPECT_EQ(got[1].trade_qty, 7);
  EXPECT_EQ(got[1].trade_side, 1);
  EXPECT_EQ(got[1].bid_px, 99 * kE8);
}

TEST_F(HotSlowTierTest, FillsGoToTheFillsRingAndAFullRingRecordsTheOverflow) {
  make();
  // The ring holds two fills, so the third push finds it full. The fills carry positions -1, -2
  // and -3; the drain returns the first two, which shows that the newest is the one lost.
  for (int k = 0; k < 3; ++k) {
    hot_.push_fill(*engine_, 0, HookFill{100 * kE8, kE8, 1, 1}, 5, -kE8 * (k + 1));
  }
  EXPECT_EQ(channel_->fills_offered(), 3u) << "the running count advances even when full";
  EXPECT_EQ(channel_->failure(), static_cast<uint8_t>(SlowFailure::FillsOverflow));
  SlowFill out[4];
  ASSERT_EQ(channel_->drain_fills(out, 4), 2u);
  EXPECT_EQ(out[0].sequence, 1u);
  EXPECT_EQ(out[1].position, -2 * kE8);
  EXPECT_EQ(out[1].side, 1);
  EXPECT_EQ(out[1].maker, 1);
  EXPECT_EQ(out[1].fee, 5);
}

// Builds a parameter update byte by byte: field indexes from offset 80, two bytes each, and values
// from 192, eight bytes each, so 32 values end at 192 + 256 = 448, the message length. `pairs` is
// only the declared count; 32 pairs are written whatever it says.
std::vector<uint8_t> update(uint32_t instrument, uint64_t seq, uint32_t pairs) {
  std::vector<uint8_t> m(448 + 64, 0);
  // Moves up to the next 64-byte boundary inside the 64 spare bytes. An address 16 past a boundary
  // moves by 48; the outer remainder turns a move of 64 into 0 when it is already aligned.
  uint8_t* p = m.data() + (64 - reinterpret_cast<uintptr_t>(m.data()) % 64) % 64;
  const uint32_t length = 448;
  std::memcpy(p, &length, 4);
  p[4] = 26;
  p[5] = 1;
  p[6] = 255;
  std::memcpy(p + 8, &instrument, 4);
  std::memcpy(p + 64, &pairs, 4);
  std::memcpy(p + 72, &seq, 8);
  for (uint32_t j = 0; j < 32; ++j) {
    const uint16_t f = j % 2;  // field 0 and 1 by turns: the later pair wins
    const int64_t v = 1000 + j;
    std::memcpy(p + 80 + 2 * j, &f, 2);
    std::memcpy(p + 192 + 8 * j, &v, 8);
  }
  return std::vector<uint8_t>(p, p + 448);
}

// Index 3 is one past the last instrument: the update is counted but reaches nobody. Without a
// parameter area the hooks still run, and time and version are still recorded.
TEST_F(HotSlowTierTest, ParameterUpdatesReachTheirRangeAndCallOnParams) {
  struct Case {
    const char* what;
    uint32_t instrument;
    uint64_t param_bytes;
    std::vector<uint32_t> reached;
  };
  const Case cases[] = {
      {"every instrument", 0xFFFFFFFFu, 16, {0, 1, 2}},
      {"one instrument", 1, 16, {1}},
      {"index equal to the count", 3, 16, {}},
      {"no parameter area", 0xFFFFFFFFu, 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(3, 3, c.param_bytes);
    now_ = kSlowT0 + 9;
    const auto m = update(c.instrument, 77, 40);  // only 32 pairs are read
    // The vector returned by update() promises no 64-byte alignment, so the message is copied into
    // an aligned buffer before the engine reads it.
    alignas(64) uint8_t msg[448];
    std::memcpy(msg, m.data(), 448);
    engine_->step(msg);
    EXPECT_EQ(engine_->market_stats().param_updates, 1u);
    EXPECT_EQ(g_seen.instruments, c.reached);
    for (uint32_t i = 0; i < 3; ++i) {
      const bool hit = std::find(c.reached.begin(), c.reached.end(), i) != c.reached.end();
      EXPECT_EQ(hot_.param_time(i), hit ? kSlowT0 + 9 : 0) << i;
      EXPECT_EQ(hot_.param_version(i), hit ? 77u : 0u) << i;
      if (hit && c.param_bytes != 0) {
        int64_t f0, f1;
        std::memcpy(&f0, hot_.param_block(i), 8);
        std::memcpy(&f1, hot_.param_block(i) + 8, 8);
        EXPECT_EQ(f0, 1030) << "pair 30 is the last for field 0";
        EXPECT_EQ(f1, 1031);
      }
    }
    if (c.param_bytes != 0 && !c.reached.empty()) {
      EXPECT_EQ(g_seen.param0.back(), 1030) << "the hook saw the applied block";
    }
  }
}

TEST_F(HotSlowTierTest, FillAndConnectionHooksSeeTheirContextFields) {
  make();
  const Instrument& ins = table_->instruments[2];
  // Booked first, because on_fill takes the context's position from the portfolio and not from the
  // fill: selling 3 from flat gives -3.
  engine_->portfolio().apply_fill(2, 1, 50 * kE8, 3 * kE8, 0, ins);
  hot_.on_fill(*engine_, 2, HookFill{50 * kE8, 3 * kE8, 1, 1});
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.last.fill_side, 1);
  EXPECT_EQ(g_seen.last.fill_maker, 1);
  EXPECT_EQ(g_seen.last.fill_price_fixed, 50 * kE8);
  EXPECT_DOUBLE_EQ(g_seen.last.fill_qty, 3.0);
  EXPECT_EQ(g_seen.last.position_fixed, -3 * kE8);
  EXPECT_DOUBLE_EQ(g_seen.last.position, -3.0);

  hot_.on_connection(*engine_, 0, true);  // instruments 0 and 2
  EXPECT_EQ(g_seen.instruments, (std::vector<uint32_t>{2, 0, 2}));
  // The leading 0 belongs to the on_fill call above, made before any connection was reported live.
  EXPECT_EQ(g_seen.link_live, (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(g_seen.last.fill_side, 0) << "fill fields are cleared at other calls";
  EXPECT_EQ(g_seen.last.fill_price_fixed, 0);
  hot_.on_connection(*engine_, 1, false);
  EXPECT_EQ(g_seen.instruments.back(), 1u);
  EXPECT_EQ(g_seen.link_live.back(), 0);
}

}  // namespace
}  // namespace quovix
