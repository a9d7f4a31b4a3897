// The trade replay over captured REST: the page queries (the window in whole seconds, the
// offset of the next page), a full page asking for the next, each trade booked once (also
// against the store's seeded ids), the fill events' fields, the pages that book nothing (a
// bad row, an HTTP error), a fill the ring refused read again by the retry, and the
// reconcile round that waits for the fills.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/events.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::count_of;
using test::GateOrderRig;
using test::kOrdBtc;
using test::kOrdE8;
using test::kOrdEth;
using test::kOrdWallMs;
using test::RigOrderEvent;

// Each test drives the venue by hand. It starts a replay, a single page query or a reconcile
// round, looks at the REST requests collected in `rest`, answers them with bodies built by the
// helpers here, and then reads what reached the event ring. Requests pile up until a test clears
// them or builds a new venue, while reading events or fills takes them out, so a second read shows
// only what came later. A venue rebuilt with `make` has to go through `ready` again before it will
// ask for trades.
constexpr std::string_view kGrpTrades = "/api/v4/futures/usdt/my_trades_timerange?";
// 24 h * 3600 s * 1000 ms; the replays here start one day before the rig's wall clock.
constexpr int64_t kGrpDayMs = 86'400'000;

// One trade as the venue lists it; create_time a JSON number of seconds.
std::string grp_trade(const std::string& id, const char* contract = "BTC_USDT",
                      const char* size = "-3", const char* text = "t-qv00000000002a",
                      const char* role = "maker", const char* fee = "\"-0.0005\"") {
  // The id and size go in unquoted, so both are JSON numbers, while `fee` brings its own quotes.
  // The order id is derived from the trade id: trade 7 belongs to order "o7". A negative size is a
  // sell.
  return std::string(R"({"id":)") + id + R"(,"create_time":1699999990.1234,"contract":")" +
         contract + R"(","order_id":"o)" + id + R"(","size":)" + size +
         R"(,"price":"50000.5","text":")" + text + R"(","fee":)" + fee + R"(,"role":")" + role +
         R"("})";
}

// An empty list gives "[]", which is still a valid page.
std::string grp_page(const std::vector<std::string>& rows) {
  std::string body = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) body += ',';
    body += rows[i];
  }
  return body + "]";
}

// Text in an event sits in a fixed field with its length in a separate byte: the order id starts
// at 72 with its length at 112, the trade id at 113 with its length at 153. Reading by length
// keeps the unused tail of the field out of the comparison.
std::string grp_text(const RigOrderEvent& e, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data() + at), e.bytes[len_at]);
}

class GateReplay : public GateOrderRig {
 protected:
  void SetUp() override {
    GateOrderRig::SetUp();
    ready();
  }

  // What connect would have done: connected, the driver on, the replay armed.
  void ready() {
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
    venue->trade_replay().set_armed(true);
  }

