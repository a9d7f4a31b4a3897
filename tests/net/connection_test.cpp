#include "quovix/net/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/net/resolver.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_stream.hpp"
#include "support/reactor_backends.hpp"
#include "support/test_certs.hpp"
#include "support/tls_test_util.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::net {
namespace {

using S = ConnectionState;
using test::WsPeer;
using test::WsPeerOptions;
using test::WsUpgrade;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;

// Server frames beyond the shorthands of ws_test_frames.
std::string conn_ping(std::string_view payload = {}) { return test::ws_frame(9, payload); }
std::string conn_close_frame(uint16_t code, std::string_view reason = {}) {
  return test::ws_frame(8, test::ws_close_payload(code, reason));
}
// A frame of any shape: tweak sets the fields that make it wrong.
std::string conn_raw_frame(uint8_t opcode, std::string payload, const std::function<void(test::WsTestFrame&)>& tweak = {}) {
  test::WsTestFrame f;
  f.opcode = opcode;
  f.payload = std::move(payload);
  if (tweak) tweak(f);
  return test::encode_ws_frame(f);
}

// A handler that records what the Connection reports; hooks let a test act like a venue.
struct ConnRecorder {
  std::vector<S> states;
  std::vector<int64_t> state_ns;
  std::vector<std::string> texts;
  std::vector<int64_t> rx_ns;
  std::vector<S> state_at_text;
  int opens = 0;
  S current = S::Idle;
  std::function<void()> open_hook;
  std::function<void(std::string_view)> text_hook;
  std::function<void(S)> state_hook;

  void on_state(S s) noexcept {
    current = s;
    states.push_back(s);
    state_ns.push_back(Reactor::monotonic_ns());
    if (state_hook) state_hook(s);
  }
  void on_open() noexcept {
    ++opens;
    if (open_hook) open_hook();
  }
  void on_text(std::string_view text, int64_t ns) noexcept {
    texts.emplace_back(text);
    rx_ns.push_back(ns);
    state_at_text.push_back(current);
    if (text_hook) text_hook(text);
  }

  std::size_t count(S s) const { return static_cast<std::size_t>(std::count(states.begin(), states.end(), s)); }
  // Index of the first report of s at or after from; states.size() when none.
  std::size_t find(S s, std::size_t from = 0) const {
    for (std::size_t i = from; i < states.size(); ++i) {
      if (states[i] == s) return i;
    }
    return states.size();
  }
  std::vector<S> since(std::size_t from) const {
    return std::vector<S>(states.begin() + static_cast<std::ptrdiff_t>(std::min(from, states.size())), states.end());
  }
};

struct BinaryRecorder : ConnRecorder {
  std::vector<std::string> binaries;
  void on_binary(const uint8_t* data, std::size_t len, int64_t) noexcept {
    binaries.emplace_back(reinterpret_cast<const char*>(data), len);
  }
};

// Counts the write calls of every stream of the program: one per flushed batch.
struct ConnCountingStream : PlainStream {
  static inline std::atomic<int> writes{0};
  IoResult write(const void* data, std::size_t len) noexcept {
    writes.fetch_add(1, std::memory_order_relaxed);
    return PlainStream::write(data, len);
  }
};

std::string state_list(const std::vector<S>& v) {
  std::string out;
  for (S s : v) out += std::to_string(static_cast<int>(s)) + " ";
  return out;
}

ConnectionOptions options_for(const std::string& url) {
  ConnectionOptions o;
  o.url = url;
  o.stale_ms = 40;
  o.dead_ms = 200;
  o.backoff_start_ms = 5;
  o.backoff_max_ms = 40;
  o.connect_timeout_ms = 2000;
  o.recv_buffer_bytes = 256 * 1024;
  o.send_buffer_bytes = 64 * 1024;
  return o;
}

// The options of a feed that no test expects to go stale.
ConnectionOptions quiet_options(const std::string& url) {
  ConnectionOptions o = options_for(url);
  o.stale_ms = 5000;
  o.dead_ms = 10000;
  return o;
}

template <class Stream = PlainStream, class H = BinaryRecorder>
struct Feed {
  using Conn = Connection<Stream, H>;

  explicit Feed(ConnectionOptions o, AsyncResolver::Lookup lookup = {},
                ReactorBackend backend = ReactorBackend::epoll)
      : reactor(backend) {
    conn = std::make_unique<Conn>(reactor, std::move(o), handler, std::move(lookup));
  }

  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() >= end) return false;
      reactor.poll(2);
    }
    return true;
  }

  // For checks that something does not happen within a bounded period.
  void run_for(std::chrono::milliseconds period) {
    const auto end = Clock::now() + period;
    while (Clock::now() < end) reactor.poll(2);
  }

  bool live() { return until([&] { return handler.current == S::Live; }); }

  Reactor reactor;
  H handler;
  std::unique_ptr<Conn> conn;
};

// {"c":<conn>,"s":<seq>} from the peer's feed.
bool parse_feed(std::string_view text, int& conn, uint64_t& seq) {
  const std::string s(text);
  unsigned long long q = 0;
  if (std::sscanf(s.c_str(), "{\"c\":%d,\"s\":%llu}", &conn, &q) != 2) return false;
  seq = q;
  return true;
}

// ---- lifecycle --------------------------------------------------------------------------

