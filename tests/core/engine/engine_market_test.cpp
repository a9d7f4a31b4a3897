// Market data reaching the engine: book checks (mid, collar, revaluation, FX, loss limit,
// crossed-book pull), trades and the fat-finger band, the feed-lag monitor, latency
// histograms, parameter updates and the parameter-age watch, the warm-up.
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

// Storage unit for hand-built messages. A std::vector of it is 64-byte aligned, which a vector of
// plain bytes does not promise.
struct alignas(64) Block {
  uint8_t b[64];
};

class EngineMarketTest : public ::testing::Test {
 protected:
  // Builds a new table and engine, so looping tests begin each case with empty books and zero
  // counters. The venue list {0, 1} repeats over the instruments: even ones are on venue 0, odd
  // ones on venue 1.
  void make(const EngineSettings& s, uint32_t instruments = 2) {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(instruments, {0, 1}));
    for (uint32_t i = 0; i < instruments; ++i) {
      // A tick and lot of 0.01 in 1e8 fixed point, fine enough for prices such as 1.09.
      table_->instruments[i].tick = kE8 / 100;
      table_->instruments[i].lot = kE8 / 100;
    }
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
  }
  // Tests fill this by position, so the order of the fields matters and new ones belong at the
  // end. The defaults describe an unstamped snapshot.
  struct Book {
    uint32_t instrument = 0;
    uint8_t flags = kBookFlagSnapshot;
    std::vector<BookLevel> bids, asks;
    int64_t exchange_ns = 0;
    int64_t receive_ns = 0;
    uint64_t receive_tsc = 0;
    uint32_t decode_ticks = 0;
  };
  void book(const Book& k) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.version = 1;
    // The modulo keeps the venue lookup inside the table even for an instrument id the table does
    // not hold; the header still carries the id as given.
    head.header.venue = table_->instruments[k.instrument % table_->count].venue;
    head.header.flags = k.flags;
    head.header.instrument = k.instrument;
    head.exchange_ns = k.exchange_ns;
    head.receive_ns = k.receive_ns;
    head.receive_tsc = k.receive_tsc;
    head.decode_ticks = k.decode_ticks;
    // Eight blocks plus one for every four levels. A book with one level a side gets 8 + 2 / 4 = 8
    // blocks, or 512 bytes.
    std::vector<Block> buf(8 + (k.bids.size() + k.asks.size()) / 4);
    write_book_event(buf.data(), head, k.bids.data(), static_cast<uint32_t>(k.bids.size()),
                     k.asks.data(), static_cast<uint32_t>(k.asks.size()));
    // Stepped straight from the local buffer without a feed or ring, so the effects can be checked
    // as soon as book() returns.
    engine->step(reinterpret_cast<const uint8_t*>(buf.data()));
  }
  // One level of quantity 1 on each side. Passing 0 as flags turns the snapshot into an update.
  void two_sided(uint32_t i, int64_t bid, int64_t ask, uint8_t flags = kBookFlagSnapshot) {
    book({i, flags, {{bid, kE8}}, {{ask, kE8}}});
  }
  // The venue is not looked up from the instrument as in book(), so a trade on another venue has
  // to name it. Zero time stamps mean the message carries none.
  void trade(uint32_t i, int64_t price, int64_t exchange_ns = 0, int64_t receive_ns = 0,
             uint8_t venue = 0) {
    TradeEvent t{};
    t.head.header.length = sizeof t;
    t.head.header.type = EventType::Trade;
    t.head.header.version = 1;
    t.head.header.venue = venue;
    t.head.header.instrument = i;
    t.head.exchange_ns = exchange_ns;
    t.head.receive_ns = receive_ns;
    t.price = price;
    t.qty = kE8;
    engine->step(reinterpret_cast<const uint8_t*>(&t));
  }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  // Declared last so that it is destroyed before the table, strategy and clock value it was given.
  std::unique_ptr<test::TestEngine> engine;
};