  // Answering a request does not remove it from `rest`, so the size of this list counts the
  // requests made so far and `back()` is the latest.
  std::vector<std::string> targets(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const test::RigRest& r : rest) {
      if (r.target.compare(0, prefix.size(), prefix) == 0) out.push_back(r.target);
    }
    return out;
  }

  // Sorted as text, so a test does not depend on the order of booking. The fills are consumed by
  // the call.
  std::vector<std::string> trade_ids() {
    std::vector<std::string> out;
    for (const RigOrderEvent& e : fills()) out.push_back(grp_text(e, 113, 153));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(GateReplay, APageQueryAsksForItsWindowInWholeSeconds) {
  struct Case {
    int64_t start;
    int64_t end;
    const char* cursor;
    // The window is widened outward so that no trade at its edges is lost: an end of
    // 1'700'000'060'001 ms becomes 1700000061, and a start of 1'700'000'000'500 ms becomes
    // 1700000000. An end of 0 leaves `to` out, and a cursor that is not a number adds no offset. A
    // start of 1 ms still asks, from second 0; only a start of 0 counts as missing.
    const char* query;
  } const cases[] = {
      // The start truncated, the end rounded up.
      {1'700'000'000'500, 1'700'000'060'001, "", "from=1700000000&to=1700000061&limit=1000"},
      {1'700'000'000'000, 1'700'000'060'000, "", "from=1700000000&to=1700000060&limit=1000"},
      {1'700'000'000'500, 0, "", "from=1700000000&limit=1000"},
      {1'700'000'000'500, 0, "1000", "from=1700000000&limit=1000&offset=1000"},
      {1'700'000'000'500, 0, "2000", "from=1700000000&limit=1000&offset=2000"},
      {1, 0, "x", "from=0&limit=1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    rest.clear();
    ReplayQuery q;
    q.window_start = c.start;
    q.window_end = c.end;
    q.cursor = c.cursor;
    ASSERT_TRUE(venue->query_trades(q));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].method, "GET");
    EXPECT_EQ(rest[0].target, std::string(kGrpTrades) + c.query);
    EXPECT_EQ(test::rig_header(rest[0].headers, "KEY"), test::kOrdKey);
  }
  // No window start: nothing asked.
  rest.clear();
  EXPECT_FALSE(venue->query_trades(ReplayQuery{}));
  EXPECT_TRUE(rest.empty());
  // A full queue is a failure of the replay.
  rest_accepts = false;
  // Compared with the count before the call, so earlier failures would not matter.
  const int64_t failures = status().replay_failures;
  ReplayQuery q;
  q.window_start = 1'700'000'000'000;
  EXPECT_FALSE(venue->query_trades(q));
  EXPECT_EQ(status().replay_failures, failures + 1);
  EXPECT_EQ(count_of(log(), "gt: no room to ask for the account's fills"), 1u);
}