class ConnectionBackends : public ::testing::TestWithParam<ReactorBackend> {
 protected:
  void SetUp() override {
    const std::string reason = test::backend_skip_reason(GetParam());
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_P(ConnectionBackends, PlainFeedWalksItsStatesToLiveThenStopsCleanly) {
  WsPeer peer;
  Feed<> f(quiet_options(peer.url("/stream?streams=a@trade")), {}, GetParam());
  EXPECT_EQ(f.conn->state(), S::Idle);
  EXPECT_TRUE(f.handler.states.empty()) << "the constructor reports nothing";
  f.conn->start();
  ASSERT_TRUE(f.live()) << state_list(f.handler.states);
  EXPECT_EQ(f.handler.states, (std::vector<S>{S::Resolving, S::Connecting, S::Upgrading, S::Upgraded,
                                              S::Subscribing, S::Live}));
  EXPECT_TRUE(f.conn->is_up());
  EXPECT_EQ(f.handler.opens, 1);
  EXPECT_EQ(peer.request(0).rfind("GET /stream?streams=a@trade HTTP/1.1\r\n", 0), 0u);

  const int64_t before = Reactor::monotonic_ns();
  peer.send(0, test::ws_text("m1"));
  ASSERT_TRUE(f.until([&] { return f.handler.texts.size() == 1; }));
  EXPECT_EQ(f.handler.texts[0], "m1");
  EXPECT_GE(f.handler.rx_ns[0], before);
  EXPECT_LE(f.handler.rx_ns[0], Reactor::monotonic_ns());
  EXPECT_EQ(f.conn->last_rx_ns(), f.handler.rx_ns[0]);

  f.conn->stop();
  EXPECT_EQ(f.handler.since(6), (std::vector<S>{S::Closing, S::Idle}));
  EXPECT_EQ(f.conn->state(), S::Idle);
  EXPECT_EQ(f.reactor.live_timers(), 0u) << "stop cancels every timer";
  ASSERT_TRUE(f.until([&] { return peer.close_code(0) >= 0 && peer.open_connections() == 0; }));
  EXPECT_EQ(peer.close_code(0), 1000);
  EXPECT_EQ(peer.frames(0).at(0).payload.substr(2), "client closing");
  f.conn->stop();
  EXPECT_EQ(f.handler.states.size(), 8u) << "stop on an Idle connection reports nothing";
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectionBackends,
                         ::testing::Values(ReactorBackend::epoll, ReactorBackend::io_uring),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

TEST(Connection, TlsFeedReportsItsHandshake) {
  struct Case {
    const char* name;
    bool trust_ca_file;
    bool insecure;
  };
  const Case cases[] = {
      {"CA from ca_file", true, false},
      {"insecure without the CA", false, true},
  };
  test::TempDir dir;
  const std::string ca = dir.write("ca.pem", test::test_certs().ca);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerOptions po;
    po.tls = true;
    WsPeer peer(po);
    ConnectionOptions o = quiet_options(peer.url());
    if (c.trust_ca_file) o.ca_file = ca;
    o.insecure_tls = c.insecure;
    Feed<TlsStream<PlainStream>> f(std::move(o));
    f.conn->start();
    ASSERT_TRUE(f.live()) << state_list(f.handler.states) << peer.error();
    EXPECT_EQ(f.handler.states, (std::vector<S>{S::Resolving, S::Connecting, S::TlsHandshake, S::Upgrading,
                                                S::Upgraded, S::Subscribing, S::Live}));
    peer.send(0, test::ws_text("secure"));
    ASSERT_TRUE(f.until([&] { return f.handler.texts.size() == 1; }));
    EXPECT_EQ(f.handler.texts[0], "secure");
  }
}

// Signed headers (a nonce in them) are made once the TLS handshake is done, as the upgrade
// leaves, not when the connect starts.
TEST(Connection, MadeHeadersWaitForTheTlsHandshake) {
  test::TempDir dir;
  WsPeerOptions po;
  po.tls = true;
  WsPeer peer(po);
  ConnectionOptions o = quiet_options(peer.url());
  o.ca_file = dir.write("ca.pem", test::test_certs().ca);
  std::vector<S> seen_at_make;
  Feed<TlsStream<PlainStream>>* feed = nullptr;
  o.make_headers = [&] {
    seen_at_make.push_back(feed->handler.states.back());
    return std::string("X-Made: 1\r\n");
  };
  Feed<TlsStream<PlainStream>> f(std::move(o));
  feed = &f;
  f.conn->start();
  ASSERT_TRUE(f.live()) << state_list(f.handler.states) << peer.error();
  EXPECT_EQ(seen_at_make, std::vector<S>{S::TlsHandshake});
  EXPECT_NE(peer.request(0).find("\r\nX-Made: 1\r\n"), std::string::npos);
}

TEST(Connection, UntrustedTlsPeerNeverGoesLiveAndBacksOff) {
  WsPeerOptions po;
  po.tls = true;
  WsPeer peer(po);
  Feed<TlsStream<PlainStream>> f(quiet_options(peer.url()));
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return f.handler.count(S::Backoff) >= 2; }));
  EXPECT_EQ(f.handler.count(S::Live), 0u);
  EXPECT_EQ(f.handler.count(S::Upgrading), 0u);
  EXPECT_GE(peer.connections(), 2u) << "every attempt reconnects";
}

TEST(Connection, ConstructorRefusesWhatCannotWork) {
  Reactor reactor(ReactorBackend::epoll);
  BinaryRecorder h;
  {
    ConnectionOptions o = options_for("ws://127.0.0.1:1/x");
    EXPECT_THROW((Connection<TlsStream<PlainStream>, BinaryRecorder>(reactor, o, h)), std::invalid_argument)
        << "a ws url on the TLS form";
    o.url = "wss://127.0.0.1:1/x";
    try {
      Connection<PlainStream, BinaryRecorder> c(reactor, o, h);
      ADD_FAILURE() << "a wss url on the plain form must be refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Connection: url scheme does not match the stream: wss://127.0.0.1:1/x");
    }
  }
  {
    ConnectionOptions o = options_for("wss://127.0.0.1:1/x");
    o.ca_file = "/nonexistent/quovix-ca.pem";
    EXPECT_THROW((Connection<TlsStream<PlainStream>, BinaryRecorder>(reactor, o, h)), std::runtime_error);
  }
  struct Case {
    const char* name;
    std::string url;
    std::string extra_headers;
    uint64_t send_buffer_bytes;
    const char* error_start;
  };
  const Case cases[] = {
      {"another scheme", "http://127.0.0.1:1/x", "", 65536, "Connection: url scheme must be ws or wss"},
      {"header line without CR LF", "ws://127.0.0.1:1/x", "X-Key: abc", 65536, "Connection: upgrade request refused"},
      {"header smuggled by a bare LF", "ws://127.0.0.1:1/x", "X-Key: abc\nX-Admin: 1\r\n", 65536,
       "Connection: upgrade request refused"},
      {"send buffer below the request", "ws://127.0.0.1:1/x", "", 64, "Connection: send_buffer_bytes too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions o = options_for(c.url);
    o.extra_headers = c.extra_headers;
    o.send_buffer_bytes = c.send_buffer_bytes;
    try {
      Connection<PlainStream, BinaryRecorder> conn(reactor, o, h);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(h.states.empty());
}

TEST(Connection, FirstMessageWithThe101ArrivesWhileLive) {
  WsPeerOptions po;
  po.after_upgrade = test::ws_text("snapshot");
  WsPeer peer(po);
  Feed<> f(quiet_options(peer.url()));
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return f.handler.texts.size() == 1; }));
  EXPECT_EQ(f.handler.state_at_text[0], S::Live);
}

