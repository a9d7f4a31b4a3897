// The private connection against a loopback WebSocket peer: the login goes first, the
// subscription follows the venue's answer, and the channel is Live only once the "orders"
// subscription is confirmed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx {
namespace {

using test::RigOrderEvent;

constexpr std::string_view kPrvLoopSubscribeAll =
    R"({"id":"private","op":"subscribe","args":[{"channel":"orders","instType":"ANY"},)"
    R"({"channel":"account","extraParams":"{\"updateInterval\":\"0\"}"},)"
    R"({"channel":"positions","instType":"SWAP","extraParams":"{\"updateInterval\":\"0\"}"},)"
    R"({"channel":"balance_and_position"}]})";

class OkxPrivateLoopback : public test::OkxOrderRig {
 protected:
  OkxPrivateLoopback() : reactor(net::ReactorBackend::epoll) {}
  bool round_asked() {
    return venue->reconcile_driver().in_flight() || venue->reconcile_driver().replaying();
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)log();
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
  std::vector<std::string> texts(std::size_t conn = 0) {
    std::vector<std::string> out;
    if (peer.connections() <= conn) return out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  void settle() {
    for (int i = 0; i < 20; ++i) reactor.poll(1);
  }

  quovix::test::WsPeer peer;
  net::Reactor reactor;
};

TEST_F(OkxPrivateLoopback, LogsInFirstSubscribesOnTheLoginAndIsLiveOnlyOnTheOrdersChannel) {
  OkxVenueConfig config = test::rig_order_config();
  config.ws_private_url = peer.url("/ws/v5/private");
  config.ws_orders = false;
  make(config);
  venue->connect(reactor);

  ASSERT_TRUE(pump([&] { return !texts().empty(); })) << peer.error();
  EXPECT_EQ(peer.target(0), "/ws/v5/private");
  // Venue clock 1,699,999,998.5 s; sign: python3 hmac/hashlib/base64 of
  // HMAC-SHA256("s", "1699999998GET/users/self/verify").
  EXPECT_EQ(texts()[0],
            R"({"op":"login","args":[{"apiKey":"k","passphrase":"p","timestamp":"1699999998",)"
            R"("sign":"UidpFMh7HLYTGU6tYTUTv+GAbkM5jfzYV6SmVHcm754="}]})");
  settle();
  EXPECT_EQ(texts().size(), 1u);  // nothing before the venue accepted the login
  EXPECT_EQ(venue->private_link(), kLinkConnecting);

  peer.send(0, quovix::test::ws_text(R"({"event":"login","code":"0","msg":"","connId":"c1"})"));
  ASSERT_TRUE(pump([&] { return texts().size() >= 2; }));
  EXPECT_EQ(texts()[1], kPrvLoopSubscribeAll);

  // Confirmations of the other channels do not make the channel Live.
  peer.send(
      0,
      quovix::test::ws_text(
          R"({"event":"subscribe","arg":{"channel":"account","extraParams":"x"},"connId":"c1"})"));
  peer.send(
      0,
      quovix::test::ws_text(
          R"({"event":"subscribe","arg":{"channel":"positions","instType":"SWAP"},"connId":"c1"})"));
  settle();
  EXPECT_EQ(venue->private_link(), kLinkConnecting);
  EXPECT_FALSE(round_asked());

  peer.send(
      0, quovix::test::ws_text(
             R"({"event":"subscribe","arg":{"channel":"orders","instType":"ANY"},"connId":"c1"})"));
  ASSERT_TRUE(pump([&] { return venue->private_link() == kLinkLive; }));
  EXPECT_EQ(private_links(events()), (std::vector<int>{2}));
  EXPECT_TRUE(round_asked());
  const std::string text = log();
  EXPECT_EQ(::quovix::test::count_of(text, "okx1: private stream logged in"), 1u);
  EXPECT_EQ(::quovix::test::count_of(text, "okx1: private channel -> Live"), 1u);
  EXPECT_EQ(::quovix::test::count_of(text, "could not"), 0u);
}

// The notice 64008 ("The connection will soon be closed for a service upgrade. Please
// reconnect.") starts a make-before-break rotation: a second connection logs in and
// subscribes while the first still carries the channel, takes over once its "orders"
// subscription is confirmed, and the channel never leaves Live.
TEST_F(OkxPrivateLoopback, AnUpgradeNoticeRotatesTheConnectionWithoutLeavingLive) {
  OkxVenueConfig config = test::rig_order_config();
  config.ws_private_url = peer.url("/ws/v5/private");
  config.ws_orders = false;
  make(config);
  venue->connect(reactor);
  const auto confirm = [&](std::size_t conn) {
    peer.send(conn,
              quovix::test::ws_text(R"({"event":"login","code":"0","msg":"","connId":"c1"})"));
    ASSERT_TRUE(pump([&] { return texts(conn).size() >= 2; }));
    EXPECT_EQ(texts(conn)[1], kPrvLoopSubscribeAll);
    peer.send(conn, quovix::test::ws_text(
                        R"({"event":"subscribe","arg":{"channel":"orders","instType":"ANY"},)"
                        R"("connId":"c1"})"));
  };
  ASSERT_TRUE(pump([&] { return !texts().empty(); })) << peer.error();
  confirm(0);
  ASSERT_TRUE(pump([&] { return venue->private_link() == kLinkLive; }));
  (void)events();
  (void)log();

  peer.send(0, quovix::test::ws_text(
                   R"({"event":"notice","code":"64008","msg":"The connection will soon be )"
                   R"(closed for a service upgrade. Please reconnect.","connId":"a4d3ae55"})"));
  ASSERT_TRUE(pump([&] { return !texts(1).empty(); })) << "the new connection logs in";
  EXPECT_EQ(texts(1)[0].rfind(R"({"op":"login","args":[{"apiKey":"k",)", 0), 0u) << texts(1)[0];
  EXPECT_FALSE(peer.client_closed(0)) << "the old one carries the channel meanwhile";
  confirm(1);
  ASSERT_TRUE(pump([&] { return peer.client_closed(0); }));
  EXPECT_EQ(venue->private_link(), kLinkLive);
  EXPECT_TRUE(private_links(events()).empty()) << "the channel stays Live";
  const std::string text = log();
  EXPECT_EQ(::quovix::test::count_of(text, "okx1: private notice 64008 The connection will soon"),
            1u);
  EXPECT_EQ(::quovix::test::count_of(text, "okx1: private connection rotating"), 1u);
  EXPECT_EQ(::quovix::test::count_of(text, "okx1: private channel lost"), 0u);
}

}  // namespace
}  // namespace quovix::venues::okx
