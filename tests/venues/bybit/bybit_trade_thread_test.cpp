// The trade connection over a reactor against loopback peers: auth on the upgrade, Live
// only once the auth reply succeeds, an order frame out and its reply in as an event, and
// the loss of the connection with its cancel-all over REST; against the loopback Bybit
// exchange, cancels that are refused once and then go through.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/core/fill_event.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/keys/key_floor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/bybit_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/tls_test_util.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/bybit/bybit_links_rig.hpp"

namespace quovix::venues::bybit {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::WsPeer;
using test::AttachRig;
using test::drain;
using test::log_lines;

class BybitTradeLink : public ::testing::Test, protected AttachRig {
 protected:
  BybitTradeLink() : reactor(net::ReactorBackend::epoll) {
    FakeReply time;
    time.body = R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":"1700000000",)"
                R"("timeNano":"1700000000000000000"},"time":1700000000000})";
    rest.on("GET", "/v5/market/time", time);
    FakeReply cancelled;
    cancelled.body = R"({"retCode":0,"retMsg":"OK","result":{"list":[]},"time":1})";
    rest.on("POST", "/v5/order/cancel-all", cancelled);
    FakeReply created;
    created.headers = {{"X-Bapi-Limit", "10"}, {"X-Bapi-Limit-Status", "9"}};
    created.body = R"({"retCode":0,"retMsg":"OK","result":{"orderId":"rest-1",)"
                   R"("orderLinkId":"qv000000000007"},"time":1700000000000})";
    rest.on("POST", "/v5/order/create", created);
    add("BTCUSDT");
  }
  ~BybitTradeLink() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)log_lines();
  }

  void make() {
    BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
    c.dry_run = false;
    c.api_key = "bybit-test-key";
    c.api_secret = "bybit-test-secret";
    c.ws_url = md.url("/v5/public/linear");
    c.ws_private_url = priv.url("/v5/private");
    c.ws_api_url = trade.url("/v5/trade");
    c.rest_url = rest.url();
    c.orders_per_second = 0;
    venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(c));
    attach(*venue);
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    (void)log_lines();
  }

  template <class F>
  bool pump(F done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(10));
  }

  std::vector<std::string> texts(std::size_t conn) {
    std::vector<std::string> out;
    for (const auto& f : trade.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }

  WsPeer md;
  WsPeer priv;
  WsPeer trade;
  FakeHttpServer rest;
  net::Reactor reactor;
  std::unique_ptr<BybitVenue> venue;
};

TEST_F(BybitTradeLink, LiveOnlyAfterTheAuthReplyThenOrdersFlowAndTheLossCancels) {
  make();
  venue->connect(reactor);
  // The upgrade sends the auth request; without its reply the channel stays connecting.
  ASSERT_TRUE(pump([&] { return trade.connections() > 0 && !texts(0).empty(); }));
  EXPECT_EQ(texts(0)[0].rfind(R"({"op":"auth","args":["bybit-test-key",)", 0), 0u);
  for (int i = 0; i < 50; ++i) reactor.poll(1);
  EXPECT_EQ(venue->trade_link(), kLinkConnecting);

  // Not live yet: an order takes the signed REST road and its reply becomes the ack.
  NewOrderCommand early{};
  early.head.length = kNewOrderBytes;
  early.head.type = kTypeNewOrder;
  early.head.version = 1;
  early.client_id = 7;
  early.price = 60000 * 100'000'000LL;
  early.qty = 100'000;
  const auto* e = reinterpret_cast<const OrderCommand*>(&early);
  (void)drain(*ev_ring);
  venue->send_commands(&e, 1);
  std::vector<test::RingEvent> rest_acks;
  ASSERT_TRUE(pump([&] {
    for (test::RingEvent& ev : drain(*ev_ring)) {
      if (ev.type() == 5) rest_acks.push_back(std::move(ev));
    }
    return !rest_acks.empty();
  }));
  EXPECT_EQ(rest_acks[0].at<uint64_t>(64), 7u);
  bool signed_create = false;
  for (const auto& r : rest.requests()) {
    if (r.target != "/v5/order/create") continue;
    signed_create = r.head.find("X-BAPI-SIGN: ") != std::string::npos &&
                    r.head.find("X-BAPI-API-KEY: bybit-test-key") != std::string::npos;
    EXPECT_EQ(r.body.rfind(R"({"category":"linear","symbol":"BTCUSDT","side":"Buy",)", 0), 0u);
  }
  EXPECT_TRUE(signed_create);

  trade.send(0, quovix::test::ws_text(R"({"retCode":0,"retMsg":"OK","op":"auth","connId":"t"})"));
  ASSERT_TRUE(pump([&] { return venue->trade_link() == kLinkLive; }));
  EXPECT_GE(test::count_of(log_lines(), "by: trade channel -> Live"), 1u);

  NewOrderCommand c{};
  c.head.length = kNewOrderBytes;
  c.head.type = kTypeNewOrder;
  c.head.version = 1;
  c.client_id = 1;
  c.price = 60000 * 100'000'000LL;
  c.qty = 100'000;
  const auto* p = reinterpret_cast<const OrderCommand*>(&c);
  venue->send_commands(&p, 1);
  ASSERT_TRUE(pump([&] { return texts(0).size() >= 2; }));
  EXPECT_EQ(texts(0)[1].rfind(R"({"reqId":"nqv000000000001-1","header":{"X-BAPI-TIMESTAMP":")", 0),
            0u);
  EXPECT_NE(texts(0)[1].find(R"("op":"order.create","args":[{"category":"linear")"),
            std::string::npos);

  (void)drain(*ev_ring);
  trade.send(0,
             quovix::test::ws_text(R"({"reqId":"nqv000000000001-1","retCode":0,"retMsg":"OK",)"
                                   R"("op":"order.create","data":{"orderId":"abc"},"header":{}})"));
  std::vector<test::RingEvent> acks;
  ASSERT_TRUE(pump([&] {
    for (test::RingEvent& e : drain(*ev_ring)) {
      if (e.type() == 5) acks.push_back(std::move(e));
    }
    return !acks.empty();
  }));
  EXPECT_EQ(acks[0].at<uint64_t>(64), 1u);

  // The peer drops the connection: one cancel-all for the symbol goes over REST.
  trade.reset(0);
  ASSERT_TRUE(pump([&] { return venue->trade_link() != kLinkLive; }));
  std::vector<quovix::test::FakeRequest> cancels;
  ASSERT_TRUE(pump([&] {
    cancels.clear();
    for (const auto& r : rest.requests()) {
      if (r.method == "POST" && r.target == "/v5/order/cancel-all") cancels.push_back(r);
    }
    return !cancels.empty();
  }));
  EXPECT_EQ(cancels[0].body, R"({"category":"linear","symbol":"BTCUSDT"})");
}