TEST(Connection, DeferLiveWaitsForMarkLive) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.defer_live = true;
  Feed<> f(std::move(o));
  f.handler.open_hook = [&] { EXPECT_TRUE(f.conn->send(kWsText, "logon", 5)); };
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return peer.count(0, kWsText) == 1; }));
  f.run_for(30ms);
  EXPECT_EQ(f.conn->state(), S::Subscribing);
  EXPECT_FALSE(f.conn->is_up());
  EXPECT_EQ(peer.frames(0)[0].payload, "logon");
  f.conn->mark_live();
  EXPECT_EQ(f.conn->state(), S::Live);
  const std::size_t reports = f.handler.states.size();
  f.conn->mark_live();
  f.conn->begin_subscribe();
  EXPECT_EQ(f.handler.states.size(), reports) << "mark_live and begin_subscribe on a live session do nothing";
  EXPECT_EQ(f.handler.opens, 1);
}

TEST(Connection, DeferOpenWaitsForBeginSubscribe) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.defer_open = true;
  o.defer_live = true;
  Feed<> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return f.conn->state() == S::Upgraded; }));
  peer.send(0, test::ws_text("auth challenge"));
  ASSERT_TRUE(f.until([&] { return f.handler.texts.size() == 1; }));
  EXPECT_EQ(f.handler.opens, 0);
  f.conn->mark_live();
  EXPECT_EQ(f.conn->state(), S::Upgraded) << "mark_live while Upgraded does nothing";
  f.conn->begin_subscribe();
  EXPECT_EQ(f.handler.opens, 1);
  EXPECT_EQ(f.conn->state(), S::Subscribing);
  f.conn->begin_subscribe();
  EXPECT_EQ(f.handler.opens, 1) << "a second begin_subscribe finds the session Opening";
  f.conn->mark_live();
  EXPECT_EQ(f.conn->state(), S::Live);
}

TEST(Connection, SessionThatNeverGoesLiveIsEndedByTheConnectTimeout) {
  struct Case {
    const char* name;
    WsUpgrade upgrade;
    bool defer_open;
    S stuck_in;
  };
  const Case cases[] = {
      {"no answer to the upgrade", WsUpgrade::Silent, false, S::Upgrading},
      {"no begin_subscribe", WsUpgrade::Accept, true, S::Upgraded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerOptions po;
    po.upgrades = {c.upgrade};
    WsPeer peer(po);
    ConnectionOptions o = quiet_options(peer.url());
    o.connect_timeout_ms = 60;
    o.defer_open = c.defer_open;
    o.backoff_start_ms = 1000;  // the test ends before the reconnect
    Feed<> f(std::move(o));
    f.conn->start();
    ASSERT_TRUE(f.until([&] { return f.handler.current == S::Backoff; }));
    const std::size_t stuck = f.handler.find(c.stuck_in);
    ASSERT_LT(stuck, f.handler.states.size()) << state_list(f.handler.states);
    EXPECT_EQ(f.handler.states.back(), S::Backoff);
    EXPECT_GE(f.handler.state_ns.back() - f.handler.state_ns[f.handler.find(S::Connecting)], 60 * kMs);
    EXPECT_EQ(f.handler.opens, 0);
    ASSERT_TRUE(f.until([&] { return peer.client_closed(0); }));
  }
}

TEST(Connection, PeerCloseReconnectsAfterTheBackoffDelayAndResetsIt) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.backoff_start_ms = 30;
  o.backoff_jitter = 0;  // exact delays, so the lower bounds below are exact
  Feed<> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.live());
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t mark = f.handler.states.size();
    peer.close(round);
    ASSERT_TRUE(f.until([&] { return f.handler.states.size() > mark + 2 && f.handler.current == S::Live; }));
    EXPECT_EQ(f.handler.since(mark), (std::vector<S>{S::Backoff, S::Resolving, S::Connecting, S::Upgrading,
                                                     S::Upgraded, S::Subscribing, S::Live}));
    EXPECT_GE(f.handler.state_ns[mark + 1] - f.handler.state_ns[mark], 30 * kMs)
        << "the first delay after a live session is the shortest, every time";
    EXPECT_EQ(f.conn->backoff().attempt(), 0u) << "going live resets the back-off";
    EXPECT_EQ(peer.connections(), round + 2);
  }
}

