// WebSocket sessions of the exchange body in process: the upgrade paths, classification
// and subscriptions at open, ids, the guarded and delayed sends, keep-alive and listenKey
// expiry and deletion, driven by the server's own reactor timers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/log/logger.hpp"
#include "sim/exchange_test_support.hpp"

namespace quovix::sim::server {
namespace {

using test::exchange_config;
using test::FakeSession;
using test::rest;

using test::poll_until;
using test::warn_lines_since;

TEST(WsSessions, UpgradePaths) {
  SimExchangeServer::Impl s(exchange_config());
  FakeSession user("/ws/");
  const std::string key = test::open_user_stream(s, user);
  struct Case {
    std::string path;
    bool served;
  };
  const Case cases[] = {
      {"/ws-api/v3", true},
      {"/stream", true},
      {"/ws", true},
      {"/ws/btcusdt@trade", true},
      {"/ws/BTCUSDT@depth@100ms/ethusdt@bookTicker", true},
      {"/ws/btcusdt@depth@1000ms", true},
      {"/ws/btcusdt@trade/", true},
      {"/ws/" + key, true},
      {"/ws/", false},
      {"/wss", false},
      {"/ws-api/v1", false},
      {"/ws/nosuchsym@trade", false},
      {"/ws/btcusdt@Trade", false},
      {"/ws/btcusdt@depth@500ms", false},
      {"/ws/@trade", false},
      {"/ws/btcusdt", false},
      {"/ws/btcusdt@trade//btcusdt@depth", false},
      {"/ws//btcusdt@trade", false},
      {"/ws/" + key + "x", false},
      {"/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(s.accepts(c.path), c.served) << c.path;
  // A deleted key no longer opens anything, and its stream was closed.
  ASSERT_EQ(rest(s, RestEndpoint::ListenKeyDelete, "listenKey=" + key, false).status, 200);
  EXPECT_FALSE(s.accepts("/ws/" + key));
  EXPECT_EQ(user.aborts, 1);
  EXPECT_TRUE(s.sessions.empty());
}

// The API speaks JSON text: a binary message is a malformed request and is answered so,
// while a market-data session ignores one.
TEST(WsSessions, BinaryMessagesOnTheApiGetTheMalformedRequestAnswer) {
  SimExchangeServer::Impl s(exchange_config());
  FakeSession api("/ws-api/v3");
  FakeSession md("/ws/btcusdt@trade");
  s.on_open(api);
  s.on_open(md);
  const char bytes[] = {'{', '"', 'i', 'd', '"', ':', '1', '}'};
  s.on_binary(api, bytes, sizeof bytes);
  s.on_binary(md, bytes, sizeof bytes);
  ASSERT_EQ(api.texts.size(), 1u);
  EXPECT_EQ(api.texts[0].rfind(R"({"id":null,"status":400,"error":{"code":-1100,"msg":"Malformed request: )"
                               R"(expected {\"id\",\"method\",\"params\"}."},"rateLimits":[)",
                               0),
            0u)
      << api.texts[0];
  EXPECT_TRUE(md.texts.empty());
}

// A session that refused a message (its send buffer was full, so its connection closes
// with 1008) is sent nothing after it: a client never sees a stream with a hole in it.
TEST(WsSessions, ASessionThatRefusedAMessageIsSentNothingMore) {
  SimExchangeServer::Impl s(exchange_config());
  FakeSession md("/ws/btcusdt@trade");
  FakeSession other("/ws/btcusdt@trade");
  s.on_open(md);
  s.on_open(other);
  const uint64_t id = s.sessions.at(&md).id;
  s.send_if_live(&md, id, "first");
  md.full = true;
  s.send_if_live(&md, id, "second");
  md.full = false;  // even if room came back, the stream already has its hole
  s.send_if_live(&md, id, "third");
  s.send_if_live(&other, s.sessions.at(&other).id, "other");
  EXPECT_EQ(md.texts, std::vector<std::string>{"first"});
  EXPECT_EQ(md.refused, 1);
  EXPECT_EQ(s.sessions.count(&md), 0u);
  EXPECT_EQ(other.texts, std::vector<std::string>{"other"});
}

TEST(WsSessions, OpenClassifiesAndSubscribes) {
  SimExchangeServer::Impl s(exchange_config());
  FakeSession combined("/stream?x=1&streams=btcusdt@depth/bogus/ETHUSDT@trade&streams=ethusdt@bookTicker");
  FakeSession bare("/stream");
  FakeSession raw("/ws/btcusdt@trade/btcusdt@trade/");
  FakeSession api("/ws-api/v3");
  FakeSession user("/ws/");
  s.on_open(combined);
  s.on_open(bare);
  s.on_open(raw);
  s.on_open(api);
  test::open_user_stream(s, user);

  const SessionRecord& c = s.sessions.at(&combined);
  EXPECT_EQ(c.id, 1u);
  EXPECT_EQ(c.kind, SessionKind::MarketData);
  EXPECT_TRUE(c.combined);
  ASSERT_EQ(c.streams.size(), 2u);
  EXPECT_EQ(c.streams[0].name, "btcusdt@depth");
  EXPECT_EQ(c.streams[0].kind, StreamKind::Depth);
  EXPECT_EQ(c.streams[1].name, "ETHUSDT@trade");
  EXPECT_EQ(c.streams[1].instrument, 1u);
  EXPECT_EQ(c.streams[1].kind, StreamKind::Trade);
  EXPECT_TRUE(s.sessions.at(&bare).combined);
  EXPECT_TRUE(s.sessions.at(&bare).streams.empty());
  const SessionRecord& r = s.sessions.at(&raw);
  EXPECT_FALSE(r.combined);
  EXPECT_EQ(r.streams.size(), 2u);  // a name repeated in the path is held twice
  EXPECT_EQ(s.sessions.at(&api).kind, SessionKind::Api);
  EXPECT_EQ(s.sessions.at(&api).id, 4u);
  const SessionRecord& u = s.sessions.at(&user);
  EXPECT_EQ(u.kind, SessionKind::UserStream);
  EXPECT_EQ(u.id, 5u);
  EXPECT_EQ(u.account, 1u);
  EXPECT_EQ(s.snapshot_stats().md_ws, 3u);
  EXPECT_EQ(s.snapshot_stats().api_ws, 1u);
  EXPECT_EQ(s.snapshot_stats().user_subs, 1u);
  EXPECT_EQ(s.live.md_sessions_opened, 3u);

  // Closing forgets; a later open at the same handle gets a fresh id.
  s.on_close(raw, 1000, "");
  EXPECT_EQ(s.sessions.count(&raw), 0u);
  raw.retarget("/ws");
  s.on_open(raw);
  EXPECT_EQ(s.sessions.at(&raw).id, 6u);
  s.on_disconnect(api, net::NetError::closed, "gone");
  EXPECT_EQ(s.sessions.count(&api), 0u);
  EXPECT_EQ(s.snapshot_stats().api_ws, 0u);  // registered sessions, not opened ones
  EXPECT_EQ(s.live.api_sessions_opened, 1u);
}

TEST(WsSessions, StaleAndDelayedSendsGoNowhere) {
  SimExchangeServer::Impl s(exchange_config());
  ASSERT_TRUE(s.listen());  // no listener; the timers run
  FakeSession a("/ws");
  s.on_open(a);
  const uint64_t first = s.sessions.at(&a).id;
  s.send_if_live(&a, first, "now");
  s.send_later(&a, first, "later", 60);
  s.send_later(&a, first, "kept", 0);
  ASSERT_EQ(a.texts, (std::vector<std::string>{"now", "kept"}));
  // The session ends and a new one opens at the same handle before the delay is over.
  EXPECT_TRUE(s.forget_session(a));
  EXPECT_FALSE(s.forget_session(a));
  s.on_open(a);
  const uint64_t second = s.sessions.at(&a).id;
  s.send_if_live(&a, first, "stale");
  s.send_later(&a, second, "for the new one", 60);
  ASSERT_TRUE(poll_until(s, [&] { return a.texts.size() == 3; }, 2'000));
  EXPECT_FALSE(poll_until(s, [&] { return a.texts.size() > 3; }, 150));
  EXPECT_EQ(a.texts.back(), "for the new one");
  // Dropping aborts once; a dropped session gets nothing more.
  s.drop_session(a);
  s.drop_session(a);
  EXPECT_EQ(a.aborts, 1);
  s.send_if_live(&a, second, "after");
  EXPECT_EQ(a.texts.size(), 3u);
}

TEST(WsSessions, DelayedUserEventsKeepTheirOrder) {
  SimExchangeServer::Impl s(exchange_config());
  ASSERT_TRUE(s.listen());
  FakeSession user("/ws/");
  test::open_user_stream(s, user);
  s.begin_user_batch(80);
  auto params = RequestParams{{"symbol", "BTCUSDT"}, {"side", "BUY"},        {"type", "LIMIT"},
                              {"timeInForce", "GTC"}, {"price", "100"},     {"quantity", "0.01"}};
  ASSERT_EQ(s.new_order(s.accounts[0], params, false).status, 200);
  s.flush_user_events();
  EXPECT_TRUE(user.texts.empty());
  ASSERT_TRUE(poll_until(s, [&] { return user.texts.size() == 2; }, 2'000));
  EXPECT_NE(user.texts[0].find("executionReport"), std::string::npos);
  EXPECT_NE(user.texts[1].find("outboundAccountPosition"), std::string::npos);
}

TEST(WsSessions, KeepAlivePingsAndDropsTheSilent) {
  SimConfig c = exchange_config();
  c.ping_interval_ms = 40;
  c.pong_timeout_ms = 150;
  SimExchangeServer::Impl s(c);
  FakeSession answering("/ws-api/v3");
  answering.pong_handler = &s;
  FakeSession silent("/stream");
  s.on_open(answering);
  s.on_open(silent);
  ASSERT_NE(Logger::instance().thread_ring(), nullptr);
  const uint64_t head = Logger::instance().thread_ring()->head.load();
  ASSERT_TRUE(s.listen());
  ASSERT_TRUE(poll_until(s, [&] { return silent.aborts == 1; }, 3'000));
  EXPECT_GE(silent.pings, 2);  // pinged until its silence passed the timeout
  EXPECT_EQ(s.sessions.count(&silent), 0u);
  const int pings = answering.pings;
  poll_until(s, [&] { return answering.pings >= pings + 5; }, 2'000);
  EXPECT_EQ(answering.aborts, 0);
  EXPECT_EQ(s.sessions.count(&answering), 1u);
  EXPECT_EQ(warn_lines_since(head, "sim-exchange: closing WebSocket session without pong"), 1);
}

TEST(WsSessions, NoTimeoutMeansPingsOnly) {
  SimConfig c = exchange_config();
  c.ping_interval_ms = 20;
  c.pong_timeout_ms = 0;
  SimExchangeServer::Impl s(c);
  FakeSession silent("/stream");
  s.on_open(silent);
  ASSERT_TRUE(s.listen());
  ASSERT_TRUE(poll_until(s, [&] { return silent.pings >= 6; }, 3'000));
  EXPECT_EQ(silent.aborts, 0);
}

TEST(WsSessions, ExpiredListenKeyTellsItsStreamsAndClosesThem) {
  SimConfig c = exchange_config();
  c.listen_key_validity_ms = 1'500;
  SimExchangeServer::Impl s(c);
  FakeSession first("/ws/");
  FakeSession second("/ws/");
  FakeSession market("/ws");
  ASSERT_TRUE(s.listen());
  const int64_t opened = net::Reactor::monotonic_ns();
  const std::string key = test::open_user_stream(s, first);
  second.retarget("/ws/" + key);
  s.on_open(second);
  s.on_open(market);
  ASSERT_TRUE(poll_until(s, [&] { return first.aborts == 1 && second.aborts == 1; }, 4'000));
  const int64_t took_ms = (net::Reactor::monotonic_ns() - opened) / 1'000'000;
  EXPECT_GE(took_ms, 1'400);
  EXPECT_LE(took_ms, 2'600);
  const int64_t now = s.now_ms();
  for (FakeSession* f : {&first, &second}) {
    ASSERT_EQ(f->texts.size(), 1u);
    const std::string& t = f->texts[0];
    EXPECT_EQ(t.substr(0, 28), R"({"e":"listenKeyExpired","E":)");
    const int64_t e = std::stoll(t.substr(28, t.find(',', 28) - 28));
    EXPECT_LE(now - e, 1'100);
    EXPECT_EQ(t.substr(t.find(",\"listenKey\"")), ",\"listenKey\":\"" + key + "\"}");
  }
  EXPECT_TRUE(s.listen_keys.empty());
  EXPECT_EQ(s.sessions.size(), 1u);  // the market-data session stays
  EXPECT_EQ(market.aborts, 0);
}

}  // namespace
}  // namespace quovix::sim::server
