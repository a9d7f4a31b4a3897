// The venue's REST reconcile rounds, fills replay, execution audit and cancel-alls
// against a loopback HTTP server: the requests it writes, the records its replies give
// the engine, and the retries of what failed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/engine_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"
#include "venues/binance/recon_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/http_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::FakeRequest;

FakeReply http(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "X";
  r.body = std::move(body);
  return r;
}

// The query of a signed target up to its timestamp, which changes with every send.
std::string signed_part(const std::string& target) {
  const auto at = target.find("timestamp=");
  return at == std::string::npos ? target : target.substr(0, at);
}

std::vector<FakeRequest> requests_of(const FakeHttpServer& server, const std::string& method,
                                     const std::string& path) {
  std::vector<FakeRequest> out;
  for (FakeRequest& r : server.requests()) {
    if (r.method == method && r.target.compare(0, path.size(), path) == 0) out.push_back(r);
  }
  return out;
}

VenueConfig table_for(const FakeHttpServer& server) {
  VenueConfig t = test::venue_table();
  t.rest_url = server.url();
  return t;
}

class ReconRestTest : public ::testing::Test {
 protected:
  explicit ReconRestTest(uint32_t subscribed = 3) : v(table_for(server), subscribed) {
    RestChannel::Options o;
    o.base_url = server.url();
    o.max_queue = 16;
    rest = std::make_unique<RestChannel>(reactor, std::move(o));
    v.venue->set_rest_channel_for_test(rest.get());
    (void)test::log_lines();
  }
  ~ReconRestTest() override {
    v.venue->set_rest_channel_for_test(nullptr);
    rest.reset();
  }

  template <class F>
  bool pump(F done) {
    return ::quovix::venues::test::pump(reactor, done, 5000);
  }
  // Every request the server has seen got its answer handled.
  bool settle(std::size_t requests) {
    return pump([&] { return server.request_count() >= requests && rest->queued() == 0; });
  }

  FakeHttpServer server;
  net::Reactor reactor{net::ReactorBackend::epoll};
  test::ReconVenue v;
  std::unique_ptr<RestChannel> rest;
};

constexpr const char* kOpenOrders =
    R"([{"symbol":"BTCUSDT","orderId":11,"clientOrderId":"qv0000000000a1","price":"100","origQty":"1",)"
    R"("executedQty":"0","status":"NEW","timeInForce":"GTC","type":"LIMIT","side":"BUY"}])";

TEST_F(ReconRestTest, OpenOrdersAndBalancesOverRest) {
  server.on("GET", "/api/v3/openOrders", http(200, kOpenOrders));
  server.on("GET", "/api/v3/account",
            http(200, R"({"canTrade":true,"balances":[{"asset":"BTC","free":"0.5","locked":"0.1"}]})"));
  v.venue->request_reconcile();
  ASSERT_TRUE(pump([&] { return v.venue->reconcile_driver().balance_rounds_published() == 1; }));

  const auto oo = requests_of(server, "GET", "/api/v3/openOrders");
  ASSERT_EQ(oo.size(), 1u);
  EXPECT_EQ(signed_part(oo[0].target), "/api/v3/openOrders?recvWindow=3000&");
  EXPECT_NE(oo[0].target.find("&signature="), std::string::npos);
  EXPECT_NE(oo[0].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
  const auto acc = requests_of(server, "GET", "/api/v3/account");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(signed_part(acc[0].target), "/api/v3/account?omitZeroBalances=true&recvWindow=3000&");

  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.reconcile.size(), 3u);
  EXPECT_EQ(got.reconcile[1].client_order_id, 0xa1u);
  EXPECT_EQ(test::venue_order_text(got.reconcile[1]), "11");
  ASSERT_EQ(got.balances.size(), 1u);
  EXPECT_EQ(test::asset_text(got.balances[0]), "BTC");
  EXPECT_EQ(got.balances[0].total, 60'000'000);
  EXPECT_EQ(got.types, (std::vector<int>{15, 15, 15, 28}));
}

TEST_F(ReconRestTest, FailedRestRoundsAreAskedAgain) {
  server.on("GET", "/api/v3/openOrders", {http(503, "busy"), http(200, "[]")});
  server.on("GET", "/api/v3/account", {http(200, R"({"balances":[{"asset":"BTC"}]})"),
                                       http(200, R"({"balances":[]})")});
  ReconcileDriver& driver = v.venue->reconcile_driver();
  v.venue->request_reconcile();
  ASSERT_TRUE(pump([&] { return driver.rounds_failed() == 1; }));
  EXPECT_EQ(quovix::test::count_of(test::log_lines(),
                                   "bn: GET openOrders failed: status=503 err=none"),
            1u);
  EXPECT_TRUE(v.records().reconcile.empty());
  // The retry comes with a tick after its time.
  v.venue->recon_tick(driver.retry_at());
  ASSERT_TRUE(pump([&] { return driver.rounds_completed() == 1 && driver.balance_rounds_failed() == 1; }));
  EXPECT_EQ(quovix::test::count_of(test::log_lines(), "bn: account: unreadable free/locked for BTC"), 1u);
  EXPECT_EQ(v.records().types, (std::vector<int>{15, 15}));
  v.venue->recon_tick(driver.balance_retry_at());
  ASSERT_TRUE(pump([&] { return driver.balance_rounds_published() == 1; }));
  EXPECT_EQ(v.records().types, std::vector<int>{28});
}

