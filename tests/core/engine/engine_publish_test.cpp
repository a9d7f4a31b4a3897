// The periodic publication and the status block the engine builds: the latency summary
// and its own sequence word, the side records and their obstacles, token, parameter,
// underlying, balance and perpetual sections, flatten and presence figures, the
// statistics journal record and its drop path, and the runner's preset defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kMs;
using ::quovix::test::kT0;
// The operand is made 64 bits wide before the shift; a plain int cannot be shifted by 50.
constexpr uint64_t k2p50 = uint64_t{1} << 50;

// Builds a raw message with its common fields: length at offset 0, type at 4, venue at 6,
// instrument at 8. The rest is zero, so a caller writes just the fields its type needs and must
// keep them inside length.
std::vector<uint8_t> event(uint8_t type, uint8_t venue, uint32_t instrument, uint32_t length = 128) {
  std::vector<uint8_t> m(length, 0);
  std::memcpy(m.data(), &length, 4);
  m[4] = type;
  m[5] = 1;
  m[6] = venue;
  std::memcpy(m.data() + 8, &instrument, 4);
  return m;
}
// Acknowledges the order with this client id, which has to be one read from an order ring. The
// presence test turns a copy into the event that ends an order by changing its type byte to 7.
std::vector<uint8_t> ack(uint64_t client_id, uint8_t venue, uint32_t instrument) {
  auto m = event(5, venue, instrument);
  std::memcpy(m.data() + 64, &client_id, 8);
  m[72] = 'V';
  m[112] = 1;
  return m;
}
// A parameter update (type 26) of one origin with its sequence and source label.
std::vector<uint8_t> param_update(uint8_t origin, uint64_t seq, std::string_view source) {
  // Venue 255 and instrument 0xFFFFFFFF mark a message that belongs to no single venue or
  // instrument. The label starts at offset 144 of 448 and its length is not checked, so it may
  // have at most 304 bytes.
  auto m = event(26, 255, 0xFFFFFFFFu, 448);
  m[68] = origin;
  std::memcpy(m.data() + 72, &seq, 8);
  std::memcpy(m.data() + 144, source.data(), source.size());
  return m;
}
// A mark-price event (type 29) with the parts named by flags (1 mark, 2 index, 4 funding,
// 8 open interest).
std::vector<uint8_t> mark_event(uint32_t instrument, uint8_t flags, int64_t mark, int64_t index,
                                double rate, int64_t interval, int64_t next, int64_t oi) {
  // All values are written whatever the flags say; a part whose flag is missing must be ignored by
  // the engine, so its zero here is not taken for a real index or rate.
  auto m = event(29, 0, instrument);
  std::memcpy(m.data() + 64, &mark, 8);
  std::memcpy(m.data() + 72, &index, 8);
  std::memcpy(m.data() + 80, &rate, 8);
  std::memcpy(m.data() + 88, &interval, 8);
  std::memcpy(m.data() + 96, &next, 8);
  std::memcpy(m.data() + 104, &oi, 8);
  m[112] = flags;
  return m;
}

// The clock points at now, and the transport points at the members of writers, so both have to
// stay in place while the engine runs. Tests that call make() in a loop get a new engine and empty
// rings each time.
class EnginePublishTest : public ::testing::Test {
 protected:
  // n instruments alternating between venues 0 and 1, both with order rings.
  void make(EngineSettings s = test::test_settings(), uint32_t n = 3) {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(n, {0, 1}));
    for (uint32_t i = 0; i < n; ++i) {
      Instrument& ins = table_->instruments[i];
      ins.tick = kE8 / 100;
      ins.lot = kE8 / 100;
      ins.flags = kInstrumentEnabled;
    }
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    for (uint32_t v = 0; v < 2; ++v) {
      rings[v] = make_msg_ring(1 << 16);
      writers[v].ring = rings[v].get();
      engine->transport().set_order_ring(v, &writers[v]);
    }
  }
  // The vector is taken by value and lives until the engine's step returns, so a test can pass a
  // temporary.
  void step(std::vector<uint8_t> m) { engine->step(m.data()); }
  // Feeds a one-level snapshot, from which the engine derives its mid: 99 and 101 give 100. The
  // venue comes from table_, so it agrees with the instrument.
  void book(uint32_t instrument, int64_t bid, int64_t ask) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.flags = kBookFlagSnapshot;
    head.header.venue = table_->instruments[instrument].venue;
    head.header.instrument = instrument;
    const BookLevel b{bid, kE8}, a{ask, kE8};
    alignas(64) uint8_t buf[192] = {};
    write_book_event(buf, head, &b, 1, &a, 1);
    engine->step(buf);
  }
  // The published block, as a reader copies it.
  const EngineStatus& status() {
    // Every call copies into the same block. A reference kept from an earlier call therefore shows
    // the newest copy, and values of an older build have to be checked before the next status() or
    // rebuilt().
    engine->read_status(*block);
    return *block;
  }
  // Builds a new block at the current time before reading it. Unlike publish_periodic() this makes
  // no new latency summary, so the block carries the last one.
  const EngineStatus& rebuilt() {
    engine->publish_status();
    return status();
  }
  LatencyHistogram& histogram(Latency h) {
    // The engine's own histogram, fed directly where no event path is under test.
    return const_cast<LatencyHistogram&>(engine->latency(h));
  }
  // Client ids of the new orders now on venue v's ring.
  std::vector<uint64_t> new_orders(uint32_t v) {
    std::vector<uint64_t> out;
    // Reading takes the records off the ring, so a second call returns just what was sent in
    // between; commands of other types are thrown away here.
    for (const auto& c : test::take_records(*rings[v])) {
      if (c[4] == 17) out.push_back(field<uint64_t>(c, 64));
    }
    return out;
  }
  // Level 0 is the first of each list and is reported as the asked price. The lists are copied
  // without a bound, so they must fit the arrays of WantedQuotes.
  static WantedQuotes wanted(std::vector<WantedLevel> bids, std::vector<WantedLevel> asks) {
    WantedQuotes w{};
    w.reset();
    w.bid_count = static_cast<uint32_t>(bids.size());
    w.ask_count = static_cast<uint32_t>(asks.size());
    for (std::size_t k = 0; k < bids.size(); ++k) w.bids[k] = bids[k];
    for (std::size_t k = 0; k < asks.size(); ++k) w.asks[k] = asks[k];
    return w;
  }
  static QuoteObstacle obstacle(const StatusSide& s) { return static_cast<QuoteObstacle>(s.obstacle); }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> rings[2];
  RingWriter writers[2];
  std::unique_ptr<EngineStatus> block = std::make_unique<EngineStatus>();
};