TEST_F(GateReplay, AFullPageAsksForTheNextOffsetOfTheSameWindow) {
  // 1000 rows equal the `limit` in the query, and that is what makes a page full. The ids 10000 to
  // 10999 do not overlap those of the short page, 20000 to 20998.
  std::vector<std::string> full;
  for (int i = 0; i < 1000; ++i) full.push_back(grp_trade(std::to_string(10'000 + i)));
  std::vector<std::string> short_page;
  for (int i = 0; i < 999; ++i) short_page.push_back(grp_trade(std::to_string(20'000 + i)));
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kGrpDayMs));
  const std::string from = "from=" + std::to_string((kOrdWallMs - kGrpDayMs) / 1000);
  ASSERT_EQ(targets(kGrpTrades), (std::vector<std::string>{std::string(kGrpTrades) + from +
                                                           "&limit=1000"}));
  ASSERT_TRUE(answer(kGrpTrades, 200, grp_page(full)));
  EXPECT_EQ(targets(kGrpTrades).back(), std::string(kGrpTrades) + from + "&limit=1000&offset=1000");
  EXPECT_TRUE(fills().empty());  // a window's trades are booked once it is read
  // The offset moves on by the rows read, not by the new trades among them: a page of nothing but
  // duplicates still leads from 1000 to 2000.
  ASSERT_TRUE(answer(kGrpTrades, 200, grp_page(full)));  // the same trades again
  EXPECT_EQ(targets(kGrpTrades).back(), std::string(kGrpTrades) + from + "&limit=1000&offset=2000");
  ASSERT_TRUE(answer(kGrpTrades, 200, grp_page(short_page)));  // 999: the window ends
  EXPECT_EQ(targets(kGrpTrades).size(), 3u);
  // 1000 trades from the first page, none from its repeat and 999 from the last.
  EXPECT_EQ(fills().size(), 1999u);
  EXPECT_EQ(status().replayed_fills, 1999);
  EXPECT_FALSE(venue->trade_replay().running());
  EXPECT_TRUE(venue->trade_replay().run_complete());
}

TEST_F(GateReplay, EachTradeIsBookedOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> seeded;
    std::vector<std::string> booked;
  } const cases[] = {
      {"one trade id twice in a page", {}, {"7", "8"}},
      {"an id the store booked", {"7"}, {"8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new venue for each case, because the replay remembers the ids it booked; with the old one,
    // trades 7 and 8 would already be known in the second case.
    make(test::rig_order_config());
    ready();
    // The seed has to be in place before the run starts, or trade 7 would be booked again.
    if (!c.seeded.empty()) venue->seed_replay(kOrdWallMs - kGrpDayMs, c.seeded);
    ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kGrpDayMs));
    // The second names its id as a string.
    std::string again = grp_trade("7");
    // Only the row's own id matches the search, since the order id reads "o7". The number 7 and
    // the string "7" must count as the same trade.
    again.replace(again.find(R"("id":7)"), 6, R"("id":"7")");
    ASSERT_TRUE(answer(kGrpTrades, 200, grp_page({grp_trade("7"), again, grp_trade("8")})));
    EXPECT_EQ(trade_ids(), c.booked);
    // The next run reads the same unsettled trades again and books nothing new.
    ASSERT_TRUE(venue->replay_fills(0));
    ASSERT_EQ(targets(kGrpTrades).size(), 2u);
    ASSERT_TRUE(answer(kGrpTrades, 200, grp_page({grp_trade("7"), grp_trade("8")})));
    // `trade_ids` above took out the first run's fills, so anything found here would be a second
    // booking.
    EXPECT_TRUE(fills().empty());
  }
}

TEST_F(GateReplay, ATradeRowBecomesTheEnginesFill) {
  // Text ending in 2b must now resolve to 0x2c, while 2a has no entry and stands for itself, 42.
  venue->order_table().index(0x2b, 0x2c);  // an amended order: the engine's id is the newest
  // Prices, sizes and fees are integers with eight decimals: 50000.5 is 5'000'050'000'000 and a
  // fee of -0.0005 is -50'000.
  const auto row = [](const char* text, int64_t size = -3 * kOrdE8, bool maker = true,
                      int64_t fee = -50'000, uint32_t instrument = kOrdEth) {
    GateTradeRow r;
    r.instrument = instrument;
    r.trade_id = "T1";
    r.order_id = "O1";
    r.text = text;
    r.size = size;
    r.price = 5'000'050'000'000;
    r.fee = fee;
    r.maker = maker;
    r.create_time_ms = 1'699'999'990'123;
    return r;
  };
  struct Case {
    const char* what;
    GateTradeRow row;
    bool booked;
    uint64_t client;
    uint8_t side;
    int64_t qty;
    uint8_t liquidity;
    int64_t fee;
  };
  // The sign of the size becomes the side (1 sell, 0 buy) and the quantity is its absolute value;
  // liquidity is 1 for maker, 2 for taker. Text that is not exactly the prefix and twelve
  // lower-case hex digits, or that gives zero, yields client id 0, yet the trade is still booked.
  // Only an unknown instrument keeps a row out.
  const Case cases[] = {
      {"a sell of ours, maker, a rebate", row("t-qv00000000002a"), true, 42, 1, 3 * kOrdE8, 1,
       -50'000},
      {"amended: the engine's current id", row("t-qv00000000002b"), true, 0x2c, 1, 3 * kOrdE8, 1,
       -50'000},
      {"a buy, taker, a charge", row("", 25 * kOrdE8 / 10, false, 1'200), true, 0, 0,
       25 * kOrdE8 / 10, 2, 1'200},
      {"an upper-case hex digit", row("t-qv00000000002A"), true, 0, 1, 3 * kOrdE8, 1, -50'000},
      {"eleven digits", row("t-qv0000000002a"), true, 0, 1, 3 * kOrdE8, 1, -50'000},
      {"all zeros", row("t-qv000000000000"), true, 0, 1, 3 * kOrdE8, 1, -50'000},
      {"a contract of no session", row("t-qv00000000002a", -kOrdE8, true, 0, kNoInstrumentIndex),
       false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t replayed = status().replayed_fills;
    // All rows carry the trade id T1 and are still booked one after another, so this call does not
    // drop duplicates itself.
    EXPECT_EQ(venue->apply_trade_row(0, c.row), c.booked);
    const std::vector<RigOrderEvent> ev = events();
    EXPECT_EQ(status().replayed_fills, replayed + (c.booked ? 1 : 0));
    if (!c.booked) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    const RigOrderEvent& e = ev[0];
    EXPECT_EQ(e.type, 9);
    EXPECT_EQ(e.instrument, kOrdEth);
    EXPECT_EQ(e.client, c.client);
    EXPECT_EQ(grp_text(e, 72, 112), "O1");
    EXPECT_EQ(grp_text(e, 113, 153), "T1");
    // Milliseconds in the row, nanoseconds in the event.
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 32), int64_t{1'699'999'990'123} * 1'000'000);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 160), 5'000'050'000'000);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 168), c.qty);
    EXPECT_EQ(at<int64_t>(e.bytes.data(), 192), c.fee);
    EXPECT_EQ(e.bytes[200], c.side);
    EXPECT_EQ(e.bytes[201], c.liquidity);
    EXPECT_EQ(e.bytes[202], 0);      // the quote asset
    // Only the lowest bit is checked; the other flag bits are left open.
    EXPECT_EQ(e.bytes[203] & 1, 1);  // replayed
  }
}

TEST_F(GateReplay, APageThatFailsBooksNothing) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* why;
  };
  // In the first two cases the good trade 4 comes before the bad row, so a page booked row by row
  // would leave a fill behind. The last two arrive with HTTP 200 and must fail on their body
  // alone.
  const Case cases[] = {
      {"a row without order_id after a good one", 200,
       grp_page({grp_trade("4"), R"({"id":5,"contract":"BTC_USDT","size":1,"price":"1"})"}),
       "my_trades: entry without id/order_id"},
      {"a bad price", 200, grp_page({grp_trade("4"), R"({"id":5,"order_id":"o5",)"
                                                     R"("contract":"BTC_USDT","size":1,"price":"x"})"}),
       "my_trades: bad price"},
      {"a 401 HTML body", 401, "<html>401 Authorization Required</html>",
       "status=401 err=none <html>401 Authorization Required</html>"},
      {"an error object", 200, R"({"label":"INVALID_KEY","message":"Invalid key"})",
       "my_trades: INVALID_KEY Invalid key"},
      {"status 200 as text", 200, R"({"status":"200"})", "my_trades: not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    ready();
    ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kGrpDayMs));
    const int64_t failures = status().replay_failures;
    const uint64_t rest_failures = venue->rest_failures();
    ASSERT_TRUE(answer(kGrpTrades, c.status, c.body));
    EXPECT_TRUE(fills().empty());
    EXPECT_EQ(status().replay_failures, failures + 1);
    // A body that cannot be used counts as a failed REST call too, even under status 200.
    EXPECT_EQ(venue->rest_failures(), rest_failures + 1);
    EXPECT_EQ(count_of(log(), std::string("gt: GET my_trades_timerange failed (") + c.why +
                                  "); this reconciliation cannot book the fills the private "
                                  "stream missed"),
              1u);
    EXPECT_FALSE(venue->trade_replay().running());
    // Stopped is not the same as complete: a failed run ends, but must not pass for one that read
    // every fill.
    EXPECT_FALSE(venue->trade_replay().run_complete());
  }
}

TEST_F(GateReplay, AFillTheRingRefusedIsReadAgain) {
  // A ring with no room left for a fill.
  events_ring = make_msg_ring(4096);
  // The writer has to be pointed at the new ring, or events would still go to the one it replaced.
  writer.ring = events_ring.get();
  const std::size_t filler = fill_event_ring(256, 14);
  ASSERT_GT(filler, 0u);
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kGrpDayMs));
  ASSERT_TRUE(answer(kGrpTrades, 200, grp_page({grp_trade("7")})));
  EXPECT_EQ(status().replayed_fills, 0);
  EXPECT_FALSE(venue->trade_replay().run_complete());
  // This read also empties the ring, which gives the retry room for its fill.
  EXPECT_EQ(events().size(), filler);  // no fill among them
  // The retry reads the same window again and books the trade now.
  ASSERT_TRUE(venue->replay_fills(kOrdWallMs - kGrpDayMs));
  ASSERT_EQ(targets(kGrpTrades).size(), 2u);
  EXPECT_EQ(targets(kGrpTrades)[1], targets(kGrpTrades)[0]);
  ASSERT_TRUE(answer(kGrpTrades, 200, grp_page({grp_trade("7")})));
  // A refused trade must not be remembered as booked, or the retry would drop it as a duplicate.
  EXPECT_EQ(trade_ids(), std::vector<std::string>{"7"});
  EXPECT_EQ(status().replayed_fills, 1);
}

