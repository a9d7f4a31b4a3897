// The private connection over a reactor against a loopback WebSocket peer: auth on the
// upgrade, the topic subscription only after the venue accepted the auth, and Live only
// after it acknowledged the subscription.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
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
using test::link_states;
using test::log_lines;

class BybitPrivateThread : public ::testing::Test, protected AttachRig {
 protected:
  BybitPrivateThread() : reactor(net::ReactorBackend::epoll) {
    FakeReply time;
    time.body =
        R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":"1700000000","timeNano":"1700000000000000000"},"time":1700000000000})";
    rest.on("GET", "/v5/market/time", time);
    add("BTCUSDT");
  }
  ~BybitPrivateThread() override {
    if (venue) venue->disconnect();
    venue.reset();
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
    if (priv.connections() <= conn) return out;
    for (const auto& f : priv.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }

  FakeHttpServer rest;
  WsPeer md;
  WsPeer priv;
  WsPeer trade;
  net::Reactor reactor;
  std::unique_ptr<BybitVenue> venue;
};

TEST_F(BybitPrivateThread, SubscribesAfterTheAuthAndGoesLiveOnTheAck) {
  BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
  c.dry_run = false;
  c.api_key = "bybit-test-key";
  c.api_secret = "bybit-test-secret";
  c.dead_mans_switch_s = 10;
  c.ws_url = md.url("/v5/public/linear");
  c.ws_private_url = priv.url("/v5/private");
  c.ws_api_url = trade.url("/v5/trade");
  c.rest_url = rest.url();
  venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(c));
  attach(*venue);
  const uint32_t id = 0;
  venue->subscribe(&id, 1);
  venue->connect(reactor);

  ASSERT_TRUE(pump([&] { return !texts(0).empty(); })) << priv.error();
  EXPECT_EQ(priv.target(0), "/v5/private");
  EXPECT_EQ(texts(0)[0].rfind(R"({"op":"auth","args":["bybit-test-key",)", 0), 0u) << texts(0)[0];
  // Nothing more before the venue accepted the auth.
  for (int i = 0; i < 20; ++i) reactor.poll(1);
  EXPECT_EQ(texts(0).size(), 1u);
  EXPECT_EQ(venue->private_link(), kLinkConnecting);

  priv.send(0,
            quovix::test::ws_text(R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c1"})"));
  ASSERT_TRUE(pump([&] { return texts(0).size() >= 2; }));
  EXPECT_EQ(
      texts(0)[1],
      R"({"req_id":"private","op":"subscribe","args":["order","execution","position","wallet","dcp.future"]})");
  for (int i = 0; i < 20; ++i) reactor.poll(1);
  EXPECT_EQ(venue->private_link(), kLinkConnecting);
  EXPECT_FALSE(venue->private_once_live());

  priv.send(
      0,
      quovix::test::ws_text(
          R"({"success":true,"ret_msg":"","conn_id":"c1","req_id":"private","op":"subscribe"})"));
  ASSERT_TRUE(pump([&] { return venue->private_link() == kLinkLive; }));
  EXPECT_TRUE(venue->private_once_live());
  bool live_event = false;
  for (const test::RingEvent& e : drain(*ev_ring)) {
    if (e.type() == 14 && e.bytes[64] == 2) live_event = true;
  }
  EXPECT_TRUE(live_event);
  const std::string log = log_lines();
  EXPECT_NE(log.find("private stream authenticated"), std::string::npos);
  EXPECT_NE(log.find("private channel -> Live"), std::string::npos);
}

}  // namespace
}  // namespace quovix::venues::bybit