// ---- Latency summary.

TEST(LatencySummary, FiguresOfOneHistogram) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint32_t>> samples;  // value, times
    LatencyFigures want;
  };
  // The wanted figures are count, p50, p90, p99, p999, max and mean. The mean drops its fraction:
  // (1000 + 1001) / 2 gives 1000, and (51 x 100 + 49 x 1000) / 100 gives 541. With 99 of 100
  // samples at 100, p99 is already the maximum, so a percentile is the sample after that share of
  // them.
  const Case cases[] = {
      {"empty: all seven 0", {}, {0, 0, 0, 0, 0, 0, 0}},
      {"one sample below 16 ns is exact", {{7, 1}}, {1, 7, 7, 7, 7, 7, 7}},
      {"one bucket: its upper edge 1023 capped at the maximum",
       {{1000, 1}, {1001, 1}},
       {2, 1001, 1001, 1001, 1001, 1001, 1000}},
      {"buckets below the maximum report their upper edge",
       {{100, 51}, {1000, 49}},
       {100, 103, 1000, 1000, 1000, 1000, 541}},
      {"2^50 lands in the overflow bucket, which reports the maximum",
       {{100, 99}, {k2p50, 1}},
       {100, 103, 103, k2p50, k2p50, k2p50, (9900 + k2p50) / 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatencyHistogram h;
    h.reset();
    for (const auto& [v, times] : c.samples) {
      for (uint32_t k = 0; k < times; ++k) h.record(v);
    }
    const LatencyFigures f = latency_figures(h);
    EXPECT_EQ(f.count, c.want.count);
    EXPECT_EQ(f.p50, c.want.p50);
    EXPECT_EQ(f.p90, c.want.p90);
    EXPECT_EQ(f.p99, c.want.p99);
    EXPECT_EQ(f.p999, c.want.p999);
    EXPECT_EQ(f.max, c.want.max);
    EXPECT_EQ(f.mean, c.want.mean);
  }
}

TEST_F(EnginePublishTest, PeriodicStepPublishesTheSummaryUnderItsOwnSequenceAndInTheBlock) {
  make();
  // Histogram h gets the sample 10 * (h + 1); tick_to_trade three of 8 ns and a slow one.
  for (uint32_t h = 0; h < kLatencyHistograms; ++h) {
    // A different sample in each histogram shows a summary that mixes two of them up. With one
    // sample the bucket's upper edge is capped at the maximum, so the percentile is the exact
    // value.
    if (h != static_cast<uint32_t>(Latency::tick_to_trade)) {
      histogram(static_cast<Latency>(h)).record(10 * (h + 1));
    }
  }
  for (int k = 0; k < 3; ++k) histogram(Latency::tick_to_trade).record(8);
  histogram(Latency::tick_to_trade).record(5000);
  EXPECT_EQ(engine->latency_summary().sequence(), 0u);
  EXPECT_EQ(engine->status().sequence(), 0u);

  engine->publish_periodic(kT0 + 5);
  EXPECT_EQ(engine->last_publish_ns(), kT0 + 5);
  // One publication moves a sequence word by two, from 0 to 2. The summary and the status block
  // have separate words, which is why a rebuild can move one and leave the other.
  EXPECT_EQ(engine->latency_summary().sequence(), 2u);
  EXPECT_EQ(engine->status().sequence(), 2u);
  LatencySummary summary;
  engine->read_latency_summary(summary);
  EXPECT_EQ(summary.time_ns, kT0 + 5);
  for (uint32_t h = 0; h < kLatencyHistograms; ++h) {
    SCOPED_TRACE(h);
    const LatencyFigures& f = summary.histograms[h];
    if (h == static_cast<uint32_t>(Latency::tick_to_trade)) {
      EXPECT_EQ(f.count, 4u);
      EXPECT_EQ(f.p50, 8u);
      // Three of the four samples are 8, so p50 falls on 8, while p90 and p99 need the fourth one,
      // 5000.
      EXPECT_EQ(f.p90, 5000u);
      EXPECT_EQ(f.p99, 5000u);
      EXPECT_EQ(f.max, 5000u);
      EXPECT_EQ(f.mean, (24u + 5000u) / 4);
    } else {
      EXPECT_EQ(f.count, 1u);
      EXPECT_EQ(f.p50, 10 * (h + 1));
      EXPECT_EQ(f.max, 10 * (h + 1));
    }
  }
  const EngineStatus& s = status();
  EXPECT_EQ(std::memcmp(&s.latency, &summary, sizeof summary), 0) << "the block embeds it";
  EXPECT_EQ(s.counters.tick_to_trade_p50_ns, 8u);
  EXPECT_EQ(s.counters.tick_to_trade_p99_ns, 5000u);

  // A rebuild between periodic steps keeps the last summary; the counters are live.
  for (int k = 0; k < 10; ++k) histogram(Latency::tick_to_trade).record(9);
  const EngineStatus& again = rebuilt();
  EXPECT_EQ(engine->latency_summary().sequence(), 2u) << "no new summary";
  EXPECT_EQ(again.latency.time_ns, kT0 + 5);
  EXPECT_EQ(again.latency.histograms[5].count, 4u);
  EXPECT_EQ(again.counters.tick_to_trade_p50_ns, 9u);
  EXPECT_EQ(engine->counters().tick_to_trade_p50_ns, 9u);
  EXPECT_EQ(engine->counters().tick_to_trade_p99_ns, 5000u);
}

// ---- Obstacles.

TEST(QuoteObstacleDecision, FirstConditionThatHoldsInTheDocumentedOrder) {
  // Everything that could explain the side holds; each case clears the conditions before
  // the one it expects, so that one must win over all that follow it.
  ObstacleFacts all;
  all.asked_qty = 10;
  // 10 working of 10 asked is above the 80 % that min_qty_bps demands, so \"enough working\" holds
  // as well until the quantity is lowered to 7.
  all.working_qty = 10;
  all.min_qty_bps = 8000;
  all.quoting_allowed = false;
  all.venue_killed = true;
  all.pulled = true;
  all.feed_lag = true;
  all.backoff = true;
  all.starved = true;
  all.refusal = 7;
  all.refusal_age_ns = 1;
  struct Case {
    const char* what;
    ObstacleFacts facts;
    QuoteObstacle want;
  };
  // f is changed step by step and copied after each step, so the order of these lines matters:
  // every snapshot inherits what the ones before it cleared, until f is set back to all or to
  // no_reason.
  ObstacleFacts f = all;
  f.asked_qty = 0;
  const ObstacleFacts not_wanted = f;
  f.asked_qty = -5;
  const ObstacleFacts negative = f;
  f = all;
  const ObstacleFacts off = f;
  f.quoting_allowed = true;
  const ObstacleFacts killed = f;
  f.venue_killed = false;
  const ObstacleFacts pulled = f;
  f.pulled = false;
  const ObstacleFacts lag = f;
  f.feed_lag = false;
  const ObstacleFacts quoting = f;
  // 7 of 10 is 70 %, below the 80 % asked for. From here on the side is short and the remaining
  // causes get their turn.
  f.working_qty = 7;  // 7 x 10,000 < 10 x 8,000
  const ObstacleFacts backoff = f;
  f.backoff = false;
  const ObstacleFacts starved = f;
  f.starved = false;
  f.refusal_age_ns = 1'900'000'000;
  const ObstacleFacts refused = f;
  // The limit is exclusive: at exactly two seconds the refusal no longer explains the side, and
  // with nothing else left it is pending.
  f.refusal_age_ns = 2'000'000'000;
  const ObstacleFacts two_seconds = f;
  // The age is fresh again, so that the missing reason code alone keeps the refusal from being
  // reported.
  f.refusal_age_ns = 1;
  f.refusal = 0;
  const ObstacleFacts no_reason = f;
  f = no_reason;
  f.working_qty = 8;  // 8 x 10,000 == 10 x 8,000: enough
  const ObstacleFacts threshold = f;
  f.working_qty = 0;
  f.min_qty_bps = 0;
  const ObstacleFacts zero_bps = f;
  f = no_reason;
  // The side is one unit short of the full quantity it needs, so the answer is pending. Multiplied
  // by 10,000 both quantities pass the range of 64 bits, so the products need a wider type.
  f.asked_qty = INT64_MAX;
  f.working_qty = INT64_MAX - 1;
  f.min_qty_bps = 10'000;
  const ObstacleFacts wide = f;

  const Case cases[] = {
      {"asked 0 wins over everything", not_wanted, QuoteObstacle::not_wanted},
      {"a negative asked quantity is not wanted", negative, QuoteObstacle::not_wanted},
      {"quoting not allowed", off, QuoteObstacle::quoting_off},
      {"venue killed", killed, QuoteObstacle::venue_killed},
      {"pulled", pulled, QuoteObstacle::pulled},
      {"feed lag", lag, QuoteObstacle::feed_lag},
      {"enough working", quoting, QuoteObstacle::quoting},
      {"working exactly min_qty_bps of the asked quantity", threshold, QuoteObstacle::quoting},
      {"min_qty_bps 0: nothing working is enough", zero_bps, QuoteObstacle::quoting},
      {"backoff", backoff, QuoteObstacle::backoff},
      {"starved", starved, QuoteObstacle::starved},
      {"refused 1.9 s ago", refused, QuoteObstacle::refused},
      {"refused 2 s ago", two_seconds, QuoteObstacle::pending},
      {"a refusal without a reason", no_reason, QuoteObstacle::pending},
      {"the comparison does not overflow", wide, QuoteObstacle::pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_quote_obstacle(c.facts), c.want);
  }
}

TEST_F(EnginePublishTest, SideRecordsShowTheWishTheLiveQuotesAndWhyAndSinceWhen) {
  make();
  book(0, 99 * kE8, 101 * kE8);
  now = kT0 + 10;
  // This first build records the not_wanted obstacle with its start time, kT0 + 10. Later builds
  // compare with it, which is how instrument 1 still shows that time further down.
  const EngineStatus& first = rebuilt();
  EXPECT_EQ(first.instrument_count, 3u);
  const uint8_t venues[] = {0, 1, 0};
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(first.instruments[k].instrument, k);
    EXPECT_EQ(first.instruments[k].venue, venues[k]);
    EXPECT_EQ(obstacle(first.instruments[k].bid), QuoteObstacle::not_wanted);
    EXPECT_EQ(obstacle(first.instruments[k].ask), QuoteObstacle::not_wanted);
    EXPECT_EQ(first.instruments[k].bid.obstacle_since_ns, kT0 + 10);
  }
  EXPECT_EQ(first.instruments[0].mid, 100 * kE8);
  EXPECT_EQ(first.instruments[1].mid, 0) << "no book";
  EXPECT_EQ(obstacle(first.instruments[3].bid), QuoteObstacle::not_wanted) << "unfilled record";

  now = kT0 + 20;
  // Two bids and one ask: the asked quantity of the bid side is the sum of its levels, 1 + 2 = 3,
  // while its asked price is that of the first level.
  ASSERT_TRUE(engine->submit_wanted_quotes(
      0, wanted({{99 * kE8, kE8}, {98 * kE8, 2 * kE8}}, {{101 * kE8, 3 * kE8}})));
  const std::vector<uint64_t> ids = new_orders(0);
  ASSERT_EQ(ids.size(), 3u);
  step(ack(ids[0], 0, 0));  // the first bid is live, the rest still pending: all count
  now = kT0 + 30;
  const EngineStatus& s = rebuilt();
  const StatusSide& bid = s.instruments[0].bid;
  EXPECT_EQ(bid.asked_price, 99 * kE8);
  EXPECT_EQ(bid.asked_qty, 3 * kE8);
  EXPECT_EQ(bid.wanted_levels, 2);
  EXPECT_EQ(bid.best_working, 99 * kE8) << "the higher bid";
  EXPECT_EQ(bid.working_qty, 3 * kE8);
  EXPECT_EQ(bid.working_by_account[0], 3 * kE8) << "no pools: all on entry 0";
  EXPECT_EQ(bid.orders, 2);
  EXPECT_EQ(obstacle(bid), QuoteObstacle::quoting);
  EXPECT_EQ(bid.note, 0);
  // The start time is that of the build which first saw the new obstacle, kT0 + 30, and not that
  // of the wish at kT0 + 20.
  EXPECT_EQ(bid.obstacle_since_ns, kT0 + 30);
  const StatusSide& ask = s.instruments[0].ask;
  EXPECT_EQ(ask.asked_price, 101 * kE8);
  EXPECT_EQ(ask.asked_qty, 3 * kE8);
  EXPECT_EQ(ask.wanted_levels, 1);
  EXPECT_EQ(ask.best_working, 101 * kE8);
  EXPECT_EQ(ask.orders, 1);
  EXPECT_EQ(obstacle(ask), QuoteObstacle::quoting);
  for (const uint8_t b : bid.quote_record) EXPECT_EQ(b, 0);
  EXPECT_EQ(s.instruments[1].bid.obstacle_since_ns, kT0 + 10) << "unchanged since the first build";

  struct Case {
    const char* what;
    void (*set)(test::TestEngine&);
    QuoteObstacle want;
  };
  // The order of the cases matters, because each expectation depends on the obstacle before it.
  // The two kinds of pull follow each other, as do the two reasons for quoting_off, to show that a
  // different cause with the same obstacle does not restart the time.
  const Case cases[] = {
      {"the same state keeps the start time", [](test::TestEngine&) {}, QuoteObstacle::quoting},
      {"a venue hold before its no-orders time",
       [](test::TestEngine& e) { e.set_no_orders_before(0, kT0 + 1'000'000); },
       QuoteObstacle::feed_lag},
      {"an operator pull", [](test::TestEngine& e) { e.set_instrument_pulled(0, true); },
       QuoteObstacle::pulled},
      {"a pulled venue", [](test::TestEngine& e) { e.set_venue_pulled(0, true); },
       QuoteObstacle::pulled},
      {"quoting switched off", [](test::TestEngine& e) { e.set_quoting_switch(false); },
       QuoteObstacle::quoting_off},
      {"parameters stale", [](test::TestEngine& e) { e.set_awaiting_params(true); },
       QuoteObstacle::quoting_off},
  };
  // These carry the expected state from case to case. The steps give kT0 + 130 to kT0 + 630: the
  // pull seen at kT0 + 330 keeps that start at kT0 + 430, and quoting_off keeps kT0 + 530 at kT0 +
  // 630. The hold ends far later, at kT0 + 1,000,000.
  int64_t t = kT0 + 30;
  QuoteObstacle before = QuoteObstacle::quoting;
  int64_t before_since = kT0 + 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything a case can set is put back first, so that an obstacle left by one case cannot
    // explain the next.
    engine->set_no_orders_before(0, 0);
    engine->set_instrument_pulled(0, false);
    engine->set_venue_pulled(0, false);
    engine->set_quoting_switch(true);
    engine->set_awaiting_params(false);
    c.set(*engine);
    now = t += 100;
    const StatusSide& side = rebuilt().instruments[0].bid;
    EXPECT_EQ(obstacle(side), c.want);
    // A new obstacle starts now; the same one keeps its start.
    const int64_t since = c.want == before ? before_since : t;
    EXPECT_EQ(side.obstacle_since_ns, since);
    before = c.want;
    before_since = since;
    EXPECT_EQ(engine->side_obstacle(0, 0).since_ns, since);
    EXPECT_EQ(side.working_qty, 3 * kE8) << "the orders are still counted";
  }
}