TEST_F(GateReplay, AReconcileRoundWaitsForTheFills) {
  // The reconcile request carries no start time, so the replay takes its window from this default.
  venue->trade_replay().set_default_start(kOrdWallMs - kGrpDayMs);
  venue->reconcile_driver().request(kReconcileOrdinary);
  EXPECT_TRUE(venue->reconcile_driver().replaying());
  ASSERT_EQ(targets(kGrpTrades).size(), 1u);
  // Orders are asked for only after the fills are booked; the answer below moves the round from
  // replaying to in flight.
  EXPECT_TRUE(targets("/api/v4/futures/usdt/orders").empty());
  ASSERT_TRUE(answer(kGrpTrades, 200, grp_page({grp_trade("7", "ETH_USDT")})));
  EXPECT_EQ(trade_ids(), std::vector<std::string>{"7"});
  EXPECT_FALSE(venue->reconcile_driver().replaying());
  EXPECT_TRUE(venue->reconcile_driver().in_flight());
  ASSERT_EQ(targets("/api/v4/futures/usdt/orders").size(), 1u);
  // The round's begin record tells that the executions were replayed in full.
  ASSERT_TRUE(answer("/api/v4/futures/usdt/orders", 200, "[]"));
  // The round takes two answers about orders before the one about positions.
  ASSERT_TRUE(answer("/api/v4/futures/usdt/orders", 200, "[]"));
  ASSERT_TRUE(answer("/api/v4/futures/usdt/positions", 200, "[]"));
  bool begin = false;
  for (const RigOrderEvent& e : events()) {
    // Type 15 covers several reconcile records, told apart by the subtype byte; only the start
    // record is examined. `begin` makes the test fail if there was none, instead of passing with
    // nothing checked.
    if (e.type != 15 || e.bytes[kReconcileSubtypeAt] != kReconcileStart) continue;
    begin = true;
    EXPECT_NE(e.bytes[kReconcileFlagsAt] & kReconcileExecutionsReplayed, 0);
  }
  EXPECT_TRUE(begin);
}

TEST_F(GateReplay, TheReplayWaitsWhileTheVenueCannotAsk) {
  struct Case {
    const char* what;
    bool dry_run;
    // Each case has just one obstacle: the dry run is connected, and the unconnected venue is not
    // a dry run.
    bool connected;
  } const cases[] = {{"a dry run", true, true}, {"not connected", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GateUsdtVenueConfig cfg = test::rig_order_config();
    cfg.dry_run = c.dry_run;
    make(std::move(cfg));
    ready();
    // Has to follow `ready`, which sets the venue connected.
    venue->set_connected_for_test(c.connected);
    EXPECT_FALSE(venue->replay_ready());
    (void)venue->replay_fills(kOrdWallMs - kGrpDayMs);
    EXPECT_TRUE(targets(kGrpTrades).empty());
  }
  // The counter-check: with the plain config and a connection the same venue is ready, so the
  // refusals above come from the two settings.
  make(test::rig_order_config());
  ready();
  EXPECT_TRUE(venue->replay_ready());
}

}  // namespace
}  // namespace quovix::venues::gate