TEST(Connection, SessionEndedFromItsOwnCallbacksReconnects) {
  struct Case {
    const char* name;
    std::string frames;
    int answer;
  };
  const Case cases[] = {
      {"server going away", conn_close_frame(1001, "maintenance"), 1001},
      {"protocol error", conn_raw_frame(1, "x", [](auto& f) { f.rsv = 4; }), 1002},
      {"close after data", test::ws_text("last") + conn_close_frame(1000), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerOptions po;
    po.answer_close = false;
    WsPeer peer(po);
    Feed<> f(quiet_options(peer.url()));
    f.conn->start();
    ASSERT_TRUE(f.live());
    const std::size_t mark = f.handler.states.size();
    peer.send(0, c.frames);
    ASSERT_TRUE(f.until([&] { return peer.connections() == 2 && f.handler.current == S::Live; }));
    EXPECT_EQ(peer.close_code(0), c.answer);
    EXPECT_EQ(f.handler.states[mark], S::Backoff);
  }
}

TEST(Connection, RefusedEndpointBacksOffWithDoublingDelaysUpToTheCap) {
  const uint16_t port = [] {
    WsPeer gone;
    return gone.port();
  }();
  ConnectionOptions o = options_for("ws://127.0.0.1:" + std::to_string(port) + "/x");
  o.backoff_start_ms = 10;
  o.backoff_max_ms = 40;
  o.backoff_jitter = 0;
  Feed<> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return f.handler.count(S::Backoff) >= 5; }));
  const uint64_t expected_min[] = {10, 20, 40, 40};
  std::size_t at = f.handler.find(S::Backoff);
  for (uint64_t min_ms : expected_min) {
    const std::size_t next = f.handler.find(S::Resolving, at);
    ASSERT_LT(next, f.handler.states.size());
    const int64_t waited = f.handler.state_ns[next] - f.handler.state_ns[at];
    EXPECT_GE(waited, static_cast<int64_t>(min_ms) * kMs);
    EXPECT_LT(waited, 2000 * kMs);
    at = f.handler.find(S::Backoff, next);
  }
  EXPECT_EQ(f.handler.count(S::Live), 0u);
}

TEST(Connection, StopWhileResolvingDropsTheLateResult) {
  WsPeer first;   // what the stale resolution points at
  WsPeer second;  // what the fresh one points at
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  AsyncResolver::Lookup lookup = [&](const std::string&, uint16_t, std::stop_token stop) {
    std::unique_lock lock(mu);
    const int call = ++calls;
    cv.notify_all();
    if (call == 1) cv.wait_for(lock, 5s, [&] { return release || stop.stop_requested(); });
    ResolveResult r;
    r.endpoints.push_back(*parse_address("127.0.0.1", call == 1 ? first.port() : second.port()));
    return r;
  };
  Feed<> f(quiet_options(first.url()), lookup);
  f.conn->start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 1; }));
  }
  f.conn->stop();
  EXPECT_EQ(f.handler.states, (std::vector<S>{S::Resolving, S::Closing, S::Idle}));
  EXPECT_EQ(f.reactor.live_timers(), 0u) << "no reconnect is scheduled";
  f.conn->start();
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    // The worker posts the first result before it takes the second request.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 2; }));
  }
  ASSERT_TRUE(f.live());
  EXPECT_EQ(f.handler.since(3), (std::vector<S>{S::Resolving, S::Connecting, S::Upgrading, S::Upgraded,
                                                S::Subscribing, S::Live}));
  EXPECT_EQ(first.connections(), 0u) << "the stale result must not connect";
  EXPECT_EQ(second.connections(), 1u);
}

TEST(Connection, DestroyedWhileAResolutionIsQueuedOnTheReactor) {
  WsPeer peer;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  AsyncResolver::Lookup lookup = [&](const std::string&, uint16_t, std::stop_token stop) {
    std::unique_lock lock(mu);
    const int call = ++calls;
    cv.notify_all();
    if (call == 1) cv.wait_for(lock, 5s, [&] { return release || stop.stop_requested(); });
    ResolveResult r;
    r.endpoints.push_back(*parse_address("127.0.0.1", peer.port()));
    return r;
  };
  Reactor reactor(ReactorBackend::epoll);
  BinaryRecorder h;
  auto conn = std::make_unique<Connection<PlainStream, BinaryRecorder>>(reactor, quiet_options(peer.url()), h, lookup);
  conn->start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 1; }));
  }
  conn->stop();
  conn->start();  // a second request queues behind the blocked one
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 2; }));
  }
  // The first result now waits on the reactor with the Connection's pointer in it.
  const std::size_t reports = h.states.size();
  conn.reset();
  for (int i = 0; i < 20; ++i) reactor.poll(1);
  EXPECT_EQ(h.states.size(), reports) << "queued work must find the Connection gone";
  EXPECT_EQ(peer.connections(), 0u);
  EXPECT_EQ(reactor.live_timers(), 0u);
}

TEST(Connection, DestroyedWhileAPurgeIsQueuedOnTheReactor) {
  WsPeerOptions po;
  po.upgrades = {WsUpgrade::Silent};
  WsPeer peer(po);
  ConnectionOptions o = quiet_options(peer.url());
  o.connect_timeout_ms = 30;
  Reactor reactor(ReactorBackend::epoll);
  BinaryRecorder h;
  auto conn = std::make_unique<Connection<PlainStream, BinaryRecorder>>(reactor, std::move(o), h);
  conn->start();
  // The connect time-out fires in the reactor's timer pass: the session it buries is
  // purged by a job that runs only in the next poll.
  const auto end = Clock::now() + 5s;
  while (h.current != S::Backoff && Clock::now() < end) reactor.poll(2);
  ASSERT_EQ(h.current, S::Backoff);
  conn.reset();
  for (int i = 0; i < 20; ++i) reactor.poll(1);
  EXPECT_EQ(h.states.back(), S::Backoff);
  EXPECT_EQ(reactor.live_timers(), 0u) << "the reconnect timer died with the Connection";
}

// ---- timers -----------------------------------------------------------------------------

