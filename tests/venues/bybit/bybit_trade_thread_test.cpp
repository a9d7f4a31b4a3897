// The trade connection over a reactor against loopback peers: auth on the upgrade, Live
// only once the auth reply succeeds, an order frame out and its reply in as an event, and
// the loss of the connection with its cancel-all over REST.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/order_command.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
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

}  // namespace
}  // namespace quovix::venues::bybit