TEST_F(ReconRestTest, ExecutionQueriesAskForTheRightRange) {
  struct Case {
    int64_t from_id, start, end;
    const char* query;
  };
  const Case cases[] = {
      {5, 1000, 2000, "fromId=5&limit=1000&recvWindow=3000&symbol=BTCUSDT&"},
      {0, 1000, 2000, "endTime=2000&limit=1000&recvWindow=3000&startTime=1000&symbol=BTCUSDT&"},
      {0, 0, 2000, "limit=1000&recvWindow=3000&symbol=BTCUSDT&"},
      {0, 1000, 0, "limit=1000&recvWindow=3000&startTime=1000&symbol=BTCUSDT&"},
  };
  server.on("GET", "/api/v3/myTrades", http(200, "[]"));
  std::size_t n = 0;
  for (const Case& c : cases) {
    ReplayQuery q;
    q.stream = 0;
    q.from_id = c.from_id;
    q.window_start = c.start;
    q.window_end = c.end;
    ASSERT_TRUE(v.venue->query_executions(q, false));
    ASSERT_TRUE(settle(++n));
    const auto sent = requests_of(server, "GET", "/api/v3/myTrades");
    EXPECT_EQ(signed_part(sent.back().target), std::string("/api/v3/myTrades?") + c.query);
    EXPECT_NE(sent.back().head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
  }
  // A stream the venue does not have is not asked for.
  ReplayQuery q;
  q.stream = 3;
  EXPECT_FALSE(v.venue->query_executions(q, false));
  // Nothing was booked: those replies answered no query of a run.
  EXPECT_TRUE(v.records().fills.empty());
}

class ReplayTest : public ReconRestTest {
 protected:
  ReplayTest() : ReconRestTest(1) {}

  // Arms the replay as the private channels do, with the order 11 known to be ours.
  void arm() {
    server.on("GET", "/api/v3/openOrders", http(200, kOpenOrders));
    server.on("GET", "/api/v3/account", http(200, R"({"balances":[]})"));
    v.venue->request_reconcile();
    ASSERT_TRUE(pump([&] { return v.venue->reconcile_driver().balance_rounds_published() == 1; }));
    (void)v.records();
    v.venue->prepare_fills_replay();
    v.venue->fills_replay().set_armed(true);
  }
  static std::string trade(int64_t id, int64_t order, int64_t time, const std::string& fee = "0.1",
                           const std::string& asset = "USDT", const std::string& price = "100") {
    return R"({"symbol":"BTCUSDT","id":)" + std::to_string(id) + R"(,"orderId":)" +
           std::to_string(order) + R"(,"price":")" + price +
           R"(","qty":"0.5","quoteQty":"50","commission":")" + fee + R"(","commissionAsset":")" +
           asset + R"(","time":)" + std::to_string(time) +
           R"(,"isBuyer":true,"isMaker":false,"isBestMatch":true})";
  }
  int64_t since = 0;
};

TEST_F(ReplayTest, FillsAreBookedOnceAndUnknownOrdersLookedUp) {
  arm();
  since = v.venue->venue_time() - 3'600'000;
  const std::string page = "[" + trade(101, 11, since + 1000) + "," + trade(102, 12, since + 2000) + "]";
  server.on("GET", "/api/v3/myTrades", http(200, page));
  server.on("GET", "/api/v3/order",
            {http(503, "busy"),
             http(200, R"({"symbol":"BTCUSDT","orderId":12,"clientOrderId":"qv0000000000b2","status":"FILLED"})")});
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  ASSERT_TRUE(v.venue->replay_fills(since));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));

  const auto trades = requests_of(server, "GET", "/api/v3/myTrades");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(signed_part(trades[0].target),
            "/api/v3/myTrades?limit=1000&recvWindow=3000&startTime=" + std::to_string(since) +
                "&symbol=BTCUSDT&");
  const auto lookups = requests_of(server, "GET", "/api/v3/order");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(signed_part(lookups[0].target),
            "/api/v3/order?orderId=12&recvWindow=3000&symbol=BTCUSDT&");
  EXPECT_EQ(quovix::test::count_of(test::log_lines(), "bn: GET order failed: status=503 err=none busy; its fill names no order yet"), 1u);

  test::VenueRecords got = v.records();
  ASSERT_EQ(got.fills.size(), 2u);
  const FillEvent& known = got.fills[0];
  EXPECT_EQ(known.client_order_id, 0xa1u);
  EXPECT_EQ(known.fill_flags, 1);
  EXPECT_EQ(std::string(known.execution_id, known.execution_id_len), "101");
  EXPECT_EQ(std::string(known.venue_order_id, known.venue_order_id_len), "11");
  EXPECT_EQ(known.price, 10'000'000'000);
  EXPECT_EQ(known.qty, 50'000'000);
  EXPECT_EQ(known.fee, 10'000'000);
  EXPECT_EQ(known.side, 0);
  EXPECT_EQ(known.liquidity, static_cast<uint8_t>(FillLiquidity::Taker));
  EXPECT_EQ(known.venue_ns, (since + 1000) * 1'000'000);
  const FillEvent& unknown = got.fills[1];
  EXPECT_EQ(unknown.client_order_id, 0u);
  EXPECT_EQ(unknown.fill_flags, 3);
  EXPECT_EQ(replay.held_count(), 1u);

  // The next run looks the order up again, and the held fill now names it.
  ASSERT_TRUE(v.venue->replay_fills(0));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  got = v.records();
  ASSERT_EQ(got.fills.size(), 1u);
  EXPECT_EQ(got.fills[0].client_order_id, 0xb2u);
  EXPECT_EQ(got.fills[0].fill_flags, 1);
  EXPECT_EQ(std::string(got.fills[0].execution_id, got.fills[0].execution_id_len), "102");
  EXPECT_EQ(v.venue->order_ids().find(12).value_or(0), 0xb2u);
  // That run asked from the next trade id on and booked nothing twice.
  const auto again = requests_of(server, "GET", "/api/v3/myTrades");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(signed_part(again[1].target),
            "/api/v3/myTrades?fromId=103&limit=1000&recvWindow=3000&symbol=BTCUSDT&");
  EXPECT_EQ(replay.held_count(), 0u);
}