TEST_F(EngineMarketTest, UsableBookSetsTheMidAndCollarAndUpdatesBeforeASnapshotDoNot) {
  EngineSettings s = test::test_settings();
  s.risk.price_collar_bps = 100;
  make(s);
  two_sided(0, 99 * kE8, 101 * kE8, 0);  // an update before any snapshot
  EXPECT_EQ(engine->price_record(0).mid, 0) << "not valid: no mid";
  EXPECT_EQ(engine->price_record(0).collar_high, 0);

  // Moves the clock off its start value, so the mid's time below can come only from this step.
  now = kT0 + 5;
  two_sided(0, 99 * kE8, 101 * kE8);
  const PriceRecord& p = engine->price_record(0);
  EXPECT_EQ(p.mid_ns, kT0 + 5);
  EXPECT_EQ(p.mid, 100 * kE8);
  // 100 bps of the mid of 100 is 1, which puts the collar at 99 and 101.
  EXPECT_EQ(p.collar_low, 99 * kE8);
  EXPECT_EQ(p.collar_high, 101 * kE8);
}

TEST_F(EngineMarketTest, BookRevaluesThePositionAndTheLossLimitTripsOnce) {
  EngineSettings s = test::test_settings();
  s.risk.max_loss = 100 * kE8;
  make(s);
  const Instrument& ins = table_->instruments[0];
  // Realized -60 and fees 5, then a long of 1 at 100 valued at 65: unrealized -35.
  engine->portfolio().apply_fill(0, 0, 100 * kE8, kE8, 5 * kE8, ins);
  engine->portfolio().apply_fill(0, 1, 40 * kE8, kE8, 0, ins);
  engine->portfolio().apply_fill(0, 0, 100 * kE8, kE8, 0, ins);
  // The total here is -60 - 5 - 33.5 = -98.5, just inside the limit of 100.
  two_sided(0, 66 * kE8, 67 * kE8);
  EXPECT_EQ(engine->position(0).unrealized, -3'350'000'000) << "mid 66.5: not yet at the limit";
  EXPECT_EQ(engine->kill_flags(), 0u);

  // Mid 65 brings the total to exactly -100, which shows that reaching the limit is enough to trip
  // it.
  two_sided(0, 64 * kE8, 66 * kE8);
  EXPECT_EQ(engine->position(0).unrealized, -35 * kE8);
  EXPECT_EQ(engine->position(0).valuation_price, 65 * kE8);
  EXPECT_EQ(engine->portfolio().net_pnl(), -100 * kE8);
  EXPECT_EQ(engine->kill_flags() & 1u, 1u);
  EXPECT_EQ(engine->kill_reason(), KillReason::MaxLoss);
  EXPECT_EQ(engine->kill_trips(), 1u);

  // At mid 61 the loss grows to 104, still past the limit, yet neither the kill count nor the
  // loss-limit count goes up again.
  two_sided(0, 60 * kE8, 62 * kE8);
  EXPECT_EQ(engine->kill_trips(), 1u) << "the disabled bit is already set";
  EXPECT_EQ(engine->market_stats().max_loss_trips, 1u);
}

TEST_F(EngineMarketTest, CrossedBookPullsTheInstrumentsQuotesOnlyAfterTheGrace) {
  struct Case {
    int64_t later_ms;
    uint64_t pulls;
  };
  // The grace has to be exceeded: at exactly 100 ms the quotes stay, at 150 ms they are pulled.
  const Case cases[] = {{50, 0}, {100, 0}, {150, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later_ms);
    EngineSettings s = test::test_settings();
    s.crossed_grace_ns = 100 * kMs;
    make(s);
    book({0, kBookFlagSnapshot, {{100 * kE8, kE8}}, {{100 * kE8, kE8}}, 0, kT0});  // locked
    EXPECT_EQ(engine->book(0).crossed_since, kT0);
    EXPECT_EQ(engine->market_stats().crossed_pulls, 0u);
    now = kT0 + c.later_ms * kMs;
    // An update that changes just the bid's quantity, so the book stays locked at 100. The grace
    // must run from the first locked book; restarting it with each update would keep a busy locked
    // book from ever being pulled.
    book({0, 0, {{100 * kE8, 2 * kE8}}, {}, 0, now.load()});
    EXPECT_EQ(engine->book(0).crossed_since, kT0) << "recorded once";
    EXPECT_EQ(engine->market_stats().crossed_pulls, c.pulls);
    EXPECT_EQ(engine->noop_counts().quote_cancels, c.pulls);
  }
}

TEST_F(EngineMarketTest, FxSourceBookSetsItsCurrencyValidOnlyWhileUsable) {
  make(test::test_settings());
  uint8_t currency[2] = {0, 1};
  engine->portfolio().set_currencies(2, currency);
  engine->set_fx_source(1, 2, false);  // instrument 1 prices currency 1
  // The digit separator makes 1'09 the integer 109. Multiplying before dividing keeps the price
  // exact: 1.09 and 1.11 give a mid of 1.10, or 110,000,000.
  two_sided(1, 1'09 * kE8 / 100, 1'11 * kE8 / 100);
  EXPECT_TRUE(engine->fx_valid(1));
  EXPECT_EQ(engine->portfolio().fx_rate(1).num, 110'000'000);
  EXPECT_EQ(engine->portfolio().fx_rate(1).den, kE8);
  // Quantity 0 removes the level. With one side empty there is no mid, so the rate stops being
  // valid.
  book({1, 0, {}, {{1'11 * kE8 / 100, 0}}});  // the ask side empties
  EXPECT_FALSE(engine->fx_valid(1));
  // The bid of 1.09 is still in the book, so the new ask makes the mid 1.105.
  book({1, 0, {}, {{1'12 * kE8 / 100, kE8}}});
  EXPECT_TRUE(engine->fx_valid(1));
  EXPECT_EQ(engine->portfolio().fx_rate(1).num, 110'500'000);
}

TEST_F(EngineMarketTest, TradeSetsTheFatFingerBandAndIsCounted) {
  struct Case {
    int64_t bps;
    int64_t low, high;
  };
  // 100 bps around a trade at 100 gives 99 to 101. A setting of 0 leaves both bounds at 0, meaning
  // no band.
  const Case cases[] = {{100, 99 * kE8, 101 * kE8}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bps);
    EngineSettings s = test::test_settings();
    s.risk.fat_finger_bps = c.bps;
    make(s);
    trade(0, 100 * kE8);
    EXPECT_EQ(engine->price_record(0).last_trade, 100 * kE8);
    EXPECT_EQ(engine->price_record(0).fat_finger_low, c.low);
    EXPECT_EQ(engine->price_record(0).fat_finger_high, c.high);
    EXPECT_EQ(engine->market_stats().trades, 1u);
    trade(7, 50 * kE8);  // unknown instrument: counted, nothing recorded
    EXPECT_EQ(engine->market_stats().trades, 2u);
    // One flush per step, including the step for the unknown instrument.
    EXPECT_EQ(engine->transport().flushes, 2u);
  }
}

TEST_F(EngineMarketTest, LateFeedPullsTheVenuesQuotesAndHoldsItsQuoting) {
  EngineSettings s = test::test_settings();
  s.risk.max_feed_lag_ms = 50;
  make(s, 4);  // instruments 0 and 2 on venue 0, 1 and 3 on venue 1
  test::drain_log();
  // Five trades, each 2 ms after its venue time, give the monitor its normal delay for this venue.
  for (int i = 0; i < 5; ++i) {
    now = kT0 + i * 10 * kMs;
    trade(0, 100 * kE8, now - 2 * kMs, now);
  }
  EXPECT_EQ(engine->noop_counts().quote_cancels, 0u);
  now = kT0 + 60 * kMs;
  // The delay of 60 ms is judged against the usual 2 ms, so the excess is 58 ms, over the limit of
  // 50. This is the 58000 us in the log line below.
  trade(0, 100 * kE8, now - 60 * kMs, now);
  EXPECT_EQ(engine->feed_lag(0).episodes, 1u);
  EXPECT_EQ(engine->noop_counts().quote_cancels, 2u) << "both instruments of venue 0";
  WantedQuotes w{};
  w.reset();
  EXPECT_FALSE(engine->submit_wanted_quotes(0, w)) << "held";
  EXPECT_TRUE(engine->submit_wanted_quotes(1, w)) << "venue 1 is not late";
  now = kT0 + 90 * kMs;
  trade(0, 100 * kE8, now - 60 * kMs, now);
  EXPECT_EQ(engine->feed_lag(0).episodes, 1u) << "extends the hold";
  // The last late message came at 90 ms and the hold lasts 100 ms, so at 190 ms quoting is allowed
  // again, the boundary included.
  now = kT0 + 190 * kMs;
  EXPECT_TRUE(engine->submit_wanted_quotes(0, w)) << "100 ms after the last late message";
  now = kT0 + 250 * kMs;
  // The hold has run out, so this late message opens a second episode and pulls the two
  // instruments again, 2 + 2 = 4. The warning is not repeated; just the count grows.
  trade(0, 100 * kE8, now - 60 * kMs, now);
  EXPECT_EQ(engine->feed_lag(0).episodes, 2u);
  EXPECT_EQ(engine->noop_counts().quote_cancels, 4u);

  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "WARN"), 1u) << log;
  EXPECT_EQ(test::count_of(log, "venue 0 market data 58000 us late (max_feed_lag_ms 50): quotes "
                                "pulled until it is back under for 100 ms (first of this "
                                "session; ctx.venue_health counts them)"),
            1u)
      << log;
}

TEST_F(EngineMarketTest, SnapshotsAndMessagesWithoutAVenueTimeAreNotTimed) {
  EngineSettings s = test::test_settings();
  s.risk.max_feed_lag_ms = 50;
  make(s);
  // Its venue time is 10 s old. Timing it would look like a huge feed delay, though a snapshot may
  // describe a book that last changed long ago.
  book({0, kBookFlagSnapshot, {{99 * kE8, kE8}}, {{101 * kE8, kE8}}, kT0 - 10'000 * kMs, kT0});
  trade(0, 100 * kE8, 0, kT0);
  EXPECT_EQ(engine->feed_lag(0).messages, 0u);
  // An update with a venue time is the first message here to be timed, at 1 ms.
  book({0, 0, {{99 * kE8, 2 * kE8}}, {}, kT0 - 1 * kMs, kT0});
  EXPECT_EQ(engine->feed_lag(0).messages, 1u);
  EXPECT_EQ(engine->feed_lag(0).last_sample, 1 * kMs);
}

TEST_F(EngineMarketTest, StampedEventsFeedTheLatencyHistograms) {
  make(test::test_settings());
  // ManualClock has no TSC: stamps are ns and the handler starts at now.
  now = kT0 + 1'000;
  book({0, kBookFlagSnapshot, {{99 * kE8, kE8}}, {{101 * kE8, kE8}}, 0, kT0,
        static_cast<uint64_t>(kT0 + 100), 300});
  // Counted from kT0, the message is stamped at 100, decoding takes 300 and the handler starts at
  // 1000. Applying thus gets 1000 - 400 = 600, and wire to book gets 1000 - 100 = 900, the sum of
  // both parts.
  EXPECT_EQ(engine->latency(Latency::decode).max, 300u);
  EXPECT_EQ(engine->latency(Latency::book_apply).max, 600u);
  EXPECT_EQ(engine->latency(Latency::wire_to_book).max, 900u);
  EXPECT_EQ(engine->latency(Latency::strategy).count, 1u);
  book({0, 0, {{99 * kE8, 2 * kE8}}, {}});  // no stamp
  EXPECT_EQ(engine->latency(Latency::wire_to_book).count, 1u);
  // The strategy's time is measured inside the engine and needs no receive stamp, so this
  // histogram grows even for an unstamped book.
  EXPECT_EQ(engine->latency(Latency::strategy).count, 2u);
}

TEST(EngineLatencyUnits, TscStampsAreConvertedToNanosecondsThroughTheClocksSlope) {
  auto table = std::make_unique<InstrumentTable>(test::instrument_table(1));
  test::RecordingStrategy strategy;
  EngineClock clock;
  // The slope is nanoseconds per tick with 32 fraction bits: 2^31 / 2^32 = 0.5, so 1000 ticks
  // become 500 ns.
  clock.set_mapping(0, 0, uint64_t{1} << 31, 2.0, true);  // half a ns per tick
  using TscEngine = Engine<test::RecordingStrategy, EngineClock, test::CountingTransport>;
  auto engine = std::make_unique<TscEngine>(test::test_settings(), *table, strategy, clock);
  EXPECT_EQ(engine->ticks_to_ns(1000), 500u);
  EngineClock wall;  // no TSC: stamps are ns already
  auto plain = std::make_unique<TscEngine>(test::test_settings(), *table, strategy, wall);
  EXPECT_EQ(plain->ticks_to_ns(1000), 1000u);
}

TEST_F(EngineMarketTest, WarmUpLeavesEveryBookEmptyAndEveryHistogramReset) {
  make(test::test_settings());
  engine->warm_up();
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const L2Book& b = engine->book(i);
    EXPECT_EQ(b.bids.count, 0u);
    EXPECT_EQ(b.asks.count, 0u);
    EXPECT_EQ(b.valid, 0);
    EXPECT_EQ(b.sequence, 0u);
    EXPECT_EQ(b.book_time, 0);
    // Resetting a book clears its counts but leaves old prices in the level array, so readers must
    // go by count and not by the contents of a level.
    EXPECT_EQ(b.bids.levels[0].price, 993 * kE8 / 100) << "the warm-up did write the levels";
  }
  for (uint8_t h = 0; h < kLatencyHistograms; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(engine->latency(static_cast<Latency>(h)).count, 0u);
    // An empty histogram holds the largest value as its minimum, so that any first sample replaces
    // it.
    EXPECT_EQ(engine->latency(static_cast<Latency>(h)).min, ~uint64_t{0});
    EXPECT_EQ(engine->latency(static_cast<Latency>(h)).buckets[100], 0u);
  }
}

// ---- Parameter updates.

std::vector<Block> param_update(uint32_t instrument, uint8_t origin, uint64_t sequence,
                                std::vector<std::pair<uint16_t, int64_t>> pairs) {
  // Seven blocks are 448 bytes: a 64-byte header, then the count at 64, the origin at 68, the
  // sequence at 72, the 2-byte ids from 80 and the 8-byte values from 192.
  std::vector<Block> buf(7);
  uint8_t* p = buf[0].b;
  std::memset(p, 0, 448);
  const uint32_t length = 448;
  const uint32_t count = static_cast<uint32_t>(pairs.size());
  std::memcpy(p, &length, 4);
  p[4] = 26;
  p[5] = 1;
  p[6] = 255;
  p[7] = 1;
  std::memcpy(p + 8, &instrument, 4);
  std::memcpy(p + 64, &count, 4);
  p[68] = origin;
  std::memcpy(p + 72, &sequence, 8);
  // Stops at 32 pairs because the values end there: 192 + 32 * 8 = 448, the end of the buffer.
  for (uint32_t j = 0; j < count && j < 32; ++j) {
    std::memcpy(p + 80 + 2 * j, &pairs[j].first, 2);
    std::memcpy(p + 192 + 8 * j, &pairs[j].second, 8);
  }
  return buf;
}

TEST_F(EngineMarketTest, ParameterUpdateIsRecordedStoredAndReArmsTheAgeWatch) {
  EngineSettings s = test::test_settings();
  s.max_param_age_ns = 500 * kMs;
  make(s);
  auto store = make_msg_ring(1 << 14);
  engine->set_store_ring(store.get(), 0xABCD);
  // With an age limit set, the engine starts out stale, before any time has passed.
  EXPECT_TRUE(engine->params_stale()) << "quoting waits for the first update";
  EXPECT_FALSE(engine->quoting_gate());

  now = kT0 + 7;
  auto u = param_update(0xFFFFFFFFu, 1, 9, {{0, 5}});
  engine->step(u[0].b);
  EXPECT_FALSE(engine->params_stale());
  EXPECT_TRUE(engine->quoting_gate());
  EXPECT_TRUE(engine->param_age_armed());
  // The deadline counts from the time of the step that took the update, here kT0 + 7, and not from
  // the engine's start.
  EXPECT_EQ(engine->param_age_deadline_ns(), kT0 + 7 + 500 * kMs);
  EXPECT_EQ(engine->market_stats().param_updates, 1u);
  EXPECT_EQ(engine->market_stats().control_param_seq, 9u);
  EXPECT_EQ(engine->market_stats().param_update_ns, kT0 + 7);
  EXPECT_EQ(std::memcmp(engine->latest_param_update(), u[0].b, 448), 0);
  EXPECT_EQ(strategy.quoting_cycles, 1u) << "the gate opened";

  // The stored record has its own 64-byte header, with the step time at 24 and 32 and the value
  // given to set_store_ring() at 40. The remaining 384 bytes match the update's payload unchanged.
  const auto recs = test::take_records(*store);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(field<uint32_t>(r, 0), 448u);
  EXPECT_EQ(r[4], 7);
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ(r[6], 255);
  EXPECT_EQ(field<uint32_t>(r, 8), 0xFFFFFFFFu);
  EXPECT_EQ(field<uint64_t>(r, 16), 1u);
  EXPECT_EQ(field<int64_t>(r, 24), kT0 + 7);
  EXPECT_EQ(field<int64_t>(r, 32), kT0 + 7);
  EXPECT_EQ(field<uint64_t>(r, 40), 0xABCDu);
  EXPECT_EQ(std::memcmp(r.data() + 64, u[0].b + 64, 384), 0);
}

TEST_F(EngineMarketTest, ParameterAgeExpiryLogsOncePullsEveryInstrumentAndStopsQuoting) {
  EngineSettings s = test::test_settings();
  s.max_param_age_ns = 500 * kMs;
  make(s);
  test::drain_log();
  // Carries no pairs at all, yet it still counts as a sign of life and opens the gate.
  auto u = param_update(0, 0, 1, {});
  engine->step(u[0].b);
  ASSERT_TRUE(engine->quoting_gate());
  // Exactly the deadline, which already counts as expired. The trade merely gives the engine a
  // step in which to notice it.
  now = kT0 + 500 * kMs;
  trade(0, 100 * kE8);
  EXPECT_TRUE(engine->params_stale());
  EXPECT_FALSE(engine->quoting_gate());
  // Both instruments are pulled although the trade named just instrument 0, because the age watch
  // covers the whole engine.
  EXPECT_EQ(engine->noop_counts().quote_cancels, 2u);
  trade(0, 100 * kE8);
  EXPECT_EQ(engine->market_stats().param_age_expiries, 1u);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "no parameter update for 500 ms (max_param_age_ms): quotes pulled "
                                "until the next"),
            1u)
      << log;
  // The same bytes with the same sequence number are accepted again and end the stale state.
  engine->step(u[0].b);
  EXPECT_TRUE(engine->quoting_gate());
}

TEST_F(EngineMarketTest, ControlUpdatesPublishTheStatusAtOnceStrategyUpdatesDoNot) {
  make(test::test_settings());
  const auto seq = [&] { return engine->status().sequence(); };
  const uint32_t before = seq();
  auto strat = param_update(0, 0, 1, {});
  engine->step(strat[0].b);
  EXPECT_EQ(seq(), before);
  auto ctrl = param_update(0, 1, 1, {});
  engine->step(ctrl[0].b);
  // One publication moves the sequence by two. Origin 1 marks a control update, while the
  // strategy's own, origin 0, left it unchanged above.
  EXPECT_EQ(seq(), before + 2);
}

TEST_F(EngineMarketTest, FullStoreRingDropsTheRecordNotTheUpdate) {
  make(test::test_settings());
  // Room for one 448-byte record. Nothing empties the ring between the two steps, so the second
  // record finds 64 bytes left and is dropped.
  auto store = make_msg_ring(512);
  engine->set_store_ring(store.get(), 1);
  auto u = param_update(0, 0, 1, {});
  engine->step(u[0].b);
  engine->step(u[0].b);
  EXPECT_EQ(engine->market_stats().param_updates, 2u);
  // The loss shows in two places, the market statistics and the engine's counters, while both
  // updates are still counted as applied.
  EXPECT_EQ(engine->market_stats().param_records_dropped, 1u);
  EXPECT_EQ(engine->counters().store_dropped, 1u);
  EXPECT_EQ(test::take_records(*store).size(), 1u);
}

}  // namespace
}  // namespace quovix