TEST_F(EnginePublishTest, ARefusalExplainsASideForLessThanTwoSeconds) {
  EngineSettings s = test::test_settings();
  s.risk.max_order_qty = kE8;
  make(s);
  // The wish of 2 exceeds the limit of 1 and is refused at kT0. The ages below are measured from
  // that moment, and the engine keeps the wish although no order was sent.
  ASSERT_TRUE(engine->submit_wanted_quotes(0, wanted({{99 * kE8, 2 * kE8}}, {})));
  EXPECT_TRUE(new_orders(0).empty()) << "refused by the order quantity limit";
  struct Case {
    int64_t age;
    QuoteObstacle want;
    uint8_t note;
  };
  const auto reason = static_cast<uint8_t>(RejectReason::MaxOrderQty);
  // The last nanosecond before two seconds still reports the refusal with its reason code as the
  // note. At two seconds both go: the obstacle becomes pending and the note 0.
  const Case cases[] = {
      {0, QuoteObstacle::refused, reason},
      {1'900 * kMs, QuoteObstacle::refused, reason},
      {2'000 * kMs - 1, QuoteObstacle::refused, reason},
      {2'000 * kMs, QuoteObstacle::pending, 0},
      {5'000 * kMs, QuoteObstacle::pending, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    now = kT0 + c.age;
    const EngineStatus& st = rebuilt();
    const StatusSide& bid = st.instruments[0].bid;
    EXPECT_EQ(bid.asked_qty, 2 * kE8) << "the wish stays";
    EXPECT_EQ(bid.working_qty, 0);
    EXPECT_EQ(obstacle(bid), c.want);
    EXPECT_EQ(bid.note, c.note);
    EXPECT_EQ(obstacle(st.instruments[0].ask), QuoteObstacle::not_wanted);
  }
}

// ---- Tokens and parameters.

TEST_F(EnginePublishTest, TokenFieldsFromTheBucketWithoutChangingIt) {
  struct Case {
    const char* what;
    int32_t rate;
    int32_t burst;
    int64_t level;    // micro-tokens, -1 leaves the bucket full
    int64_t elapsed;  // since the level was set
    int64_t available;
    int64_t ns_to_token;
  };
  // At 10 orders per second a token takes 100 ms, so 30 ms after draining 70 ms are left. A level
  // of 1,500,000 micro-tokens is 1.5 orders, of which one can be used. Ten seconds would earn 100
  // tokens, but the burst caps them at 2. At 3 per second a token takes 333,333,333.3 ns, rounded
  // up so that the wait is never too short.
  const Case cases[] = {
      {"no bucket", 0, 0, -1, 0, -1, 0},
      {"full", 10, 2, -1, 0, 2, 0},
      {"drained just now", 10, 2, 0, 0, 0, 100 * kMs},
      {"drained 30 ms ago", 10, 2, 0, 30 * kMs, 0, 70 * kMs},
      {"1.5 orders", 10, 2, 1'500'000, 0, 1, 0},
      {"refilled past the capacity", 10, 2, 0, 10'000 * kMs, 2, 0},
      {"a rate that does not divide: rounded up", 3, 0, 0, 0, 0, 333'333'334},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings s = test::test_settings();
    s.risk.orders_per_sec = c.rate;
    s.risk.burst = c.burst;
    make(s);
    // A negative level skips this and keeps the bucket as the engine set it up: full, or absent
    // when the rate is 0, which is reported as -1 tokens.
    if (c.level >= 0) engine->set_order_token_level(c.level, kT0);
    now = kT0 + c.elapsed;
    const EngineStatus& st = rebuilt();
    EXPECT_EQ(st.order_tokens, c.available);
    EXPECT_EQ(st.ns_to_token, c.ns_to_token);
    EXPECT_EQ(st.orders_per_sec, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(st.burst, static_cast<uint32_t>(c.burst));
    if (c.level >= 0) {
      // The build works out the refill for the elapsed time but does not store it, so reading the
      // status cannot change what an order may spend later.
      EXPECT_EQ(engine->order_bucket().tokens, c.level) << "bucket unchanged";
    }
  }
}

TEST_F(EnginePublishTest, ParameterFieldsAndTheRebuildAfterAControlUpdate) {
  EngineSettings s = test::test_settings();
  s.risk.max_loss = 123 * kE8;
  make(s);
  engine->publish_periodic(kT0 + 1);
  EXPECT_EQ(status().param_updates, 0u);
  EXPECT_EQ(status().max_loss, 123 * kE8);

  now = kT0 + 50;
  // Origin 1 is a control update and makes the engine rebuild the block within the step: the
  // sequence goes from 2 to 4 with no periodic step in between.
  step(param_update(1, 42, "desk alpha"));
  EXPECT_EQ(engine->status().sequence(), 4u) << "rebuilt at once";
  const EngineStatus& a = status();
  EXPECT_EQ(a.param_updates, 1u);
  EXPECT_EQ(a.control_param_seq, 42u);
  EXPECT_EQ(a.param_seq, 42u);
  EXPECT_EQ(a.param_ns, kT0 + 50);
  EXPECT_EQ(a.param_origin, 1);
  EXPECT_EQ(std::string(a.param_source, 10), "desk alpha");
  EXPECT_EQ(a.param_source[10], 0);
  EXPECT_EQ(a.latency.time_ns, kT0 + 1) << "with the last published summary";

  // An update from the strategy is shown by the next build only.
  now = kT0 + 60;
  // Origin 0 is the strategy. The sequence stays at 4, and after the next build param_seq follows
  // this update while control_param_seq keeps 42.
  step(param_update(0, 7, ""));
  EXPECT_EQ(engine->status().sequence(), 4u);
  const EngineStatus& b = rebuilt();
  EXPECT_EQ(b.param_updates, 2u);
  EXPECT_EQ(b.control_param_seq, 42u) << "still the last control update's";
  EXPECT_EQ(b.param_seq, 7u);
  EXPECT_EQ(b.param_ns, kT0 + 60);
  EXPECT_EQ(b.param_origin, 0);
  EXPECT_EQ(b.param_source[0], 0);
}

// ---- Underlyings, balances, perpetuals.

TEST_F(EnginePublishTest, UnderlyingNetCountsWhatItCanAndSaysWhenItCouldNot) {
  EngineSettings s = test::test_settings();
  s.risk.stale_md_ns = 1'000 * kMs;
  make(s, 4);
  table_->instruments[0].flags |= kInstrumentInverse;
  table_->instruments[0].contract_multiplier = 100 * kE8;  // 100 units of quote per contract
  table_->instruments[2].contract_multiplier = kE8 / 2;
  // The engine keeps its own copy of the table: rebuild it over the changed one.
  engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
  // The instruments of all underlyings share one list, and first[k] to first[k + 1] bounds the
  // part of underlying k: 0 to 3 for the first, 3 to 3, so empty, for the second.
  UnderlyingLimits u;
  u.count = 2;
  u.max_net[0] = 50 * kE8;
  u.max_net[1] = 7;
  u.instruments[0] = 0;
  u.instruments[1] = 1;
  u.instruments[2] = 2;
  u.first[0] = 0;
  u.first[1] = 3;
  u.first[2] = 3;  // the second underlying lists no instrument
  // Instruments 0 to 2 belong to the first underlying; instrument 3 keeps the default, and its
  // position of 9 must not appear in any net.
  for (uint32_t i = 0; i < 3; ++i) u.slot_of[i] = 1;
  engine->set_underlyings(u);
  Portfolio& p = engine->portfolio();
  p.set_position(1, 3 * kE8, 0, table_->instruments[1]);
  p.set_position(2, -4 * kE8, 0, table_->instruments[2]);
  p.set_position(3, 9 * kE8, 0, table_->instruments[3]);  // in no underlying

  struct Case {
    const char* what;
    int64_t inverse_position;
    int64_t mark_at;  // time of the inverse instrument's book; 0 none
    int64_t build_at;
    int64_t net;
    uint8_t complete;
  };
  // 3 + (-4 x 0.5) = 1; the inverse adds 20 contracts x 100 / 40,000 = 0.05.
  const Case cases[] = {
      {"inverse position without a mark", 20 * kE8, 0, kT0, 1 * kE8, 0},
      {"inverse without a position needs no mark", 0, 0, kT0, 1 * kE8, 1},
      {"fresh mark", 20 * kE8, kT0, kT0 + 1'000 * kMs, 1 * kE8 + 5'000'000, 1},
      {"mark older than stale_md_ms", 20 * kE8, kT0, kT0 + 1'000 * kMs + 1, 1 * kE8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.set_position(0, c.inverse_position, 0, table_->instruments[0]);
    if (c.mark_at != 0) {
      now = c.mark_at;
      // The mid of these prices is 40,000, which makes the 20 contracts worth 20 x 100 / 40,000 =
      // 0.05, or 5,000,000 in units of 1e-8.
      book(0, 39'999 * kE8, 40'001 * kE8);
    }
    now = c.build_at;
    const EngineStatus& st = rebuilt();
    EXPECT_EQ(st.underlyings[0].net, c.net);
    EXPECT_EQ(st.underlyings[0].max_net, 50 * kE8);
    EXPECT_EQ(st.underlyings[0].complete, c.complete);
    EXPECT_EQ(st.underlyings[1].net, 0);
    EXPECT_EQ(st.underlyings[1].max_net, 7);
    EXPECT_EQ(st.underlyings[1].complete, 0) << "no instrument list";
    EXPECT_EQ(st.underlyings[2].complete, 1) << "not configured: the default";
  }
}

TEST_F(EnginePublishTest, BalanceEntriesInTableOrderWithTheAvailableAmount) {
  make();
  struct Row {
    uint8_t venue;
    const char* name;
    int64_t free;
    int64_t extra;
    int64_t available;
    uint8_t margin;
  };
  // The available amount is the smaller of free and extra: 50 and 30 give 30, 50 and 80 give 50.
  // An extra of -1 sets no cap, so the first row keeps its whole 100.
  const Row rows[] = {
      {0, "USDT", 100 * kE8, -1, 100 * kE8, 0},
      {1, "btc", 50 * kE8, 30 * kE8, 30 * kE8, 0},
      {1, "ETHUSDCX", 50 * kE8, 80 * kE8, 50 * kE8, 1},
  };
  AssetTable& t = engine->assets();
  for (const Row& r : rows) {
    const uint16_t k = t.find_or_add(r.venue, r.name, static_cast<uint8_t>(std::strlen(r.name)));
    AssetEntry& a = t.assets[k];
    a.free = r.free;
    // Different small numbers for the four amounts, so that two swapped fields fail the comparison
    // below; the report time differs by row for the same reason.
    a.locked = 2;
    a.total = 3;
    a.equity = 4;
    a.maintenance = 5;
    a.reported_extra = r.extra;
    a.report_ns = kT0 - k;
    a.balance_known = 1;
    a.margin_account = r.margin;
  }
  const EngineStatus& s = rebuilt();
  ASSERT_EQ(s.balance_count, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(rows[k].name);
    const StatusBalance& b = s.balances[k];
    const int64_t amounts[5] = {rows[k].free, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(b.amounts, amounts, sizeof amounts), 0);
    EXPECT_EQ(b.report_ns, kT0 - k);
    // The third name fills all 8 bytes and leaves no room for a terminator, so names are compared
    // as zero-padded bytes and not as C strings.
    char name[8] = {};
    std::memcpy(name, rows[k].name, std::strlen(rows[k].name));
    EXPECT_EQ(std::memcmp(b.name, name, 8), 0) << "zero padded";
    EXPECT_EQ(b.venue, rows[k].venue);
    EXPECT_EQ(b.margin_account, rows[k].margin);
    EXPECT_EQ(b.balance_known, 1);
    EXPECT_EQ(b.available, rows[k].available);
  }

  // More than 32 entries: the first 32 are shown.
  for (int k = 0; k < 40; ++k) {
    const std::string code = "A" + std::to_string(k);
    (void)t.find_or_add(0, code.c_str(), static_cast<uint8_t>(code.size()));
  }
  const EngineStatus& full = rebuilt();
  EXPECT_EQ(full.balance_count, 32u);
  // The three rows above take entries 0 to 2, so A0 is entry 3 and the last one shown, entry 31,
  // is A28.
  EXPECT_EQ(std::string(full.balances[31].name, 3), "A28");
}

TEST_F(EnginePublishTest, PerpetualEntriesForInstrumentsWithMarkEventsInListOrder) {
  make();
  const EngineStatus& none = rebuilt();
  EXPECT_EQ(none.perp_count, 0u);
  EXPECT_EQ(none.perps[0].mark_age_ns, -1) << "defaults kept";

  now = kT0 + 100;
  // Instrument 2 gets its event before instrument 1, so entries in order of arrival would come out
  // the other way round.
  step(mark_event(2, 1, 50 * kE8, 0, 0.0, 0, 0, 0));  // a mark only, on the later instrument
  now = kT0 + 200;
  step(mark_event(1, 15, 60 * kE8, 61 * kE8, 0.0001, 8 * 3600 * 1'000 * kMs, kT0 + 999, 7 * kE8));
  now = kT0 + 300;
  const EngineStatus& s = rebuilt();
  ASSERT_EQ(s.perp_count, 2u);
  const StatusPerp& a = s.perps[0];
  EXPECT_EQ(a.instrument, 1u) << "instrument-list order";
  EXPECT_EQ(a.venue, 1);
  EXPECT_EQ(a.mark, 60 * kE8);
  EXPECT_EQ(a.index, 61 * kE8);
  EXPECT_EQ(a.funding_rate, 0.0001);
  EXPECT_EQ(a.funding_interval_ns, 8 * 3600 * 1'000 * kMs);
  EXPECT_EQ(a.next_funding_ns, kT0 + 999);
  EXPECT_EQ(a.open_interest, 7 * kE8);
  // Ages run from the arrival of each part to the build: 300 - 200 = 100 ns here and 300 - 100 =
  // 200 ns for instrument 2. A part that never arrived has age -1.
  EXPECT_EQ(a.mark_age_ns, 100);
  EXPECT_EQ(a.index_age_ns, 100);
  EXPECT_EQ(a.funding_age_ns, 100);
  EXPECT_EQ(a.mark_events, 1u);
  EXPECT_EQ(a.valued, 1);
  EXPECT_EQ(a.mark_stale, 0);
  EXPECT_EQ(a.funding_stale, 0);
  const StatusPerp& b = s.perps[1];
  EXPECT_EQ(b.instrument, 2u);
  EXPECT_EQ(b.mark_age_ns, 200);
  EXPECT_EQ(b.index_age_ns, -1);
  EXPECT_EQ(b.funding_age_ns, -1);
  EXPECT_EQ(b.funding_stale, 1) << "no funding received";
  EXPECT_EQ(b.mark_stale, 0);
  EXPECT_EQ(s.perps[2].mark_age_ns, -1);

  // Past stale_mark_ms the mark neither counts as fresh nor values the position.
  now = kT0 + 200 + engine->perp_book().stale_mark_ns + 1;
  const EngineStatus& late = rebuilt();
  EXPECT_EQ(late.perps[0].mark_stale, 1);
  EXPECT_EQ(late.perps[0].valued, 0);
  EXPECT_EQ(late.perps[0].funding_stale, 0) << "funding has its own, longer limit";
}

// ---- Flatten and presence.

TEST_F(EnginePublishTest, FlattenInstrumentsLeftCountsTheCoveredPositions) {
  struct Case {
    const char* what;
    bool flatten;
    uint32_t target;
    uint32_t left;
  };
  // Two of the three instruments hold a position, one long and one short, and both count. A
  // flatten aimed at instrument 1 has nothing left to do, yet its state is still reported as
  // running.
  const Case cases[] = {
      {"no flatten", false, 0, 0},
      {"every instrument", true, kNoInstrumentIndex, 2},
      {"one instrument with a position", true, 2, 1},
      {"one instrument without", true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    engine->portfolio().set_position(0, kE8, 0, table_->instruments[0]);
    engine->portfolio().set_position(2, -kE8, 0, table_->instruments[2]);
    if (c.flatten) engine->start_flatten(c.target, 0);
    const EngineStatus& s = rebuilt();
    EXPECT_EQ(s.flatten_state, engine->flatten_state());
    EXPECT_EQ(s.flatten_state != 0, c.flatten);
    EXPECT_EQ(s.flatten_left, c.left);
  }
}

TEST_F(EnginePublishTest, EachBuildBringsThePresenceTimesUpToItsTime) {
  make();
  // The ids come back in the order of sending: the bid and ask of instrument 0, then the bid of
  // instrument 2. The acknowledgements below rely on that.
  ASSERT_TRUE(engine->submit_wanted_quotes(0, wanted({{99 * kE8, kE8}}, {{101 * kE8, kE8}})));
  ASSERT_TRUE(engine->submit_wanted_quotes(2, wanted({{99 * kE8, kE8}}, {})));
  const std::vector<uint64_t> ids = new_orders(0);
  ASSERT_EQ(ids.size(), 3u);
  now = kT0 + 1000;
  step(ack(ids[0], 0, 0));
  step(ack(ids[1], 0, 0));
  step(ack(ids[2], 0, 2));
  // Presence starts with the acknowledgement and not with the sending 1000 ns earlier, so a build
  // at the very same time shows 0.
  EXPECT_EQ(rebuilt().presence_ns, 0);

  now = kT0 + 1100;
  const EngineStatus& a = rebuilt();
  EXPECT_EQ(a.presence_ns, 200) << "100 ns on each of two instruments";
  EXPECT_EQ(a.two_sided_ns, 100) << "only instrument 0 quotes both sides";
  // A build moves last_ns to its own time, so the next one adds just the time since then: 250 ns
  // on each of the two instruments, from 200 to 700.
  EXPECT_EQ(engine->lifecycle().presence[0].last_ns, kT0 + 1100) << "the engine's record moved";
  EXPECT_EQ(engine->lifecycle().presence[2].one_side_ns, 100);

  now = kT0 + 1350;
  const EngineStatus& b = rebuilt();
  EXPECT_EQ(b.presence_ns, 700);
  EXPECT_EQ(b.two_sided_ns, 350);
  EXPECT_FALSE(engine->lifecycle().presence[1].started) << "never quoted: untouched";

  // Instrument 2's only order ends: its time is still observed, on neither side.
  std::vector<uint8_t> canceled = ack(ids[2], 0, 2);
  canceled[4] = 7;
  step(canceled);
  now = kT0 + 1450;
  const EngineStatus& c = rebuilt();
  // Both instruments gain another 100 ns, from 700 to 900. Instrument 2 has no order now, so its
  // one-sided time stays at 350 while the two-sided time of instrument 0 goes on to 450.
  EXPECT_EQ(c.presence_ns, 900);
  EXPECT_EQ(c.two_sided_ns, 450);
  EXPECT_EQ(engine->lifecycle().presence[2].one_side_ns, 350);
}

// ---- The statistics journal record.

TEST_F(EnginePublishTest, StatisticsRecordBytesAndTheJournalTimeChainItLeavesAlone) {
  make();
  auto journal = make_msg_ring(1 << 14);
  engine->set_journal_ring(journal.get());
  for (int k = 0; k < 3; ++k) histogram(Latency::tick_to_trade).record(1000 + k);
  histogram(Latency::decode).record(5);  // not in the record

  now = kT0 + 1;
  // A consumed message starts the time chain, so that the statistics record written afterwards
  // could disturb it.
  step(test::message(3, 1));
  ASSERT_EQ(test::take_records(*journal).size(), 2u) << "time-base marker and the message";
  const uint64_t seq = engine->journal_sequence();

  engine->publish_periodic(kT0 + 9);
  const auto recs = test::take_records(*journal);
  ASSERT_EQ(recs.size(), 1u);
  // The record is compared whole, so bytes that should be zero are checked along with the fields.
  std::vector<uint8_t> want(128, 0);
  // Copies as many bytes as the type of v has, so the type of each argument decides the width of
  // the field.
  const auto at = [&](std::size_t o, auto v) { std::memcpy(want.data() + o, &v, sizeof v); };
  at(0, uint32_t{128});
  want[4] = 16;
  want[5] = 1;
  want[6] = 255;
  want[7] = 1;
  at(8, uint32_t{4294967295u});
  at(16, seq);
  at(40, kT0 + 9);
  want[64] = 5;
  at(72, uint64_t{3});
  at(80, uint64_t{1002});  // bucket 111 (992..1023) capped at the maximum
  at(88, uint64_t{1002});
  at(96, uint64_t{1002});
  at(104, uint64_t{1002});
  at(112, uint64_t{1002});
  EXPECT_EQ(recs[0], want);
  EXPECT_EQ(engine->journal_sequence(), seq + 1);

  // The next consumed message's delta still counts from the message before.
  now = kT0 + 20;
  // The delta is 20 - 1 = 19 ns, counted from the message at kT0 + 1. Had the statistics record
  // joined the chain at kT0 + 9, it would be 11. The record does take a sequence number, though.
  step(test::message(3, 2));
  const auto next = test::take_records(*journal);
  ASSERT_EQ(next.size(), 1u) << "no new time base";
  EXPECT_EQ(field<int32_t>(next[0], 12), 19);
  EXPECT_EQ(field<uint64_t>(next[0], 16), seq + 1);
}

TEST_F(EnginePublishTest, AFullJournalDropsTheRecordWithoutAKill) {
  make();
  auto journal = make_msg_ring(1 << 12);
  engine->set_journal_ring(journal.get());
  now = kT0 + 1;
  step(test::message(3, 1));
  // Fills the ring until a push is refused, which leaves no room for the statistics record.
  while (test::push_message(*journal, 3)) {
  }
  const uint64_t seq = engine->journal_sequence();
  engine->publish_periodic(kT0 + 5);
  EXPECT_EQ(engine->counters().journal_dropped, 1u);
  EXPECT_FALSE(engine->journal_ok());
  EXPECT_EQ(engine->kill_flags(), 0u) << "no kill switch for a statistics record";
  EXPECT_EQ(engine->kill_reason(), KillReason::None);
  // The number is used up although nothing was written, so a reader of the journal can tell that a
  // record is missing.
  EXPECT_EQ(engine->journal_sequence(), seq + 1) << "the lost record leaves a gap";

  (void)test::take_records(*journal);
  now = kT0 + 30;
  step(test::message(3, 2));
  const auto recs = test::take_records(*journal);
  ASSERT_EQ(recs.size(), 2u);
  // Type 25 is the time-base marker. After a loss the next message is preceded by one with the
  // absolute time, so later deltas do not depend on a record that was dropped.
  EXPECT_EQ(recs[0][4], 25);
  EXPECT_EQ(recs[0][72], 0) << "a time-base marker first";
  EXPECT_EQ(field<uint64_t>(recs[0], 16), seq + 1);
  EXPECT_EQ(field<int64_t>(recs[0], 64), kT0 + 30);
  EXPECT_EQ(recs[1][4], 3);
  EXPECT_EQ(engine->kill_flags(), 0u);
}

// ---- The runner's copy.

struct NoStrategy {};
// An engine that has published nothing the reader could copy over the defaults.
struct SilentEngine {
  // These members are there so that the runner can be built on this type; read_status leaves its
  // argument untouched, so whatever the test finds in the block was put there by the runner.
  void run() noexcept {}
  void request_stop() noexcept {}
  uint64_t poll() noexcept { return 0; }
  bool run_inline(InlinePollFn, void*) noexcept { return true; }
  uint64_t drain() noexcept { return 0; }
  EngineCounters counters() const noexcept { return {}; }
  void read_status(EngineStatus&) const noexcept {}
};

TEST(EngineRunnerStatus, ReadStatusPresetsTheDefaultsBeforeCopying) {
  std::unique_ptr<IEngineRunner> r = std::make_unique<EngineRunner<SilentEngine, NoStrategy>>(
      std::make_unique<NoStrategy>(), std::make_unique<SilentEngine>());
  auto s = std::make_unique<EngineStatus>(r->read_status());
  auto want = std::make_unique<EngineStatus>();
  preset_status_defaults(*want);
  EXPECT_EQ(std::memcmp(s.get(), want.get(), sizeof(EngineStatus)), 0);
  // Values where the preset shows most clearly: -1 and 1 could not come from a block that was
  // merely zeroed.
  EXPECT_EQ(static_cast<QuoteObstacle>(s->instruments[200].bid.obstacle),
            QuoteObstacle::not_wanted);
  EXPECT_EQ(s->order_tokens, -1);
  EXPECT_EQ(s->underlyings[5].complete, 1);
  EXPECT_EQ(s->perps[9].index_age_ns, -1);
}

TEST_F(EnginePublishTest, RunnerCopiesZerosBeforeTheFirstPublicationThenTheBlock) {
  make();
  // The engine moves into the runner and the fixture's own pointer is empty from here on, so
  // helpers such as rebuilt() must not be called. The raw pointer e stays valid as long as r
  // lives.
  std::unique_ptr<test::TestEngine> owned = std::move(engine);
  test::TestEngine* e = owned.get();
  auto strat = std::make_unique<test::RecordingStrategy>();
  std::unique_ptr<IEngineRunner> r =
      std::make_unique<EngineRunner<test::TestEngine, test::RecordingStrategy>>(std::move(strat),
                                                                                std::move(owned));
  auto s = std::make_unique<EngineStatus>(r->read_status());
  const auto* b = reinterpret_cast<const uint8_t*>(s.get());
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < sizeof(EngineStatus); ++i) nonzero += b[i] != 0 ? 1 : 0;
  // Unlike the silent engine, this one does copy its block before the first publication, and the
  // zeros replace the presets.
  EXPECT_EQ(nonzero, 0u) << "sequence 0: a block of zeros";

  e->publish_periodic(kT0);
  *s = r->read_status();
  auto direct = std::make_unique<EngineStatus>();
  e->read_status(*direct);
  // After a publication the runner returns the same bytes as the engine, including the defaults of
  // records past instrument_count, such as number 100.
  EXPECT_EQ(std::memcmp(s.get(), direct.get(), sizeof(EngineStatus)), 0);
  EXPECT_EQ(s->instrument_count, 3u);
  EXPECT_EQ(static_cast<QuoteObstacle>(s->instruments[100].ask.obstacle),
            QuoteObstacle::not_wanted);
}

}  // namespace
}  // namespace quovix