TEST(Connection, SilentFeedIsReportedStaleThenKilledAndReconnected) {
  WsPeer peer;
  Feed<> f(options_for(peer.url()));  // stale 40 ms, dead 200 ms
  f.conn->start();
  ASSERT_TRUE(f.live());
  peer.send(0, test::ws_text("last words"));
  ASSERT_TRUE(f.until([&] { return f.handler.texts.size() == 1; }));
  const int64_t last = f.handler.rx_ns[0];
  ASSERT_TRUE(f.until([&] { return peer.connections() == 2 && f.handler.current == S::Live; }));
  const std::size_t stale = f.handler.find(S::Stale);
  const std::size_t backoff = f.handler.find(S::Backoff);
  ASSERT_LT(stale, backoff) << state_list(f.handler.states);
  EXPECT_GE(f.handler.state_ns[stale] - last, 40 * kMs);
  EXPECT_LT(f.handler.state_ns[stale] - last, 2000 * kMs);
  EXPECT_GE(f.handler.state_ns[backoff] - last, 200 * kMs);
  EXPECT_LT(f.handler.state_ns[backoff] - last, 3000 * kMs);
  EXPECT_EQ(f.handler.since(backoff), (std::vector<S>{S::Backoff, S::Resolving, S::Connecting, S::Upgrading,
                                                      S::Upgraded, S::Subscribing, S::Live}));
  ASSERT_TRUE(f.until([&] { return peer.client_closed(0); }));
}

TEST(Connection, ServerPingsKeepAStaleFeedFromDyingButOnlyDataEndsStale) {
  WsPeer peer;
  Feed<> f(options_for(peer.url()));  // stale 40 ms, dead 200 ms
  f.conn->start();
  ASSERT_TRUE(f.live());
  ASSERT_TRUE(f.until([&] { return f.handler.current == S::Stale; }));
  // 400 ms of pings only, well past dead_ms.
  const auto end = Clock::now() + 400ms;
  auto next_ping = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= next_ping) {
      peer.send(0, conn_ping());
      next_ping += 15ms;
    }
    f.reactor.poll(2);
  }
  EXPECT_EQ(f.handler.current, S::Stale);
  EXPECT_EQ(f.handler.count(S::Backoff), 0u);
  EXPECT_EQ(peer.connections(), 1u);
  peer.send(0, test::ws_binary("data"));
  ASSERT_TRUE(f.until([&] { return f.handler.current == S::Live; }));
  EXPECT_EQ(f.handler.binaries, std::vector<std::string>{"data"});
}

TEST(Connection, BinaryMessageEndsStaleEvenWithoutABinaryCallback) {
  WsPeer peer;
  Feed<PlainStream, ConnRecorder> f(options_for(peer.url()));
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return f.handler.current == S::Stale; }));
  peer.send(0, test::ws_binary("dropped"));
  ASSERT_TRUE(f.until([&] { return f.handler.current == S::Live; }));
  EXPECT_TRUE(f.handler.texts.empty());
}

TEST(Connection, StaleEqualToDeadKillsWithoutEverReportingStale) {
  WsPeer peer;
  ConnectionOptions o = options_for(peer.url());
  o.stale_ms = 60;
  o.dead_ms = 60;
  o.backoff_start_ms = 1000;
  Feed<> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.live());
  ASSERT_TRUE(f.until([&] { return f.handler.current == S::Backoff; }));
  EXPECT_EQ(f.handler.count(S::Stale), 0u);
}