// The venue against the loopback exchange, which refuses a repeated reqId as Bybit does.
class BybitTradeOnTheFake : public ::testing::Test, protected AttachRig {
 protected:
  BybitTradeOnTheFake() : reactor(net::ReactorBackend::epoll) { add("BTCUSDT"); }
  ~BybitTradeOnTheFake() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)log_lines();
  }

  // Connected, the trade link Live and order 1 (a buy of 0.001 at 40,000) resting; with
  // place false, only connected and Live.
  void start(bool place = true) {
    BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
    c.dry_run = false;
    c.api_key = "bybit-test-key";
    c.api_secret = "bybit-test-secret";
    c.ws_url = fake.ws_url() + "/v5/public/linear";
    c.ws_private_url = fake.ws_url() + "/v5/private";
    c.ws_api_url = fake.ws_url() + "/v5/trade";
    c.rest_url = fake.rest_url();
    c.orders_per_second = 0;
    c.state_dir = state_dir.path().string();
    venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(c));
    attach(*venue);
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] { return venue->trade_link() == kLinkLive; }));
    if (!place) return;
    place_order(1);
    ASSERT_TRUE(pump([&] { return fake.open_orders().size() == 1; }));
  }
  // A buy of 0.001 at 40,000 as client id.
  void place_order(uint64_t client) {
    NewOrderCommand n{};
    n.head.length = kNewOrderBytes;
    n.head.type = kTypeNewOrder;
    n.head.version = 1;
    n.client_id = client;
    n.price = 40000 * 100'000'000LL;
    n.qty = 100'000;
    send(&n);
  }
  // The session's stop: the venue disconnected and gone.
  void stop() {
    venue->disconnect();
    venue.reset();
    reactor.poll(0);
  }
  // The trade requests the exchange refused under code.
  std::size_t trade_refusals(int code) {
    std::size_t n = 0;
    for (const quovix::test::FakeCall& call : fake.calls()) {
      n += call.method == "TRADE" && call.status == code ? 1 : 0;
    }
    return n;
  }

  void send(const void* command) {
    const auto* p = reinterpret_cast<const OrderCommand*>(command);
    venue->send_commands(&p, 1);
  }
  void cancel_order_1() {
    CancelCommand c{};
    c.head.length = kCancelBytes;
    c.head.type = kTypeCancelOrder;
    c.head.version = 1;
    c.client_id = 1;
    send(&c);
  }
  static std::string exec_of(const test::RingEvent& e) {
    return std::string(reinterpret_cast<const char*>(e.bytes.data() + 113), e.bytes[153]);
  }
  // The fill events of an execution id on the ring so far; live_only leaves out the copies
  // a replay of the account's executions reads back (the engine books an id once).
  std::size_t fills_of(const std::string& exec_id, bool live_only = false) {
    (void)seen(9);
    std::size_t n = 0;
    for (const test::RingEvent& e : events) {
      if (e.type() != 9 || exec_of(e) != exec_id) continue;
      if (live_only && (e.bytes[offsetof(FillEvent, fill_flags)] & kFillReplayed) != 0) continue;
      ++n;
    }
    return n;
  }
  // The events of type on the ring, kept across calls.
  std::size_t seen(uint8_t type) {
    for (test::RingEvent& e : drain(*ev_ring)) events.push_back(std::move(e));
    std::size_t n = 0;
    for (const test::RingEvent& e : events) n += e.type() == type ? 1 : 0;
    return n;
  }

  template <class F>
  bool pump(F done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(10));
  }

  quovix::test::BybitFake fake;
  quovix::test::TempDir state_dir;  // the session epoch's directory: the key's floor
  net::Reactor reactor;
  std::unique_ptr<BybitVenue> venue;
  std::vector<test::RingEvent> events;
};