// Heavy order traffic has spent the background share of the weight: a background run
// cannot send, but once a reconcile round owes the replay (a private channel came back)
// its query goes out and the missed fill is booked.
TEST_F(ReplayTest, OwedReplayIsSentAfterOrdersSpentTheBackgroundShare) {
  arm();
  SharedRate& rate = v.venue->rate();
  ASSERT_TRUE(rate.install_weight_window(6000, 0));  // never rolls: no minute can help
  for (int k = 0; k < 4000; ++k) rate.record(1, monotonic_ns(), true);
  since = v.venue->venue_time() - 3'600'000;
  server.on("GET", "/api/v3/myTrades", http(200, "[" + trade(101, 11, since + 1000) + "]"));
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  replay.rewind(since);
  ASSERT_TRUE(replay.kick());
  EXPECT_EQ(replay.deferred(), 1u);
  EXPECT_FALSE(replay.owed());
  v.venue->request_reconcile();
  EXPECT_TRUE(replay.owed());
  ASSERT_TRUE(pump([&] {
    replay.check_timeouts(monotonic_ns());
    return !replay.owed();
  }));
  // The run begun before the round owed it is followed by one of its own.
  EXPECT_EQ(requests_of(server, "GET", "/api/v3/myTrades").size(), 2u);
  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.fills.size(), 1u);
  EXPECT_EQ(std::string(got.fills[0].execution_id, got.fills[0].execution_id_len), "101");
  EXPECT_FALSE(replay.owed());
}