TEST(Connection, ClientPingsFollowTheInterval) {
  struct Case {
    const char* name;
    uint32_t ping_interval_ms;
    bool expect_pings;
  };
  const Case cases[] = {
      {"every 15 ms", 15, true},
      {"never", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer;  // answers pings
    ConnectionOptions o = options_for(peer.url());
    o.stale_ms = 100;
    o.dead_ms = 1000;
    o.ping_interval_ms = c.ping_interval_ms;
    Feed<> f(std::move(o));
    f.conn->start();
    ASSERT_TRUE(f.live());
    f.run_for(300ms);
    const std::size_t pings = peer.count(0, kWsPing);
    if (c.expect_pings) {
      EXPECT_GE(pings, 5u);
      for (const auto& fr : peer.frames(0)) {
        EXPECT_TRUE(fr.masked);
        EXPECT_TRUE(fr.payload.empty());
      }
      // The pongs keep last_rx fresh, so the silent feed never goes stale.
      EXPECT_EQ(f.handler.count(S::Stale), 0u);
    } else {
      EXPECT_EQ(pings, 0u);
      EXPECT_GE(f.handler.count(S::Stale), 1u);
    }
  }
}

// ---- rotation ---------------------------------------------------------------------------

// Messages of a sequenced feed, sorted by the peer connection that sent them.
struct SequencedFeed {
  std::map<int, std::vector<uint64_t>> by_conn;
  uint64_t max_seen = 0;
  bool repeated = false;  // the last message carried a sequence number already seen
  // ... and came from the newest session: the candidate has caught up with the old one.
  bool caught_up = false;
  int newest = -1;
  std::vector<std::string> bad;

  // A session from the fourth on has carried n messages. Not the fourth itself: every
  // session lives only rotate_after_ms, and on a loaded machine the fourth may be rotated
  // away before it has carried n.
  bool later_session_carried(int first, std::size_t n) const {
    for (auto it = by_conn.lower_bound(first); it != by_conn.end(); ++it) {
      if (it->second.size() >= n) return true;
    }
    return false;
  }

  void take(std::string_view text) {
    int c = 0;
    uint64_t seq = 0;
    if (!parse_feed(text, c, seq)) {
      bad.push_back("unparsable: " + std::string(text));
      return;
    }
    repeated = seq <= max_seen;
    newest = std::max(newest, c);
    caught_up = repeated && c == newest;
    max_seen = std::max(max_seen, seq);
    by_conn[c].push_back(seq);
  }

  // Within each session every message once and in order; over all of them no hole.
  void check() const {
    EXPECT_TRUE(bad.empty()) << bad.front();
    std::set<uint64_t> all;
    for (const auto& [c, seqs] : by_conn) {
      SCOPED_TRACE(c);
      for (std::size_t i = 1; i < seqs.size(); ++i) {
        ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "a session lost or repeated a message";
      }
      all.insert(seqs.begin(), seqs.end());
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(*all.rbegin() - *all.begin() + 1, all.size()) << "the feed as a whole has a hole";
  }
};

// Without defer_live the candidate takes over right after its open step, and the old
// session is closed with whatever is still in flight on it: a venue resynchronises its
// books on every on_open. What must hold is that each session loses nothing.
TEST(Connection, RotationSwitchesSessionsWithoutAStateChange) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.rotate_after_ms = 100;
  Feed<> f(std::move(o));
  SequencedFeed feed;
  f.handler.text_hook = [&](std::string_view text) { feed.take(text); };
  f.conn->start();
  ASSERT_TRUE(f.live());
  const std::size_t live_reports = f.handler.states.size();
  peer.start_feed(2);
  ASSERT_TRUE(f.until([&] { return feed.later_session_carried(3, 20); }, 10s))
      << "connections: " << peer.connections();
  peer.stop_feed();
  EXPECT_EQ(f.handler.states.size(), live_reports) << "rotations change no state: " << state_list(f.handler.states);
  // A slow machine may rotate once more before the fourth session's messages are seen.
  const int opens = f.handler.opens;
  EXPECT_GE(opens, 4);
  EXPECT_TRUE(feed.bad.empty());
  for (const auto& [c, seqs] : feed.by_conn) {
    for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "session " << c;
  }
  // Each old session's close reaches the peer a moment after the switch; a loaded machine
  // may still have the last one in flight.
  const auto old_closed = [&] {
    for (int i = 0; i + 1 < opens; ++i) {
      if (!peer.client_closed(static_cast<std::size_t>(i))) return false;
    }
    return true;
  };
  EXPECT_TRUE(f.until(old_closed, 10s));
  for (int i = 0; i + 1 < opens; ++i) EXPECT_TRUE(peer.client_closed(static_cast<std::size_t>(i))) << "old session " << i;
  EXPECT_EQ(peer.error(), "");
}

// With defer_live the handler promotes the candidate once the two sessions overlap (a
// sequence number arrives twice), so the old one carries the feed until then.
TEST(Connection, RotationPromotedOnOverlapCarriesASequencedFeedWithoutAGap) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.rotate_after_ms = 100;
  o.defer_live = true;
  Feed<> f(std::move(o));
  SequencedFeed feed;
  f.handler.open_hook = [&] {
    if (!f.conn->is_up()) f.conn->mark_live();  // the first session has nothing to overlap
  };
  f.handler.text_hook = [&](std::string_view text) {
    feed.take(text);
    // Only once the candidate repeats what the old session gave: an old session that lags
    // behind still holds messages the candidate never got.
    if (feed.caught_up) f.conn->mark_live();  // acts only on a candidate still waiting
  };
  f.conn->start();
  ASSERT_TRUE(f.live());
  const std::size_t live_reports = f.handler.states.size();
  peer.start_feed(2);
  ASSERT_TRUE(f.until([&] { return peer.connections() >= 4 && peer.client_closed(2); }, 10s))
      << "connections: " << peer.connections();
  ASSERT_TRUE(f.until([&] { return feed.later_session_carried(3, 20); }));
  peer.stop_feed();
  EXPECT_EQ(f.handler.states.size(), live_reports) << state_list(f.handler.states);
  feed.check();
  EXPECT_EQ(peer.error(), "");
}

bool logon_sent_text(const WsPeer& peer, std::size_t conn, std::string_view text) {
  if (peer.connections() <= conn) return false;
  for (const auto& fr : peer.frames(conn)) {
    if (fr.opcode == kWsText && fr.payload == text) return true;
  }
  return false;
}

struct CandidateRecorder : BinaryRecorder {
  int candidates = 0;
  std::function<void()> candidate_hook;
  void on_candidate_upgraded() noexcept {
    ++candidates;
    if (candidate_hook) candidate_hook();
  }
};

// A venue's notice of a coming close: rotate() starts the make-before-break rotation at
// once (no rotation timer), the handler logs the candidate in from on_candidate_upgraded,
// and the feed goes on with no state report; a second rotate() while a candidate is under
// way opens nothing more.
TEST(Connection, RotateNowLogsTheCandidateInAndSwitchesWithoutAStateChange) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.defer_open = true;  // the open step waits for the login's answer
  Feed<PlainStream, CandidateRecorder> f(std::move(o));
  f.handler.state_hook = [&](S s) {
    if (s == S::Upgraded) (void)f.conn->send(kWsText, "login", 5);
  };
  f.handler.candidate_hook = [&] { (void)f.conn->send(kWsText, "login", 5); };
  f.handler.text_hook = [&](std::string_view t) {
    if (t == "login-ok") f.conn->begin_subscribe();
  };
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return logon_sent_text(peer, 0, "login"); }));
  peer.send(0, test::ws_text("login-ok"));
  ASSERT_TRUE(f.live());
  EXPECT_EQ(f.handler.candidates, 0);
  const std::size_t mark = f.handler.states.size();
  f.conn->rotate();
  f.conn->rotate();
  ASSERT_TRUE(f.until([&] { return logon_sent_text(peer, 1, "login"); }));
  EXPECT_EQ(f.handler.candidates, 1);
  EXPECT_EQ(f.handler.opens, 1) << "the candidate waits for its login's answer";
  peer.send(1, test::ws_text("login-ok"));
  ASSERT_TRUE(f.until([&] { return f.handler.opens == 2 && peer.client_closed(0); }));
  EXPECT_EQ(f.conn->state(), S::Live);
  EXPECT_EQ(f.handler.since(mark), std::vector<S>{}) << state_list(f.handler.states);
  EXPECT_EQ(peer.connections(), 2u);
  EXPECT_EQ(peer.error(), "");
}

// The venue's logon handshake: on_open sends "logon"; the reply "logon-ok" makes it live.
template <class F>
void install_logon(F& f) {
  f.handler.open_hook = [&f] { (void)f.conn->send(kWsText, "logon", 5); };
  f.handler.text_hook = [&f](std::string_view t) {
    if (t == "logon-ok") f.conn->mark_live();
  };
}