// The first cancel is refused; the second, under its own reqId, cancels the order (one
// reqId per order would be refused as repeated and leave it working).
TEST_F(BybitTradeOnTheFake, AnOrderCancelledTwiceAfterARefusalIsCancelled) {
  start();
  // A refusal of the venue's list (10016, a server error, would leave the cancel's outcome
  // open instead).
  fake.fail_next_trade("order.cancel", 1, 10001, "Request parameter error", false);
  cancel_order_1();
  ASSERT_TRUE(pump([&] { return seen(8) == 1; }));  // the cancel reject
  EXPECT_EQ(fake.open_orders().size(), 1u);
  cancel_order_1();
  ASSERT_TRUE(pump([&] { return seen(7) == 1; }));
  EXPECT_TRUE(fake.open_orders().empty());
  EXPECT_EQ(seen(8), 1u);
  EXPECT_EQ(fake.count_calls("TRADE", "order.cancel"), 2u);
}

// A cancel the trade API refuses as a repeated reqId goes again over REST and cancels.
TEST_F(BybitTradeOnTheFake, ACancelRefusedAsARepeatedReqIdIsCancelledOverRest) {
  start();
  fake.fail_next_trade("order.cancel", 1, 20006, "reqId is duplicated", false);
  cancel_order_1();
  ASSERT_TRUE(pump([&] { return seen(7) == 1; }));
  EXPECT_TRUE(fake.open_orders().empty());
  EXPECT_EQ(seen(8), 0u);
  EXPECT_EQ(fake.count_calls("POST", "/v5/order/cancel", {"orderLinkId=qv000000000001"}), 1u);
}

// A session leaves order 1 working after its cancel was refused; the next session starts
// at once with the same key against the same exchange, which remembers every reqId it was
// sent, places an order of its own and cancels order 1 over the trade API: no reqId of the
// earlier session comes again, so nothing is refused as repeated and the cancel needs no
// REST.
TEST_F(BybitTradeOnTheFake, ASessionCancellingAnEarlierSessionsOrderRepeatsNoReqId) {
  start();
  fake.fail_next_trade("order.cancel", 1, 10001, "Request parameter error", false);
  cancel_order_1();
  ASSERT_TRUE(pump([&] { return seen(8) == 1; }));  // the cancel reject
  ASSERT_EQ(fake.open_orders().size(), 1u);
  stop();

  start(false);
  place_order(2);
  ASSERT_TRUE(pump([&] { return fake.open_orders().size() == 2; }));
  cancel_order_1();
  ASSERT_TRUE(pump([&] { return fake.open_orders().size() == 1; })) << log_lines();
  EXPECT_EQ(trade_refusals(20006), 0u);
  EXPECT_EQ(fake.count_calls("POST", "/v5/order/cancel"), 0u);
  EXPECT_EQ(fake.count_calls("TRADE", "order.cancel"), 2u);
}

// The key's floor file is cut under a running session: a cancel does not kill the process
// but goes over REST, which takes no reqId (none from a cut page could be sure not to
// repeat), and the tick's look stops the venue through its kill road.
TEST_F(BybitTradeOnTheFake, AFloorFileCutUnderTheSessionCancelsOverRestAndStopsTheVenue) {
  start();
  const std::string path = key_floor_path(state_dir.path().string(), "bybit", "bybit-test-key");
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  cancel_order_1();  // SIGBUS here before
  ASSERT_TRUE(pump([&] { return seen(7) == 1; })) << log_lines();
  EXPECT_TRUE(fake.open_orders().empty());
  EXPECT_EQ(fake.count_calls("POST", "/v5/order/cancel", {"orderLinkId=qv000000000001"}), 1u);
  EXPECT_EQ(fake.count_calls("TRADE", "order.cancel"), 0u);
  ASSERT_TRUE(pump([&] { return venue->venue_fatal(); })) << log_lines();
  const std::string log = log_lines();
  EXPECT_NE(log.find("by: key floor file " + path + " was cut short under the session"),
            std::string::npos)
      << log;
}

