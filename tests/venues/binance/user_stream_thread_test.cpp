// The user data stream and the WebSocket API logons end to end: a connected venue against
// a loopback WebSocket peer (its user and order sessions) and a loopback HTTP server (the
// listen-key requests), the venue's reactor polled until the awaited fact shows.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/ws_peer.hpp"
#include "venues/binance/venue_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::FakeRequest;
using quovix::test::WsPeer;

FakeReply reply(int status, std::string body, int delay_ms = 0) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "X";
  r.body = std::move(body);
  r.delay_ms = delay_ms;
  return r;
}

class ConnectedVenue : public ::testing::Test {
 protected:
  ConnectedVenue() : reactor(net::ReactorBackend::epoll) {
    ring = make_msg_ring(1 << 18);
    md_ring = make_msg_ring(1 << 18);
    writer.ring = ring.get();
    md_writer.ring = md_ring.get();
    inst.add(4, "BTCUSDT", "BTC", "USDT");
  }
  ~ConnectedVenue() override {
    if (venue) venue->disconnect();
    for (int i = 0; i < 20; ++i) reactor.poll(0);
    venue.reset();
  }

  void start(ConfigTextMap extra) {
    VenueConfig t = test::venue_table(std::move(extra));
    t.ws_url = peer.url("/ws");
    t.ws_api_url = peer.url("/ws-api/v3");
    t.rest_url = server.url();
    std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{4}, t, VenueFactoryContext{});
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    venue->attach(inst.index.get(), inst.table.get(), &md_writer, &writer, nullptr);
    const uint32_t ids[1] = {0};
    venue->subscribe(ids, 1);
    (void)test::log_lines();
    venue->connect(reactor);
  }

  template <class F>
  bool until(F done, int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      reactor.poll(5);
    }
    return true;
  }

  std::vector<FakeRequest> requests(const std::string& method) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : server.requests()) {
      if (r.method == method && r.target.rfind("/api/v3/userDataStream", 0) == 0) out.push_back(r);
    }
    return out;
  }

  // Logon requests of the user session on peer connection conn.
  std::size_t logons(int conn) const {
    std::size_t n = 0;
    for (const auto& f : peer.frames(static_cast<std::size_t>(conn))) {
      if (f.opcode == 1 && f.payload.find(R"("id":"logon-u")") != std::string::npos) ++n;
    }
    return n;
  }

  // The peer connection whose client sent a text frame holding needle, or -1.
  int conn_with(const std::string& needle) const {
    for (std::size_t c = 0; c < peer.connections(); ++c) {
      for (const auto& f : peer.frames(c)) {
        if (f.opcode == 1 && f.payload.find(needle) != std::string::npos) return static_cast<int>(c);
      }
    }
    return -1;
  }

  FakeHttpServer server;
  WsPeer peer;
  net::Reactor reactor;
  venues::test::Instruments inst;
  std::unique_ptr<MsgRing> ring;
  std::unique_ptr<MsgRing> md_ring;
  RingWriter writer;
  RingWriter md_writer;
  std::unique_ptr<BinanceVenue> venue;
};

TEST_F(ConnectedVenue, ListenKeyIsKeptAliveAndReplacedWhenItFails) {
  server.on("POST", "/api/v3/userDataStream",
            {reply(200, R"({"listenKey":"k1"})"), reply(200, R"({"listenKey":"k2"})")});
  server.on("PUT", "/api/v3/userDataStream",
            {reply(200, "{}"), reply(400, R"({"code":-1125,"msg":"This listenKey does not exist."})")});
  start({{"user_stream", "listen_key"}});
  ASSERT_TRUE(until([&] { return venue->listen_key() == "k1"; }));
  const std::vector<FakeRequest> posts = requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
  EXPECT_EQ(venue->connection_url(kRoleUser), peer.url("/ws/k1"));
  ASSERT_TRUE(until([&] {
    for (std::size_t c = 0; c < peer.connections(); ++c) {
      if (peer.request(c).rfind("GET /ws/k1 ", 0) == 0 && peer.upgraded(c)) return true;
    }
    return false;
  }));

  // Not yet 30 minutes old: nothing.
  const int64_t t0 = venue->listen_key_time();
  venue->user_stream_tick(t0 + 1'799'999'999'999);
  for (int i = 0; i < 10; ++i) reactor.poll(1);
  EXPECT_TRUE(requests("PUT").empty());
  venue->user_stream_tick(t0 + 1'800'000'000'000);
  ASSERT_TRUE(until([&] { return venue->listen_key_time() > t0; }));
  ASSERT_EQ(requests("PUT").size(), 1u);
  EXPECT_EQ(requests("PUT")[0].target, "/api/v3/userDataStream?listenKey=k1");
  EXPECT_NE(requests("PUT")[0].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);

  // A failed keep-alive drops the key, stops the stream and asks for a new key.
  venue->user_stream_tick(venue->listen_key_time() + 1'800'000'000'000);
  ASSERT_TRUE(until([&] { return venue->listen_key() == "k2"; }));
  EXPECT_EQ(requests("POST").size(), 2u);
  EXPECT_EQ(venue->connection_url(kRoleUser), peer.url("/ws/k2"));
  EXPECT_NE(test::log_lines().find("bn: listenKey keepalive failed (status 400); requesting a new key"),
            std::string::npos);
}