bool logon_sent(const WsPeer& peer, std::size_t conn) {
  for (const auto& fr : peer.frames(conn)) {
    if (fr.opcode == kWsText && fr.payload == "logon") return true;
  }
  return false;
}

TEST(Connection, DyingLiveSessionPromotesAnOpeningCandidateWithoutBackoff) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.defer_live = true;
  o.rotate_after_ms = 50;
  Feed<> f(std::move(o));
  install_logon(f);
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return logon_sent(peer, 0); }));
  peer.send(0, test::ws_text("logon-ok"));
  ASSERT_TRUE(f.live());
  const std::size_t mark = f.handler.states.size();
  ASSERT_TRUE(f.until([&] { return logon_sent(peer, 1); })) << "the candidate logs on by itself";
  EXPECT_EQ(f.conn->state(), S::Live);
  peer.reset(0);
  ASSERT_TRUE(f.until([&] { return f.handler.current == S::Subscribing; }));
  peer.send(1, test::ws_text("logon-ok"));
  ASSERT_TRUE(f.live());
  EXPECT_EQ(f.handler.since(mark), (std::vector<S>{S::Subscribing, S::Live}));
  EXPECT_EQ(peer.connections(), 2u) << "no new connection for the promotion";
  EXPECT_EQ(f.handler.opens, 2);
}

TEST(Connection, DyingLiveSessionPromotesAHandshakingCandidateAndReportsItsSteps) {
  WsPeerOptions po;
  po.upgrades = {WsUpgrade::Accept, WsUpgrade::Silent};
  WsPeer peer(po);
  ConnectionOptions o = quiet_options(peer.url());
  o.rotate_after_ms = 30;
  o.connect_timeout_ms = 300;
  o.backoff_start_ms = 2000;  // the test ends in Backoff
  Feed<> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.live());
  const std::size_t mark = f.handler.states.size();
  ASSERT_TRUE(f.until([&] { return !peer.request(1).empty(); }));
  peer.reset(0);
  ASSERT_TRUE(f.until([&] { return f.handler.current == S::Backoff; }));
  // Promoted while its upgrade waits: Connecting, then the time-out ends it.
  EXPECT_EQ(f.handler.since(mark), (std::vector<S>{S::Connecting, S::Backoff}));
  EXPECT_EQ(peer.connections(), 2u);
}

TEST(Connection, FailingCandidatesAreRetriedWhileTheLiveSessionKeepsTheFeed) {
  WsPeerOptions po;
  po.upgrades = {WsUpgrade::Accept, WsUpgrade::Close, WsUpgrade::Close, WsUpgrade::Accept};
  WsPeer peer(po);
  ConnectionOptions o = quiet_options(peer.url());
  o.rotate_after_ms = 30;
  o.backoff_start_ms = 10;
  o.backoff_jitter = 0;
  Feed<> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.live());
  const std::size_t mark = f.handler.states.size();
  ASSERT_TRUE(f.until([&] { return peer.connections() >= 4 && peer.client_closed(0); }));
  EXPECT_EQ(f.handler.states.size(), mark) << state_list(f.handler.states);
  EXPECT_EQ(f.conn->state(), S::Live);
  peer.send(3, test::ws_text("from the survivor"));
  ASSERT_TRUE(f.until([&] { return !f.handler.texts.empty(); }));
  EXPECT_EQ(f.handler.texts.back(), "from the survivor");
}

TEST(Connection, CandidateStuckOpeningTimesOutWithoutTouchingTheLiveSession) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.defer_live = true;
  o.rotate_after_ms = 30;
  o.connect_timeout_ms = 80;
  o.backoff_start_ms = 10;
  Feed<> f(std::move(o));
  install_logon(f);
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return logon_sent(peer, 0); }));
  peer.send(0, test::ws_text("logon-ok"));
  ASSERT_TRUE(f.live());
  const std::size_t mark = f.handler.states.size();
  // Candidate 1 never gets its logon reply.
  ASSERT_TRUE(f.until([&] { return peer.client_closed(1) && peer.connections() >= 3; }));
  EXPECT_EQ(f.handler.states.size(), mark);
  EXPECT_FALSE(peer.client_closed(0));
  peer.send(0, test::ws_text("still here"));
  ASSERT_TRUE(f.until([&] { return !f.handler.texts.empty() && f.handler.texts.back() == "still here"; }));
}

TEST(Connection, SendDuringARotationGoesToTheUpgradedCandidate) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.defer_live = true;
  o.rotate_after_ms = 30;
  Feed<> f(std::move(o));
  install_logon(f);
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return logon_sent(peer, 0); }));
  peer.send(0, test::ws_text("logon-ok"));
  ASSERT_TRUE(f.live());
  ASSERT_TRUE(f.until([&] { return f.handler.opens == 2; }));
  ASSERT_TRUE(f.conn->send(kWsText, "order", 5));
  ASSERT_TRUE(f.until([&] { return peer.count(1, kWsText) == 2; }));
  EXPECT_EQ(peer.frames(1).back().payload, "order");
  EXPECT_EQ(peer.count(0, kWsText), 1u) << "only the first logon went to the live session";
}

// ---- sending ----------------------------------------------------------------------------

TEST(Connection, CorkedBatchOf32FramesLeavesInOneWrite) {
  WsPeer peer;
  Feed<ConnCountingStream> f(quiet_options(peer.url()));
  f.conn->start();
  ASSERT_TRUE(f.live());
  const int before = ConnCountingStream::writes.load();
  f.conn->cork();
  for (int i = 0; i < 32; ++i) {
    const std::string order = "{\"id\":" + std::to_string(i) + "}";
    ASSERT_TRUE(f.conn->send(kWsText, order.data(), order.size()));
  }
  EXPECT_EQ(ConnCountingStream::writes.load(), before);
  f.conn->uncork();
  EXPECT_EQ(ConnCountingStream::writes.load(), before + 1);
  ASSERT_TRUE(f.until([&] { return peer.count(0, kWsText) == 32; }));
  EXPECT_EQ(peer.frames(0)[31].payload, "{\"id\":31}");
}

