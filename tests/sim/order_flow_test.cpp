// The order-flow generator (random engines, seed levels, the event kinds and their edge
// settings), the timed faults of the driver and the statistics snapshot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/exchange_test_support.hpp"

namespace quovix::sim::server {
namespace {

using test::exchange_config;
using test::FakeSession;

// Prices and quantities are integers scaled by 1e8, so the tick is 0.01 and the mid is 60000.00.
constexpr int64_t kFlowTick = 1'000'000;
constexpr int64_t kFlowMid = 6'000'000'000'000;

TEST(Random, SplitMix64AndXoshiroReferenceVectors) {
  // SplitMix64 from 1234567: mix of the state advanced by the golden gamma.
  const uint64_t splitmix[] = {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                               4593380528125082431ull, 16408922859458223821ull};
  // The engine's state after k + 1 steps is the seed plus (k + 1) times the gamma, wrapping modulo
  // 2^64, so each output can be checked by calling the mix on its own.
  for (uint64_t k = 0; k < 5; ++k) EXPECT_EQ(splitmix64_mix(1234567 + (k + 1) * 0x9E3779B97F4A7C15ull), splitmix[k]);
  Xoshiro256 x(1, 2, 3, 4);
  // With state 1, 2, 3, 4 the first output is rotl(2 * 5, 7) * 9 = 1280 * 9 = 11520. The state
  // step then turns the second word into 2 ^ (3 ^ 1) = 0, which makes the second output 0.
  const uint64_t xoshiro[] = {11520ull, 0ull, 1509978240ull, 1215971899390074240ull};
  for (uint64_t v : xoshiro) EXPECT_EQ(x.next(), v);
  // The seeding takes its four words from SplitMix64 over the seed.
  Xoshiro256 seeded(1234567);
  EXPECT_EQ(seeded.state()[0], splitmix[0]);
  EXPECT_EQ(seeded.state()[3], splitmix[3]);
}

TEST(Random, DrawsAndTheirBounds) {
  Xoshiro256 r(7);
  // A copy taken before the calls, so that an engine left untouched can be told from one that has
  // advanced.
  const Xoshiro256 before = r;
  EXPECT_EQ(draw_interval(r, 0), kNever);
  EXPECT_EQ(draw_interval(r, -1), kNever);
  EXPECT_EQ(r.state()[0], before.state()[0]);  // no draw
  // The values are random, so the loop checks bounds: an interval is at least 1, a quantity lies
  // between 1 and 1e9 lots, and below(3) stays under 3. An offset is exactly 0 at p = 1 and is
  // held to 200 ticks even at p = 1e-9, where an unbounded geometric draw would run far beyond
  // that.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(draw_interval(r, 1e6), 1);
    const int64_t lots = draw_quantity_lots(r, 200, 0.8);
    EXPECT_GE(lots, 1);
    EXPECT_LE(lots, 1'000'000'000);
    EXPECT_EQ(draw_offset(r, 1.0), 0);
    EXPECT_LE(draw_offset(r, 1e-9), 200);
    EXPECT_LT(r.below(3), 3u);
  }
}

// The shared exchange config holds a second instrument, so the list is cut to one, leaving
// generators[0] as the generator under test. Resetting the generator settings to their defaults is
// what gives the 20 seed levels a side expected below.
SimConfig flow_config() {
  SimConfig c = exchange_config();
  c.instruments.resize(1);
  c.generator = SimGeneratorConfig{};
  return c;
}

// An unsigned request. The limit of 100 exceeds the 20 levels seeded on each side, so right after
// construction the body shows the whole book.
std::string depth_body(SimExchangeServer::Impl& s) {
  return test::rest(s, RestEndpoint::Depth, "symbol=BTCUSDT&limit=100", false).body;
}

TEST(OrderFlow, SeedLevelsAroundTheMid) {
  SimExchangeServer::Impl s(flow_config());
  const sim::InstrumentBook& b = s.engine->book(0);
  ASSERT_EQ(b.bids.count, 20u);
  ASSERT_EQ(b.asks.count, 20u);
  // The nearest level sits 2990 ticks from the mid and each further one a tick beyond. For k = 0
  // that is bid 59970.10 and ask 60029.90; for k = 19 it is 59969.91 and 60030.09.
  for (uint32_t k = 0; k < 20; ++k) {
    // Best level last.
    EXPECT_EQ(b.bids.levels[19 - k].price, kFlowMid - (2990 + k) * kFlowTick);
    EXPECT_EQ(b.asks.levels[19 - k].price, kFlowMid + (2990 + k) * kFlowTick);
    EXPECT_EQ(b.bids.levels[k].count, 1);
    EXPECT_EQ(b.asks.levels[k].count, 1);
  }
  // One order per level on both sides makes 40. Keys start at 1 and each seed order takes one, so
  // the next free key is 41.
  EXPECT_EQ(s.generators[0].resting().size(), 40u);
  EXPECT_EQ(s.generators[0].counts().limits, 40u);
  EXPECT_EQ(s.next_flow_key, 41u);
  // The seeding is the baseline: nothing pending.
  EXPECT_FALSE(s.publisher->diff(0).dirty);
  EXPECT_TRUE(s.publisher->diff(0).baseline);
}

TEST(OrderFlow, SameSeedSameBookAndEvents) {
  SimConfig c = flow_config();
  SimExchangeServer::Impl a(c), b(c);
  // The seed changes only after a and b are built, so `other` alone is constructed with 8.
  c.seed = 8;
  SimExchangeServer::Impl other(c);
  EXPECT_EQ(depth_body(a), depth_body(b));
  EXPECT_NE(depth_body(a), depth_body(other));
  // Event times count from each server's construction.
  a.run_driver(a.generators[0].start_ns() + 2'000'000'000);
  b.run_driver(b.generators[0].start_ns() + 2'000'000'000);
  // The two servers start at different monotonic times, so absolute event times differ and only
  // the distance from the start can match.
  EXPECT_EQ(a.generators[0].next_event_ns() - a.generators[0].start_ns(),
            b.generators[0].next_event_ns() - b.generators[0].start_ns());
  EXPECT_EQ(a.generators[0].counts().limits, b.generators[0].counts().limits);
  EXPECT_EQ(a.generators[0].mid(), b.generators[0].mid());
  // Guards the comparisons around it: two generators that had done nothing would agree as well.
  EXPECT_GT(a.live.generator_events, 100u);
  EXPECT_EQ(a.live.generator_events, b.live.generator_events);
}

// A generator on its own book, only one event kind switched on.
struct Lone {
  // The instrument must be filled in before the generator is built from it. Seed levels go in last
  // and draw their keys from `key`, so default settings leave 40 resting orders and `key` at 41.
  explicit Lone(SimGeneratorConfig g, int64_t mid = kFlowMid) : book(1, &sim::null_matching_sink()) {
    in.tick = kFlowTick;
    in.lot = 1'000;
    in.start_mid = mid;
    gen = std::make_unique<OrderFlowGenerator>(in, g, 7, 0, 0);
    gen->place_seed_levels(book, key, 0);
  }
  // Switches off every event source but keeps the default seed levels. A test then turns on the
  // rates it needs, and sets seed_levels to 0 when it wants an empty book.
  static SimGeneratorConfig quiet() {
    SimGeneratorConfig g;
    g.limit_rate_per_s = g.cancel_rate_per_order_s = g.market_rate_per_s = g.mid_step_rate_per_s = 0;
    g.regimes = false;
    return g;
  }
  SimInstrument in;
  sim::OrderBook book;
  // The key counter belongs to the caller, as next_flow_key does in the server. Both
  // place_seed_levels and run_due take keys from it and advance it.
  uint64_t key = 1;
  std::unique_ptr<OrderFlowGenerator> gen;
};

TEST(OrderFlow, OffsetOneAndNonPositivePrices) {
  SimGeneratorConfig g = Lone::quiet();
  g.limit_rate_per_s = 1000;
  // At p = 1 the drawn offset is 0, so each limit order lands exactly 2990 ticks from the mid. The
  // mid does not step here either, which is why hundreds of orders form a single level per side.
  g.offset_p = 1;
  g.seed_levels = 0;
  Lone lone(g);
  // run_due returns the number of events handled, and with only limits enabled that equals the
  // limit count. At 1000 per second over one second about 1000 are expected, far below the budget
  // of 100'000, so time ends the run.
  EXPECT_EQ(lone.gen->run_due(lone.book, lone.key, 1'000'000'000, 100'000), lone.gen->counts().limits);
  EXPECT_GT(lone.gen->counts().limits, 500u);
  const sim::InstrumentBook& b = lone.book.book(0);
  ASSERT_EQ(b.bids.count, 1u);
  ASSERT_EQ(b.asks.count, 1u);
  EXPECT_EQ(b.bids.levels[0].price, kFlowMid - 2990 * kFlowTick);
  EXPECT_EQ(b.asks.levels[0].price, kFlowMid + 2990 * kFlowTick);

  // Mid of 100 ticks: every buy would be below 0 and is placed at one tick.
  Lone low(g, 100 * kFlowTick);
  // The unclamped price would be 100 - 2990 = -2890 ticks.
  low.gen->run_due(low.book, low.key, 1'000'000'000, 100'000);
  ASSERT_EQ(low.book.book(0).bids.count, 1u);
  EXPECT_EQ(low.book.book(0).bids.levels[0].price, kFlowTick);
}

TEST(OrderFlow, MidNeverBelowTwoTicks) {
  SimGeneratorConfig g = Lone::quiet();
  g.mid_step_rate_per_s = 1e6;
  Lone lone(g, 5 * kFlowTick);
  bool floor_seen = false;
  for (int i = 0; i < 5'000; ++i) {
    // The time bound is so far away that the budget of 1 is what ends each call. The mid is
    // therefore inspected after every single step, and a brief dip under the floor could not go
    // unnoticed.
    ASSERT_EQ(lone.gen->run_due(lone.book, lone.key, INT64_MAX / 4, 1), 1u);
    ASSERT_GE(lone.gen->mid(), 2 * kFlowTick);
    // Starting from 5 ticks, the walk has to touch the floor at least once; otherwise the lower
    // bound above would hold without having been tested.
    floor_seen |= lone.gen->mid() == 2 * kFlowTick;
  }
  EXPECT_TRUE(floor_seen);
  EXPECT_EQ(lone.gen->counts().mid_steps, 5'000u);
}

TEST(OrderFlow, MaxRestingZeroAndQuietSettings) {
  SimGeneratorConfig g = Lone::quiet();
  g.limit_rate_per_s = 1000;
  // The cap applies to the limit flow, not to the seeding: 40 orders are placed even with a cap of
  // 0. The later limit events neither count nor use up a key, so the key stays at 41.
  g.max_resting = 0;
  Lone capped(g);
  capped.gen->run_due(capped.book, capped.key, 2'000'000'000, 100'000);
  EXPECT_EQ(capped.gen->counts().limits, 40u);  // the seed levels only
  EXPECT_EQ(capped.key, 41u);

  Lone quiet(Lone::quiet());
  const uint64_t update_id = quiet.book.book(0).update_id;
  // 1e15 ns is more than eleven days, yet no event falls due and the book's update id does not
  // move.
  EXPECT_EQ(quiet.gen->run_due(quiet.book, quiet.key, 1'000'000'000'000'000, 100'000), 0u);
  EXPECT_EQ(quiet.book.book(0).update_id, update_id);
  EXPECT_EQ(quiet.gen->next_event_ns(), kNever);
}

TEST(OrderFlow, CancelsAndMarketsWorkTheBook) {
  SimGeneratorConfig g = Lone::quiet();
  g.cancel_rate_per_order_s = 1;
  g.market_rate_per_s = 50;
  g.market_qty_median_lots = 100;
  Lone lone(g);
  lone.gen->run_due(lone.book, lone.key, 2'000'000'000, 100'000);
  EXPECT_GT(lone.gen->counts().cancels, 0u);
  EXPECT_GT(lone.gen->counts().markets, 0u);
  const std::size_t live_keys = lone.book.live_count();
  // Nothing adds orders in this setup, so cancels and market orders can only shrink the 40 seeded
  // ones.
  EXPECT_LT(live_keys, 40u);
  // Every key still listed is live or stale; none is listed twice.
  std::vector<uint64_t> keys = lone.gen->resting();
  // Sorting works on a copy, so the generator's own list keeps its order. It puts equal keys next
  // to each other, which adjacent_find needs.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST(OrderFlow, BudgetLeavesTheRestForLaterTicks) {
  SimGeneratorConfig g = Lone::quiet();
  g.limit_rate_per_s = 1e9;
  g.seed_levels = 0;
  Lone lone(g);
  // At 1e9 per second about a million limits fall due within this 1 ms, but the budget stops the
  // call after 10.
  EXPECT_EQ(lone.gen->run_due(lone.book, lone.key, 1'000'000, 10), 10u);
  // The next limit time still lies inside the window already asked for, so a later call resumes
  // from there and the backlog is not dropped.
  EXPECT_LE(lone.gen->next_limit_ns(), 1'000'000);
}

TEST(Construction, RefusesMaxRestingAbovePool) {
  SimConfig c = flow_config();
  c.generator.max_resting = 65'537;
  try {
    SimExchangeServer::Impl s(c);
    // FAIL returns from the test instead of throwing, so the handler below sees only what the
    // constructor throws.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SimExchangeServer: generator.max_resting out of range");
  }
  // The bound is inclusive: 65'536 is accepted and one more is refused.
  c.generator.max_resting = 65'536;
  EXPECT_NO_THROW(SimExchangeServer::Impl{c});
}

// Runs the timed faults without sleeping: the moment listening began is moved into the past and
// the check is called by hand. Each test gets a fresh server and its own starting point in the
// log.
class Faults : public testing::Test {
 protected:
  // The times are staggered so that one probe can fall between two of them. REST is silent from
  // 1'250 ms to 1'250 + 1'500 = 2'750 ms, connections drop at 1'500 ms, and the depth and
  // timestamp faults arm at 2'500 ms.
  static SimConfig config() {
    SimConfig c = exchange_config();
    c.faults.drop_md_after_ms = 1'500;
    c.faults.drop_ws_api_after_ms = 1'500;
    c.faults.skip_depth_update_after_ms = 2'500;
    c.faults.timestamp_error_after_ms = 2'500;
    c.faults.rest_unresponsive_after_ms = 1'250;
    c.faults.rest_unresponsive_for_ms = 1'500;
    return c;
  }
  Faults() : s(config()) {}
  // Elapsed time is the monotonic clock minus listening_since_ns, so setting the start back by ms
  // * 1e6 ns makes that much time appear to have passed.
  void at_elapsed_ms(int64_t ms) {
    s.listening_since_ns = net::Reactor::monotonic_ns() - ms * 1'000'000;
    s.fire_timed_faults();
  }
  int warns(std::string_view text) { return test::warn_lines_since(head, text); }

  SimExchangeServer::Impl s;
  // Declared after the server and so initialised after it: lines logged during construction are
  // not counted. The ring belongs to this thread, so the count covers what the test thread logs.
  uint64_t head = Logger::instance().thread_ring()->head.load();
};

TEST_F(Faults, FireOnceEachWithTheirWarnLine) {
  FakeSession md("/ws/btcusdt@depth");
  FakeSession bare_api("/ws-api/v3");
  FakeSession subscribed_api("/ws-api/v3");
  s.on_open(md);
  s.on_open(bare_api);
  s.on_open(subscribed_api);
  // A user data subscription is the only difference between the two API sessions, and it spares
  // this one from the order-entry drop.
  s.sessions.at(&subscribed_api).user_subscriptions.push_back(UserDataSubscription{0, 1});

  s.listening_since_ns = 0;
  s.fire_timed_faults();  // not listening: nothing
  // Earlier than the first fault at 1'250 ms, so REST answers and no session is aborted.
  at_elapsed_ms(1'000);
  EXPECT_EQ(test::rest(s, RestEndpoint::Ping, "", false).status, 200);
  EXPECT_EQ(md.aborts, 0);

  // Past the REST fault and both connection drops, but before the two faults at 2'500 ms.
  at_elapsed_ms(1'600);
  EXPECT_EQ(md.aborts, 1);
  EXPECT_EQ(bare_api.aborts, 1);
  EXPECT_EQ(subscribed_api.aborts, 0);
  EXPECT_EQ(s.live.md_dropped, 1u);
  EXPECT_EQ(s.live.api_dropped, 1u);
  EXPECT_EQ(test::rest(s, RestEndpoint::Ping, "", false).status, 0);  // no answer
  EXPECT_EQ(s.live.rest_dropped, 1u);
  EXPECT_FALSE(s.skip_depth_armed);

  at_elapsed_ms(2'600);
  EXPECT_TRUE(s.skip_depth_armed);
  EXPECT_TRUE(s.auth.timestamp_fault);
  EXPECT_EQ(test::rest(s, RestEndpoint::Ping, "", false).status, 0);  // 1.25 s + 1.5 s not reached

  // Just beyond the end of the silence at 2'750 ms. The unsigned pings have left the timestamp
  // fault armed, so the first signed request takes the -1021 and the second succeeds.
  at_elapsed_ms(2'800);
  EXPECT_EQ(test::rest(s, RestEndpoint::Ping, "", false).status, 200);
  const auto refused = test::rest(s, RestEndpoint::Account, "");
  EXPECT_NE(refused.body.find("-1021"), std::string::npos) << refused.body;
  EXPECT_EQ(test::rest(s, RestEndpoint::Account, "").status, 200);

  // All deadlines are long past and the check has by now run five times while listening, yet each
  // warning may appear only once.
  at_elapsed_ms(10'000);
  for (const char* line : {"sim-exchange fault: dropping market-data connections",
                           "sim-exchange fault: dropping order-entry WS API connections",
                           "sim-exchange fault: skipping the next depthUpdate",
                           "sim-exchange fault: next signed request answers -1021",
                           "sim-exchange fault: REST stops answering", "sim-exchange fault: REST answers again"}) {
    EXPECT_EQ(warns(line), 1) << line;
  }
  EXPECT_EQ(test::rest(s, RestEndpoint::Ping, "", false).status, 200);
}

TEST(FaultsRest, ZeroDurationStaysSilent) {
  SimConfig c = exchange_config();
  c.faults.rest_unresponsive_after_ms = 100;
  SimExchangeServer::Impl s(c);
  // An hour after the start REST is still silent, so a zero duration means no end, not an
  // immediate one. The second check matters because the first one only starts the fault.
  s.listening_since_ns = net::Reactor::monotonic_ns() - 3'600'000'000'000;
  s.fire_timed_faults();
  s.fire_timed_faults();
  EXPECT_EQ(test::rest(s, RestEndpoint::Ping, "", false).status, 0);
}

TEST(Stats, MarkToMarket) {
  // The mid is 6'000'001'500'000, or 60000.015. Times 0.5 that is worth 3'000'000'750'000, and
  // adding the cash of -3'000'000'000'000 leaves 750'000.
  EXPECT_EQ(mark_to_market(6'000'000'000'000, 6'000'003'000'000, 50'000'000, -3'000'000'000'000), 750'000);
  // With either side missing there is no mid, so the result is 0 whatever the cash and position
  // are.
  EXPECT_EQ(mark_to_market(6'000'000'000'000, 0, 50'000'000, -3'000'000'000'000), 0);
  EXPECT_EQ(mark_to_market(0, 6'000'000'000'000, 50'000'000, 5), 0);
  // A product beyond 64 bits.
  EXPECT_EQ(mark_to_market(100'000'000'000'000, 100'000'000'000'000, 1'000'000'000'000, 7),
            1'000'000'000'000'000'007);
}

TEST(Stats, SnapshotCountsSessionsBookAndUptime) {
  SimExchangeServer::Impl s(exchange_config());
  EXPECT_EQ(s.snapshot_stats().uptime_ms, 0);
  FakeSession api("/ws-api/v3");
  s.on_open(api);
  // Two subscriptions on one API session plus one user stream give user_subs = 3, while api_ws
  // counts sessions and stays 1.
  s.sessions.at(&api).user_subscriptions = {{0, 1}, {1, 1}};
  FakeSession user("/ws/");
  test::open_user_stream(s, user);
  FakeSession md("/stream?streams=btcusdt@trade");
  s.on_open(md);
  test::flow_order(s, 0, 0, kFlowMid - kFlowTick, 3'000, 1);
  const SimServerStats st = s.snapshot_stats();
  EXPECT_EQ(st.user_subs, 3u);
  EXPECT_EQ(st.api_ws, 1u);
  EXPECT_EQ(st.md_ws, 1u);
  EXPECT_EQ(st.bid, kFlowMid - kFlowTick);
  EXPECT_EQ(st.bid_qty, 3'000);
  // An empty side is reported as price 0, which also keeps the pnl at 0.
  EXPECT_EQ(st.ask, 0);
  EXPECT_EQ(st.pnl, 0);
  EXPECT_EQ(st.book_update_id, s.engine->book(0).update_id);
}

TEST(Stats, FillsMoveCashAndPosition) {
  SimExchangeServer::Impl s(exchange_config());
  // The third argument is the side, 0 for buy and 1 for sell. This ask of 0.5 BTC is exactly what
  // the account buys below, so the ask side ends up empty.
  test::flow_order(s, 0, 1, kFlowMid, 50'000'000, 1);
  test::flow_order(s, 0, 0, kFlowMid - 2 * kFlowTick, 1'000'000, 2);
  const auto r = test::rest(s, RestEndpoint::NewOrder,
                            "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=60000&quantity=0.5");
  ASSERT_EQ(r.status, 200) << r.body;
  const SimServerStats st = s.snapshot_stats();
  EXPECT_EQ(st.position, 50'000'000);
  // 60000 * 0.5 = 30000 USDT. Cash starts at 0 and falls by this amount and the taker fee.
  const int64_t notional = 3'000'000'000'000;
  EXPECT_EQ(st.cash, -notional - commission_of(notional, s.taker_fee));
  // Bid 59999.98, no ask left: no mark.
  EXPECT_EQ(st.pnl, 0);
  EXPECT_GE(st.fills, 1u);
}

TEST(Stats, AFillCountsOnceOnEitherSideOfTheBook) {
  const int64_t eth = 300'000'000'000;
  const std::string buy = "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=3000&quantity=0.5";
  for (const bool account_rests : {true, false}) {
    SCOPED_TRACE(account_rests ? "the account's order rests" : "the account's order takes");
    SimExchangeServer::Impl s(exchange_config());
    // The same sell order comes before the account's buy or after it, which makes the account the
    // taker in one pass and the maker in the other.
    if (!account_rests) test::flow_order(s, 1, 1, eth, 50'000'000, 1);
    ASSERT_EQ(test::rest(s, RestEndpoint::NewOrder, buy).status, 200);
    if (account_rests) test::flow_order(s, 1, 1, eth, 50'000'000, 1);
    const SimServerStats st = s.snapshot_stats();
    EXPECT_EQ(st.fills, 1u);
    EXPECT_EQ(st.fills_by_instrument, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(st.positions, (std::vector<int64_t>{0, 50'000'000}));
    // position and cash cover the first instrument only, so an ETHUSDT fill shows up in the
    // per-instrument vectors and leaves both at 0.
    EXPECT_EQ(st.position, 0);
    EXPECT_EQ(st.cash, 0);
  }
}

TEST(Stats, EveryInstrumentCountsInPositionsAndPnl) {
  SimExchangeServer::Impl s(exchange_config());
  // Both books keep both sides after the account's buys, so each is marked at its mid:
  // BTCUSDT 59999.99, ETHUSDT 2999.99.
  const int64_t eth_mid = 300'000'000'000;
  test::flow_order(s, 0, 1, kFlowMid, 50'000'000, 1);
  test::flow_order(s, 0, 0, kFlowMid - 2 * kFlowTick, 1'000'000, 2);
  test::flow_order(s, 1, 1, eth_mid, 100'000'000, 3);
  test::flow_order(s, 1, 0, eth_mid - 2'000'000, 100'000'000, 4);
  ASSERT_EQ(test::rest(s, RestEndpoint::NewOrder,
                       "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=60000&quantity=0.1")
                .status,
            200);
  ASSERT_EQ(test::rest(s, RestEndpoint::NewOrder,
                       "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=3000&quantity=0.5")
                .status,
            200);
  const SimServerStats st = s.snapshot_stats();
  EXPECT_EQ(st.symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(st.positions, (std::vector<int64_t>{10'000'000, 50'000'000}));
  EXPECT_EQ(st.position, 10'000'000);
  // The notionals are 60000 * 0.1 = 6000 USDT and 3000 * 0.5 = 1500 USDT. Both buys take resting
  // asks, so the taker rate applies to each.
  const int64_t btc_fee = commission_of(600'000'000'000, s.taker_fee);
  const int64_t eth_fee = commission_of(150'000'000'000, s.taker_fee);
  EXPECT_EQ(st.fees, btc_fee + eth_fee);
  // Half a tick under the price paid: 0.001 USDT on 0.1 BTC, 0.005 USDT on 0.5 ETH.
  EXPECT_EQ(st.pnl, -100'000 - btc_fee - 500'000 - eth_fee);
}

}  // namespace
}  // namespace quovix::sim::server