// A floor no run of sessions can have reached is refused when the venue is made, naming
// the file and what to do.
TEST_F(BybitTradeOnTheFake, AFloorAtTheCeilingIsRefusedWhenTheVenueIsMade) {
  const std::string path = key_floor_path(state_dir.path().string(), "bybit", "bybit-test-key");
  {
    KeyFloor floor(state_dir.path().string(), "bybit", "bybit-test-key");
    std::atomic_ref<int64_t>(*floor.word()).store(key_floor_layout::kCeiling - 5);
  }
  BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
  c.dry_run = false;
  c.api_key = "bybit-test-key";
  c.api_secret = "bybit-test-secret";
  c.rest_url = fake.rest_url();
  c.state_dir = state_dir.path().string();
  try {
    const BybitVenue v(VenueId{0}, std::move(c));
    ADD_FAILURE() << "made";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "venues.by.api_key: key floor file " + path +
                                         " holds 4611686018427387899, more trade requests than "
                                         "2^30 sessions send: remove the file once no process "
                                         "uses the key");
  }
}

// A create answered 10016 that the venue took: the order stays the engine's, nothing is
// rejected, and the reconcile round finds it working.
TEST_F(BybitTradeOnTheFake, ACreateAnsweredServerErrorKeepsTheOrderItMayHave) {
  start();
  fake.fail_next_trade("order.create", 1, 10016, "Server error.", true);
  NewOrderCommand n{};
  n.head.length = kNewOrderBytes;
  n.head.type = kTypeNewOrder;
  n.head.version = 1;
  n.client_id = 2;
  n.price = 39000 * 100'000'000LL;
  n.qty = 100'000;
  send(&n);
  ASSERT_TRUE(pump([&] { return venue->order_counters().unknown_outcomes == 1; }));
  EXPECT_EQ(fake.open_orders().size(), 2u);
  EXPECT_NE(venue->order_table().find(2), nullptr);
  EXPECT_EQ(seen(6), 0u);
}

// An auto-deleveraging of the position arrives as an execution of the venue's own order:
// one fill of no order of the engine's, with its fee.
TEST_F(BybitTradeOnTheFake, AnAdlExecutionIsOneFillWithItsFee) {
  start();
  ASSERT_TRUE(pump([&] { return venue->status_counts().user_state == kLinkLive; }));
  const quovix::test::BybitFakeExecution trade = fake.fill("BTCUSDT");
  ASSERT_NE(trade.seq, 0u);
  ASSERT_TRUE(pump([&] { return fills_of(trade.exec_id) >= 1; }));
  const quovix::test::BybitFakeExecution adl =
      fake.venue_execution("AdlTrade", "BTCUSDT", "Sell", "0.001", "50000");
  ASSERT_NE(adl.seq, 0u);
  ASSERT_TRUE(pump([&] { return fills_of(adl.exec_id) >= 1; }));
  for (int i = 0; i < 50; ++i) reactor.poll(1);
  // A replay run under a loaded machine may read the row back as well: that copy is flagged
  // replayed and the engine books the id once, so only the stream's copies count here.
  EXPECT_EQ(fills_of(adl.exec_id, true), 1u);
  for (const test::RingEvent& e : events) {
    if (e.type() != 9 || exec_of(e) != adl.exec_id) continue;
    EXPECT_EQ(e.at<uint64_t>(64), 0u);       // no order of the engine's
    EXPECT_EQ(e.at<int64_t>(168), 100'000);  // 0.001
    EXPECT_EQ(e.at<int64_t>(192), adl.fee);  // 50 USDT at the taker rate
    EXPECT_EQ(adl.fee, 2'750'000);
    EXPECT_EQ(e.bytes[200], 1);  // sell
  }
  // Read back from the account's executions, the same row comes flagged replayed.
  ASSERT_TRUE(venue->replay_fills(adl.time_ms - 1'000));
  ASSERT_TRUE(pump([&] { return fills_of(adl.exec_id) > fills_of(adl.exec_id, true); }));
  EXPECT_EQ(fills_of(adl.exec_id, true), 1u);
}

}  // namespace
}  // namespace quovix::venues::bybit