TEST(Connection, UncorkAfterTheCorkedSessionWasReplacedFlushesNothing) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.backoff_jitter = 0;
  Feed<ConnCountingStream> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.live());
  f.conn->cork();
  ASSERT_TRUE(f.conn->send(kWsText, "stuck", 5));
  peer.close(0);
  ASSERT_TRUE(f.until([&] { return peer.connections() == 2 && f.handler.current == S::Live; }));
  const int before = ConnCountingStream::writes.load();
  ASSERT_TRUE(f.conn->send(kWsText, "fresh", 5));
  EXPECT_EQ(ConnCountingStream::writes.load(), before + 1) << "the new session is not corked";
  f.conn->uncork();
  EXPECT_EQ(ConnCountingStream::writes.load(), before + 1);
  ASSERT_TRUE(f.until([&] { return peer.count(1, kWsText) == 1; }));
  EXPECT_EQ(peer.count(0, kWsText), 0u);
}

TEST(Connection, UncorkCheckedTellsWhetherTheBatchGotOut) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  o.backoff_jitter = 0;
  Feed<ConnCountingStream> f(std::move(o));
  EXPECT_EQ(f.conn->uncork_checked(), 0) << "nothing corked";
  f.conn->start();
  ASSERT_TRUE(f.live());
  f.conn->cork();
  ASSERT_TRUE(f.conn->send(kWsText, "a", 1));
  ASSERT_TRUE(f.conn->send(kWsText, "b", 1));
  EXPECT_EQ(f.conn->uncork_checked(), 0);
  ASSERT_TRUE(f.until([&] { return peer.count(0, kWsText) == 2; }));
  // The corked session is replaced before the flush: nothing of the batch is written.
  f.conn->cork();
  ASSERT_TRUE(f.conn->send(kWsText, "stuck", 5));
  peer.close(0);
  ASSERT_TRUE(f.until([&] { return peer.connections() == 2 && f.handler.current == S::Live; }));
  EXPECT_EQ(f.conn->uncork_checked(), 1);
  EXPECT_EQ(peer.count(0, kWsText), 2u);
}

TEST(Connection, SendWithoutAnOpenSessionIsRefused) {
  WsPeerOptions po;
  po.upgrades = {WsUpgrade::Silent};
  WsPeer peer(po);
  Feed<> f(quiet_options(peer.url()));
  EXPECT_FALSE(f.conn->send(kWsText, "x", 1)) << "Idle";
  f.conn->start();
  ASSERT_TRUE(f.until([&] { return f.conn->state() == S::Upgrading; }));
  EXPECT_FALSE(f.conn->send(kWsText, "x", 1)) << "Upgrading";
  f.conn->cork();
  f.conn->uncork();
}

// ---- attempts ---------------------------------------------------------------------------

TEST(Connection, SourceAddressDecidesWhichEndpointsAreTried) {
  struct Case {
    const char* name;
    std::string source_ip;
    bool connects;
  };
  const Case cases[] = {
      {"IPv4 loopback source", "127.0.0.1", true},
      {"IPv6 source for an IPv4 endpoint", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer;
    ConnectionOptions o = quiet_options(peer.url());
    o.source.source_ip = c.source_ip;
    o.backoff_start_ms = 1000;
    Feed<> f(std::move(o));
    f.conn->start();
    if (c.connects) {
      ASSERT_TRUE(f.live());
    } else {
      ASSERT_TRUE(f.until([&] { return f.handler.current == S::Backoff; }));
      EXPECT_EQ(f.handler.states, (std::vector<S>{S::Resolving, S::Backoff}));
      EXPECT_EQ(peer.connections(), 0u);
    }
  }
}

TEST(Connection, HeadersAreTakenAnewForEveryAttempt) {
  WsPeer peer;
  ConnectionOptions o = quiet_options(peer.url());
  int attempts = 0;
  o.extra_headers = "X-Static: never\r\n";
  o.make_headers = [&attempts] { return "X-Attempt: " + std::to_string(++attempts) + "\r\n"; };
  Feed<> f(std::move(o));
  f.conn->start();
  ASSERT_TRUE(f.live());
  peer.close(0);
  ASSERT_TRUE(f.until([&] { return peer.connections() == 2 && f.handler.current == S::Live; }));
  EXPECT_NE(peer.request(0).find("\r\nX-Attempt: 1\r\n"), std::string::npos);
  EXPECT_NE(peer.request(1).find("\r\nX-Attempt: 2\r\n"), std::string::npos);
  EXPECT_EQ(peer.request(1).find("X-Static"), std::string::npos);

  WsPeer other;
  ConnectionOptions p = quiet_options(other.url());
  p.extra_headers = "X-Api-Key: abc\r\n";
  Feed<> g(std::move(p));
  g.conn->start();
  ASSERT_TRUE(g.live());
  EXPECT_NE(other.request(0).find("\r\nX-Api-Key: abc\r\n\r\n"), std::string::npos);
}

TEST(Connection, EachConnectionDrawsItsOwnJitterUnlessSeeded) {
  ConnectionOptions o;  // the default delays: 250 ms doubling to 30 s
  o.url = "ws://127.0.0.1:1/x";
  Feed<> a(o);
  Feed<> b(o);
  auto draw = [](Backoff& bo) {
    std::vector<uint32_t> v;
    for (int i = 0; i < 8; ++i) v.push_back(bo.next_ms());
    return v;
  };
  EXPECT_NE(draw(a.conn->backoff()), draw(b.conn->backoff())) << "feeds must not reconnect in lockstep";
  a.conn->backoff().reset();
  b.conn->backoff().reset();
  a.conn->backoff().seed(77);
  b.conn->backoff().seed(77);
  EXPECT_EQ(draw(a.conn->backoff()), draw(b.conn->backoff()));
}

}  // namespace
}  // namespace quovix::net