TEST_F(ConnectedVenue, ListenKeyGoneSwitchesToTheWebSocketApi) {
  server.on("POST", "/api/v3/userDataStream", reply(410, R"({"code":-1,"msg":"gone"})"));
  start({{"user_stream", "listen_key"}});
  ASSERT_TRUE(until([&] { return venue->config().user_stream == kUserStreamWsApi; }));
  EXPECT_EQ(venue->connection_url(kRoleUser), peer.url("/ws-api/v3"));
  EXPECT_TRUE(venue->listen_key().empty());
  EXPECT_NE(test::log_lines().find("bn: listenKey user streams are gone (HTTP 410); switching to the "
                                   "WebSocket API user stream"),
            std::string::npos);
  // The new user connection subscribes (HMAC: signed, no logon).
  ASSERT_TRUE(until([&] { return conn_with("userDataStream.subscribe.signature") >= 0; }));
  // The tick asks for no key any more.
  venue->user_stream_tick(venue->listen_key_time() + 1);
  for (int i = 0; i < 10; ++i) reactor.poll(1);
  EXPECT_EQ(requests("POST").size(), 1u);
}

TEST_F(ConnectedVenue, FailedListenKeyRequestIsAskedAgainByTheTick) {
  server.on("POST", "/api/v3/userDataStream",
            {reply(500, "oops"), reply(200, R"({"listenKey":"k9"})", 200)});
  start({{"user_stream", "listen_key"}});
  std::string log;
  ASSERT_TRUE(until([&] {
    log += test::log_lines();
    return log.find("bn: listenKey request failed (status 500); retrying on the next timer") !=
           std::string::npos;
  }));
  EXPECT_TRUE(venue->listen_key().empty());
  EXPECT_FALSE(venue->has_connection(kRoleUser));
  // The next tick asks again (the venue's own once-a-second tick may be first); while
  // that request is out, nothing asks a third time.
  venue->user_stream_tick(net::Reactor::monotonic_ns());
  EXPECT_TRUE(venue->listen_key_in_flight());
  venue->user_stream_tick(net::Reactor::monotonic_ns());
  venue->request_listen_key();
  ASSERT_TRUE(until([&] { return venue->listen_key() == "k9"; }));
  EXPECT_EQ(requests("POST").size(), 2u);
  EXPECT_FALSE(venue->listen_key_in_flight());
}

class LogonFlow : public ConnectedVenue {
 protected:
  static void SetUpTestSuite() { keys = new test::KeyDir; }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  static test::KeyDir* keys;
};
test::KeyDir* LogonFlow::keys = nullptr;

TEST_F(LogonFlow, Ed25519LogsBothSessionsOnAndSubscribes) {
  start({{"key_type", "ed25519"}, {"private_key_file", keys->path("ed25519.pem")}});
  int user = -1, order = -1;
  ASSERT_TRUE(until([&] {
    user = conn_with(R"("id":"logon-u")");
    order = conn_with(R"("id":"logon-o")");
    return user >= 0 && order >= 0;
  }));
  EXPECT_NE(user, order);
  // Not live before the venue confirms the logons.
  EXPECT_NE(venue->link_bytes(kRoleOrder).link, 2);
  EXPECT_NE(venue->link_bytes(kRoleUser).link, 2);

  peer.send(order, quovix::test::ws_text(R"({"id":"logon-o","status":200,"result":{"apiKey":"key"}})"));
  ASSERT_TRUE(until([&] { return venue->order_logged_on() && venue->link_bytes(kRoleOrder).link == 2; }));

  peer.send(user, quovix::test::ws_text(R"({"id":"logon-u","status":200,"result":{"apiKey":"key"}})"));
  ASSERT_TRUE(until([&] { return conn_with(R"({"id":"uds","method":"userDataStream.subscribe"})") == user; }));
  EXPECT_NE(venue->link_bytes(kRoleUser).link, 2);
  peer.send(user, quovix::test::ws_text(R"({"id":"uds","status":200,"result":{"subscriptionId":11}})"));
  ASSERT_TRUE(until([&] { return venue->user_subscribed() && venue->link_bytes(kRoleUser).link == 2; }));
  EXPECT_NE(test::log_lines().find("bn: user data stream subscribed (subscriptionId=11)"), std::string::npos);
}

// A timestamp error is worth a retry 2 s later (the one test here that waits for a timer);
// an invalid key is not.
TEST_F(LogonFlow, RetryableLogonFailuresArmARetry) {
  start({{"key_type", "ed25519"}, {"private_key_file", keys->path("ed25519.pem")}});
  int user = -1;
  ASSERT_TRUE(until([&] { return (user = conn_with(R"("id":"logon-u")")) >= 0; }));
  peer.send(user, quovix::test::ws_text(
                      R"({"id":"logon-u","status":400,"error":{"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."}})"));
  ASSERT_TRUE(until([&] { return venue->logon_retries_armed() == 1; }));
  EXPECT_FALSE(venue->venue_halted());
  // The retry goes out on the same session once its timer has run.
  ASSERT_TRUE(until([&] { return logons(user) == 2; }));
  peer.send(user, quovix::test::ws_text(
                      R"({"id":"logon-u","status":401,"error":{"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."}})"));
  ASSERT_TRUE(until([&] { return venue->venue_halted(); }));
  EXPECT_EQ(venue->logon_retries_armed(), 1u);
  EXPECT_EQ(quovix::test::count_of(test::log_lines(), "bn: session.logon failed: "), 2u);
}

}  // namespace
}  // namespace quovix::venues::binance