// A lost user stream leaves the replay owed for as long as it is down; the shutdown asks
// where its window starts, presses it, and a replay the venue refuses stays owed from the
// same time, while one that completes clears it and books the missed fill once.
TEST_F(ReplayTest, ALostUserStreamLeavesTheReplayOwedUntilAPressedRunCompletes) {
  arm();
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  v.venue->on_user_state(7);
  v.venue->on_user_state(10);  // lost; not back before the shutdown
  EXPECT_TRUE(replay.owed());
  const int64_t window = replay.stream(0)->start;
  ASSERT_GT(window, 0);
  EXPECT_EQ(v.venue->owed_replay_from(), window);

  server.on("GET", "/api/v3/myTrades",
            {http(503, "busy"), http(200, "[" + trade(101, 11, window + 1'000) + "]")});
  v.venue->press_owed_replay();
  ASSERT_TRUE(pump([&] { return requests_of(server, "GET", "/api/v3/myTrades").size() == 1 &&
                                !replay.running(); }));
  EXPECT_EQ(v.venue->owed_replay_from(), window);
  EXPECT_TRUE(v.records().fills.empty());

  v.venue->press_owed_replay();
  ASSERT_TRUE(pump([&] { return requests_of(server, "GET", "/api/v3/myTrades").size() == 2 &&
                                !replay.running(); }));
  EXPECT_EQ(v.venue->owed_replay_from(), 0);
  const auto sent = requests_of(server, "GET", "/api/v3/myTrades");
  for (const FakeRequest& r : sent) {
    EXPECT_EQ(signed_part(r.target), "/api/v3/myTrades?limit=1000&recvWindow=3000&startTime=" +
                                         std::to_string(window) + "&symbol=BTCUSDT&");
  }
  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.fills.size(), 1u);
  EXPECT_EQ(std::string(got.fills[0].execution_id, got.fills[0].execution_id_len), "101");
}

// The next start's marks after such a window (the numeric ids of the store's cut): the
// replay asks from the first id after the last one booked before the window and books the
// window's trades once, skipping the ones that were booked in it.
TEST_F(ReplayTest, ARestartAfterAnUnreplayedWindowBooksItsTradesOnce) {
  const int64_t window = v.venue->venue_time() - 600'000;
  v.venue->set_resume_marks({{0, 151}});
  v.venue->set_booked_trades({{0, {170, 160}}});
  v.venue->seed_replay(window - 1'000, {"170", "160"});
  arm();
  std::string page = "[";
  for (const int64_t id : {151, 160, 165, 170, 171}) {
    if (page.size() > 1) page += ",";
    page += trade(id, 11, window + (id - 150) * 1'000);
  }
  page += "]";
  server.on("GET", "/api/v3/myTrades", {http(200, page), http(200, "[]")});
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  ASSERT_TRUE(v.venue->replay_fills(0));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  const auto sent = requests_of(server, "GET", "/api/v3/myTrades");
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(signed_part(sent[0].target),
            "/api/v3/myTrades?fromId=151&limit=1000&recvWindow=3000&symbol=BTCUSDT&");
  const test::VenueRecords got = v.records();
  std::vector<std::string> ids;
  for (const FillEvent& f : got.fills) ids.emplace_back(f.execution_id, f.execution_id_len);
  EXPECT_EQ(ids, (std::vector<std::string>{"151", "165", "171"}));
  // Run again: nothing is booked twice.
  server.on("GET", "/api/v3/myTrades", http(200, page));
  ASSERT_TRUE(v.venue->replay_fills(0));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  EXPECT_TRUE(v.records().fills.empty());
}

TEST_F(ReplayTest, FeeAssetKinds) {
  arm();
  since = v.venue->venue_time() - 3'600'000;
  const std::string page = "[" + trade(1, 11, since + 1, "0.1", "usdt") + "," +
                           trade(2, 11, since + 2, "0.001", "BTC") + "," +
                           trade(3, 11, since + 3, "0.2", "BNB") + "," +
                           trade(4, 11, since + 4, "0", "BNB") + "," +
                           trade(5, 11, since + 5, "", "BTC") + "]";
  server.on("GET", "/api/v3/myTrades", http(200, page));
  ASSERT_TRUE(v.venue->replay_fills(since));
  ASSERT_TRUE(pump([&] { return !v.venue->fills_replay().running(); }));
  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.fills.size(), 5u);
  const std::pair<int64_t, FeeAsset> want[] = {{10'000'000, FeeAsset::Quote},
                                               {100'000, FeeAsset::Base},
                                               {20'000'000, FeeAsset::Other},
                                               {0, FeeAsset::Quote},
                                               {0, FeeAsset::Quote}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.fills[i].fee, want[i].first);
    EXPECT_EQ(got.fills[i].fee_asset, static_cast<uint8_t>(want[i].second));
  }
}

TEST_F(ReplayTest, UnreadablePagesAndLookupsAreAskedAgain) {
  arm();
  since = v.venue->venue_time() - 3'600'000;
  // A trade with an unreadable price: the page is refused whole and asked again later.
  server.on("GET", "/api/v3/myTrades",
            {http(200, "[" + trade(1, 11, since + 1) + "," + trade(2, 11, since + 2, "0.1", "USDT", "x") + "]"),
             http(429, ""), http(200, "[" + trade(1, 12, since + 1) + "]")});
  server.on("GET", "/api/v3/order",
            http(200, R"({"symbol":"BTCUSDT","orderId":13,"clientOrderId":"qv0000000000b2"})"));
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  ASSERT_TRUE(v.venue->replay_fills(since));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  EXPECT_EQ(quovix::test::count_of(test::log_lines(), "bn: myTrades reply could not be parsed; asked again"),
            1u);
  EXPECT_TRUE(v.records().fills.empty());
  EXPECT_FALSE(replay.run_complete());
  // A throttled reply fails the query too.
  ASSERT_TRUE(v.venue->replay_fills(0));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  EXPECT_EQ(quovix::test::count_of(test::log_lines(), "bn: GET myTrades failed: status=429"), 1u);
  EXPECT_TRUE(v.records().fills.empty());
  // A lookup answered about another order names nothing.
  v.venue->rate().paused_until = 0;
  ASSERT_TRUE(v.venue->replay_fills(0));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  EXPECT_EQ(quovix::test::count_of(test::log_lines(), "bn: GET order 12 reply could not be read"), 1u);
  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.fills.size(), 1u);
  EXPECT_EQ(got.fills[0].client_order_id, 0u);
  EXPECT_EQ(got.fills[0].fill_flags, 3);
  EXPECT_FALSE(v.venue->order_ids().find(13).has_value());
}

// Venue and engine together: 17 trades of one page name orders the venue does not know
// (placed before a restart), one more than a run looks up. The 17th is booked held, naming
// no order, and reaches its order once the next run has looked it up: every order ends
// filled and each execution is booked once.
TEST_F(ReplayTest, HeldFillsReachTheEnginesOrdersOnceLookedUp) {
  constexpr int kOrders = 17;
  ASSERT_EQ(v.venue->fills_replay().limits().max_lookups, kOrders - 1);
  std::atomic<int64_t> now{quovix::test::kT0};
  quovix::test::RecordingStrategy strategy;
  quovix::test::TestEngine engine(quovix::test::test_settings(), *v.instruments, strategy,
                                  quovix::test::ManualClock{&now});
  auto fees = std::make_unique<FeeTable>();
  std::memset(fees.get(), 0, sizeof(FeeTable));
  auto margins = std::make_unique<MarginTable>();
  build_asset_table(engine.assets(), *v.instruments, *fees, *margins, PoolPrimaries{}, 0);
  auto store = make_msg_ring(1 << 18);
  engine.set_store_ring(store.get(), 1);
  std::vector<uint32_t> slots;
  std::vector<FakeReply> lookups;
  for (int k = 0; k < kOrders; ++k) {
    OrderRequest r;
    r.instrument = 0;
    r.side = 0;
    r.price = 100 * quovix::test::kE8;
    r.qty = quovix::test::kE8 / 2;
    const NewAdmission a = engine.orders().admit_new(r, 0, now.load());
    ASSERT_NE(a.slot, kNoSlot);
    OrderSlot& s = engine.orders().slot(a.slot);
    s.state = static_cast<uint8_t>(OrderState::Live);
    const std::string venue_id = std::to_string(1001 + k);
    std::memcpy(s.venue_order_id, venue_id.data(), venue_id.size());
    s.venue_order_id_len = static_cast<uint8_t>(venue_id.size());
    slots.push_back(a.slot);
    lookups.push_back(http(200, R"({"symbol":"BTCUSDT","orderId":)" + venue_id +
                                    R"(,"clientOrderId":")" +
                                    std::string(format_client_order_id(ClientOrderId{s.client_id}).view()) +
                                    R"(","status":"FILLED"})"));
  }
  arm();
  since = v.venue->venue_time() - 3'600'000;
  std::string page = "[";
  for (int k = 0; k < kOrders; ++k) {
    page += (k > 0 ? "," : "") + trade(501 + k, 1001 + k, since + 1 + k, "0");
  }
  page += "]";
  server.on("GET", "/api/v3/myTrades", {http(200, page), http(200, "[]")});
  server.on("GET", "/api/v3/order", lookups);
  auto feed = [&] {
    for (const FillEvent& f : v.records().fills) {
      alignas(64) FillEvent copy = f;
      engine.step(reinterpret_cast<const uint8_t*>(&copy));
    }
  };
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  ASSERT_TRUE(v.venue->replay_fills(since));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  EXPECT_EQ(replay.held_count(), 1u);
  EXPECT_EQ(requests_of(server, "GET", "/api/v3/order").size(), static_cast<std::size_t>(kOrders - 1));
  feed();
  ASSERT_TRUE(v.venue->replay_fills(0));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  EXPECT_EQ(replay.held_count(), 0u);
  feed();

  for (int k = 0; k < kOrders; ++k) {
    SCOPED_TRACE(k);
    const OrderSlot& s = engine.orders().slot(slots[k]);
    EXPECT_EQ(s.filled, quovix::test::kE8 / 2);
    EXPECT_EQ(s.state, static_cast<uint8_t>(OrderState::Filled));
  }
  EXPECT_EQ(engine.counters().fills, static_cast<uint64_t>(kOrders));
  EXPECT_EQ(engine.fill_booking().held_attributed, 1u) << "the 17th came held, then named";
  EXPECT_EQ(engine.position(0).position, kOrders * (quovix::test::kE8 / 2)) << "each once";
}

struct UnreadableCase {
  const char* name;
  const char* field;                // "price" or "qty"
  const char* text;                 // its unreadable text
  int64_t bad_id;                   // among trades 1 to 3 of the page
  std::vector<std::string> booked;  // execution ids booked once the row is given up
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableRowTest : public ReplayTest,
                          public ::testing::WithParamInterface<UnreadableCase> {};

// A trade whose figures never read fails its page three times; the fourth time it alone is
// given up and the stream goes on with the rows after it.
TEST_P(UnreadableRowTest, IsSkippedAfterThreeFailedPages) {
  const UnreadableCase& c = GetParam();
  arm();
  since = v.venue->venue_time() - 3'600'000;
  std::string page = "[";
  for (int64_t id = 1; id <= 3; ++id) {
    // The bad row names an order the venue does not know: no lookup is worth it.
    std::string row = trade(id, id == c.bad_id ? 99 : 11, since + id);
    if (id == c.bad_id) {
      const std::string field = std::string("\"") + c.field + "\":\"";
      const auto at = row.find(field) + field.size();
      row.replace(at, row.find('"', at) - at, c.text);
    }
    page += (id > 1 ? "," : "") + row;
  }
  page += "]";
  const std::string later = "[" + trade(4, 11, since + 4) + "]";
  server.on("GET", "/api/v3/myTrades",
            {http(200, page), http(200, page), http(200, page), http(200, page), http(200, later),
             http(200, "[]")});
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  const std::string skipped = std::string("bn: myTrades BTCUSDT trade ") +
                              std::to_string(c.bad_id) + ": " + c.field + " \"" + c.text +
                              "\" cannot be read; the row is skipped after 3 failed pages and "
                              "its fill is not booked";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(v.venue->replay_fills(run == 0 ? since : 0));
    ASSERT_TRUE(pump([&] { return !replay.running(); }));
    EXPECT_FALSE(replay.run_complete());
  }
  std::string log = test::log_lines();
  EXPECT_EQ(quovix::test::count_of(log, "bn: myTrades reply could not be parsed; asked again"), 3u);
  EXPECT_EQ(quovix::test::count_of(log, "cannot be read"), 0u);
  EXPECT_TRUE(v.records().fills.empty());
  EXPECT_EQ(v.venue->status_counts().replay_skipped, 0u);

  // The same page once more: taken without the row.
  ASSERT_TRUE(v.venue->replay_fills(0));
  ASSERT_TRUE(pump([&] { return !replay.running(); }));
  EXPECT_TRUE(replay.run_complete());
  // The two runs after it: the trades after the page, then nothing new.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(v.venue->replay_fills(0));
    ASSERT_TRUE(pump([&] { return !replay.running(); }));
  }
  log = test::log_lines();
  EXPECT_EQ(quovix::test::count_of(log, skipped), 1u);
  EXPECT_EQ(quovix::test::count_of(log, "cannot be read"), 1u);
  EXPECT_EQ(quovix::test::count_of(log, "asked again"), 0u);
  EXPECT_EQ(v.venue->status_counts().replay_skipped, 1u);
  EXPECT_EQ(v.venue->status_counts().replay_failures, 3);

  const auto trades = requests_of(server, "GET", "/api/v3/myTrades");
  ASSERT_EQ(trades.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(signed_part(trades[i].target),
              "/api/v3/myTrades?limit=1000&recvWindow=3000&startTime=" + std::to_string(since) +
                  "&symbol=BTCUSDT&");
  }
  // Past the skipped row, also when it was the page's last.
  EXPECT_EQ(signed_part(trades[4].target),
            "/api/v3/myTrades?fromId=4&limit=1000&recvWindow=3000&symbol=BTCUSDT&");
  std::vector<std::string> ids;
  for (const FillEvent& f : v.records().fills) ids.emplace_back(f.execution_id, f.execution_id_len);
  EXPECT_EQ(ids, c.booked);
  EXPECT_EQ(v.venue->status_counts().replayed_fills, static_cast<int64_t>(c.booked.size()));
  EXPECT_TRUE(requests_of(server, "GET", "/api/v3/order").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableRowTest,
    ::testing::Values(UnreadableCase{"PriceInTheMiddle", "price", "1.2.3", 2, {"1", "3", "4"}},
                      UnreadableCase{"QtyOfTheLastRow", "qty", "abc", 3, {"1", "2", "4"}}),
    [](const ::testing::TestParamInfo<UnreadableCase>& i) { return std::string(i.param.name); });

TEST_F(ReplayTest, AuditHandsBackTheWindowOnce) {
  arm();
  since = v.venue->venue_time() - 3'600'000;
  const std::string page = "[" + trade(7, 11, since + 10, "0", "BNB") + "," +
                           trade(8, -1, since + 20'000, "0.3", "BNB") + "]";
  server.on("GET", "/api/v3/myTrades", {http(200, page), http(200, "[]")});
  int calls = 0;
  bool ok = false;
  std::vector<AuditFill> fills;
  ASSERT_TRUE(v.venue->request_fill_audit(since, since + 10'000, [&](bool o, std::vector<AuditFill> f) {
    ++calls;
    ok = o;
    fills = std::move(f);
  }));
  // One at a time.
  EXPECT_FALSE(v.venue->request_fill_audit(since, 0, [&](bool, std::vector<AuditFill>) { ++calls; }));
  ASSERT_TRUE(pump([&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ok);
  ASSERT_EQ(fills.size(), 1u);  // the second trade lies after the window
  const AuditFill& a = fills[0];
  EXPECT_EQ(a.venue, "bn");
  EXPECT_EQ(a.symbol, "BTCUSDT");
  EXPECT_EQ(a.exec_id, "7");
  EXPECT_EQ(a.venue_order_id, "11");
  EXPECT_FALSE(a.sell);
  EXPECT_EQ(a.price, 10'000'000'000);
  EXPECT_EQ(a.qty, 50'000'000);
  EXPECT_EQ(a.fee, 0);
  EXPECT_TRUE(a.fee_known);
  EXPECT_EQ(a.fee_asset, "BNB");
  EXPECT_EQ(a.exch_ms, since + 10);
  EXPECT_TRUE(a.cl_ord_id.empty());
  // It booked nothing.
  EXPECT_TRUE(v.records().fills.empty());
  EXPECT_EQ(v.venue->read_status().replayed_fills, 0);
}

TEST_F(ReplayTest, ADisconnectAnswersARunningAudit) {
  arm();
  since = v.venue->venue_time() - 3'600'000;
  FakeReply hang;
  hang.hang = true;
  server.on("GET", "/api/v3/myTrades", hang);
  int calls = 0;
  bool ok = true;
  ASSERT_TRUE(v.venue->request_fill_audit(since, 0, [&](bool o, std::vector<AuditFill>) {
    ++calls;
    ok = o;
  }));
  ASSERT_TRUE(pump([&] { return server.request_count() >= 3; }));
  v.venue->set_connected_for_test(false);
  v.venue->recon_disconnect();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(v.venue->fills_replay().armed());
  EXPECT_FALSE(v.venue->reconcile_driver().enabled());
}

TEST_F(ReplayTest, ARunInProgressIsNotRewound) {
  arm();
  since = v.venue->venue_time() - 3'600'000;
  FakeReply hang;
  hang.hang = true;
  server.on("GET", "/api/v3/myTrades", hang);
  ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  ASSERT_TRUE(v.venue->replay_fills(since));
  ASSERT_TRUE(replay.running());
  EXPECT_TRUE(v.venue->replay_fills(since - 60'000));
  EXPECT_EQ(replay.pending_rewind(), 0);
  EXPECT_EQ(replay.stream(0)->start, since);
  // The reconcile driver's kick answers the same while the run goes on.
  EXPECT_TRUE(v.venue->audit_fills());
}

class CancelAllTest : public ReconRestTest {};

// Blocking: every instrument is tried, on a client of its own (no REST channel).
TEST(BlockingCancelAll, TriesEveryInstrument) {
  struct Case {
    const char* what;
    uint32_t instruments;
    std::vector<FakeReply> replies;
    bool result;
    const char* log;
    const char* again = nullptr;  // the symbol sent once more after a stale timestamp
  };
  const FakeReply stale = http(400, R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})");
  const Case cases[] = {
      {"second fails", 3, {http(200, "[]"), http(500, "oops"), http(200, "[]")}, false,
       "bn: kill-switch cancel-all for ETHUSDT failed: status=500"},
      {"nothing open", 1, {http(400, R"({"code":-2011,"msg":"Unknown order sent."})")}, true,
       "bn: kill-switch cancel-all for BTCUSDT ok"},
      {"other code", 1, {http(400, R"({"code":-1102,"msg":"bad param"})")}, false,
       "code -1102 bad param"},
      {"stale timestamp sent again", 2, {stale, http(200, "[]"), http(200, "[]")}, true,
       "refused for its timestamp on 1 symbol(s)", "BTCUSDT"},
      {"stale twice", 1, {stale, stale}, false, "code -1021", "BTCUSDT"},
      {"stale beside another failure", 2, {http(500, "oops"), stale, http(200, "[]")}, false,
       "bn: kill-switch cancel-all for BTCUSDT failed: status=500", "ETHUSDT"},
  };
  const char* symbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("DELETE", "/api/v3/openOrders", c.replies);
    test::ReconVenue v(table_for(server), c.instruments);
    (void)test::log_lines();
    EXPECT_EQ(v.venue->cancel_all(), c.result);
    const auto sent = requests_of(server, "DELETE", "/api/v3/openOrders");
    ASSERT_EQ(sent.size(), c.instruments + (c.again != nullptr ? 1 : 0));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const char* symbol = i < c.instruments ? symbols[i] : c.again;
      EXPECT_EQ(signed_part(sent[i].target),
                std::string("/api/v3/openOrders?recvWindow=3000&symbol=") + symbol + "&");
      EXPECT_NE(sent[i].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
    }
    const std::string log = test::log_lines();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST(CancelAllDry, OrdersOffSendsNothing) {
  FakeHttpServer server;
  test::ReconVenue v(table_for(server), 3, true);
  EXPECT_TRUE(v.venue->cancel_all());
  EXPECT_EQ(server.request_count(), 0u);
  // Without a symbol table nothing was ever sent either.
  std::unique_ptr<Venue> bare = make_binance_spot_venue(VenueId{1}, table_for(server), {});
  EXPECT_TRUE(bare->cancel_all());
  EXPECT_EQ(server.request_count(), 0u);
}

// The order connection drops while the venue is connected: one DELETE per instrument,
// and a failed instrument asked again at the next ticks while the connection stays down.
// A cancel refused for its timestamp was signed with a clock the venue does not share: the
// venue's time is read again before the second try, which is signed with it.
TEST(BlockingCancelAll, StaleTimestampReadsTheVenueClockBeforeSendingAgain) {
  FakeHttpServer server;
  server.on("DELETE", "/api/v3/openOrders",
            {http(400, R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})"),
             http(200, "[]")});
  test::ReconVenue v(table_for(server), 1);
  // A minute ahead: the reply's text is fixed now and ages while the first cancel goes out
  // (seconds under a sanitizer), which a minute leaves plain to see.
  const int64_t ahead = v.venue->venue_time() + 60'000;
  server.on("GET", "/api/v3/time", http(200, R"({"serverTime":)" + std::to_string(ahead) + "}"));
  (void)test::log_lines();
  EXPECT_TRUE(v.venue->cancel_all());
  const auto sent = requests_of(server, "DELETE", "/api/v3/openOrders");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(requests_of(server, "GET", "/api/v3/time").size(), 1u);
  auto stamp = [](const std::string& target) {
    const auto at = target.find("timestamp=") + 10;
    return std::stoll(target.substr(at, target.find('&', at) - at));
  };
  // The second is signed on the venue's clock, about a minute ahead of the first.
  EXPECT_GT(stamp(sent[1].target) - stamp(sent[0].target), 50'000);
  EXPECT_GT(v.venue->clock_offset_ms(), 50'000);
  EXPECT_LT(v.venue->clock_offset_ms(), 61'000);
  EXPECT_NE(test::log_lines().find("bn: clock offset to venue now"), std::string::npos);
}

TEST_F(CancelAllTest, LossOfOrderEntryCancelsOverRestWithRetries) {
  struct Case {
    const char* what;
    std::vector<FakeReply> replies;  // in send order: BTC, ETH, BNB, then the retries
    std::size_t deletes;
    uint32_t eth_attempts;
    std::size_t failed_lines;
    bool gave_up;
  };
  const FakeReply ok = http(200, "[]");
  const FakeReply none = http(400, R"({"code":-2011,"msg":"Unknown order sent."})");
  const FakeReply err = http(500, "oops");
  const Case cases[] = {
      {"all clear", {ok}, 3, 1, 0, false},
      {"nothing open", {none}, 3, 1, 0, false},
      {"one retry", {ok, err, ok, ok}, 4, 2, 1, false},
      {"gives up", {ok, err, ok, err, err}, 5, 3, 3, true},
  };
  // The driver is left off so that the order link's rounds stay out of the way.
  ReconcileDriver& driver = v.venue->reconcile_driver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server.request_count();
    server.on("DELETE", "/api/v3/openOrders", c.replies);
    driver.set_enabled(false);
    v.venue->on_order_state(7);
    driver.set_enabled(true);
    v.venue->on_order_state(10);
    const uint64_t rounds = driver.round();
    for (int t = 0; t < 4; ++t) {
      ASSERT_TRUE(settle(before + std::min<std::size_t>(c.deletes, 3 + t)));
      v.venue->recon_tick(monotonic_ns());
    }
    ASSERT_TRUE(settle(before + c.deletes));
    const auto sent = requests_of(server, "DELETE", "/api/v3/openOrders");
    EXPECT_EQ(server.request_count() - before - (driver.round() > rounds ? 1 : 0), c.deletes);
    EXPECT_EQ(v.venue->cancel_all_attempts(0), 1u);
    EXPECT_EQ(v.venue->cancel_all_attempts(1), c.eth_attempts);
    EXPECT_EQ(v.venue->cancel_all_attempts(2), 1u);
    const std::string log = test::log_lines();
    EXPECT_EQ(quovix::test::count_of(log, "bn: cancel-all for ETHUSDT failed: status=500 err=none"),
              c.failed_lines);
    EXPECT_EQ(quovix::test::count_of(log, "bn: cancel-all for ETHUSDT gave up after 3 attempts"),
              c.gave_up ? 1u : 0u);
    // Giving up asks for a reconcile round, to show what is still open.
    EXPECT_EQ(driver.round() > rounds, c.gave_up);
    driver.reset();
    driver.set_enabled(true);
    ASSERT_TRUE(settle(server.request_count()));
  }
}

// A cancel-all's own events come on the user stream: with it down, orders the venue still
// holds shadows of are settled by a round, and an empty table asks for none.
TEST_F(CancelAllTest, ACancelAllBesideADownUserStreamAsksARoundForTheOrdersHeld) {
  server.on("DELETE", "/api/v3/openOrders", {http(200, "[]")});
  ReconcileDriver& driver = v.venue->reconcile_driver();
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    if (held) {
      OrderShadow shadow;
      shadow.key = 77;
      shadow.instrument = 0;
      shadow.price = 100;
      shadow.qty = 1;
      ASSERT_TRUE(v.venue->upsert_shadow(shadow));
    }
    const std::size_t before = server.request_count();
    driver.set_enabled(false);
    v.venue->on_order_state(7);
    driver.set_enabled(true);
    const uint64_t rounds = driver.round();
    v.venue->on_order_state(10);
    ASSERT_TRUE(settle(before + 3));
    EXPECT_EQ(driver.round() > rounds, held);
    driver.reset();
    driver.set_enabled(true);
    ASSERT_TRUE(settle(server.request_count()));
  }
}

TEST_F(CancelAllTest, CanceledRepliesCountOnlyWhileConnected) {
  FakeReply hang;
  hang.hang = true;
  v.venue->reconcile_driver().set_enabled(false);
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    server.on("DELETE", "/api/v3/openOrders", hang);
    v.venue->set_connected_for_test(true);
    v.venue->on_order_state(7);
    v.venue->on_order_state(10);
    ASSERT_TRUE(pump([&] { return rest->queued() == 3; }));
    v.venue->set_connected_for_test(connected);
    // The channel goes: its requests end "canceled".
    v.venue->set_rest_channel_for_test(nullptr);
    rest.reset();
    const std::string log = test::log_lines();
    EXPECT_EQ(quovix::test::count_of(log, "failed: status=0 err=canceled"), connected ? 3u : 0u);
    RestChannel::Options o;
    o.base_url = server.url();
    o.max_queue = 16;
    rest = std::make_unique<RestChannel>(reactor, std::move(o));
    v.venue->set_rest_channel_for_test(rest.get());
  }
}

}  // namespace
}  // namespace quovix::venues::binance
