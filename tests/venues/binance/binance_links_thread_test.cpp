// The venue's channels against loopback peers: which connections, REST channel and tick
// timer connect opens in each start-up situation, how disconnect closes them, the raw
// capture files, the server-time reply and the tick.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_certs.hpp"
#include "support/ws_peer.hpp"
#include "venues/binance/venue_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;

int64_t links_wall_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string time_body(int64_t server_ms) {
  return "{\"serverTime\":" + std::to_string(server_ms) + "}";
}

// A temporary directory removed with its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "qv_bn_links_XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    for (const char* role : {"md", "user", "order"}) ::unlink(file(role).c_str());
    ::unlink((path_ + "/ca.pem").c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& role) const { return path_ + "/bn-" + role + ".jsonl"; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Start {
  ConfigTextMap keys;
  VenueFactoryContext context;
  bool subscribe = true;
};

// One venue on the test thread's reactor, with an md peer, a WebSocket API peer (user and
// order connections) and an HTTP server for REST, all on loopback.
class LinksTest : public ::testing::Test {
 protected:
  LinksTest() : reactor(net::ReactorBackend::epoll) {
    md_ring = make_msg_ring(1 << 16);
    ev_ring = make_msg_ring(1 << 16);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    rest.on("GET", "/api/v3/time", FakeReply{200, "OK", {}, time_body(links_wall_ms())});
    rest.set_default(FakeReply{200, "OK", {}, "{}"});
    EXPECT_EQ(symbols.insert(0, 0, "BTCUSDT"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(symbols.insert(0, 1, "ETHUSDT"), InstrumentIndex::InsertResult::Ok);
    table = std::make_unique<InstrumentTable>();
    for (uint32_t i = 0; i < 2; ++i) {
      Instrument& in = table->instruments[i];
      in.id = i;
      in.venue = 0;
      in.flags = kInstrumentEnabled;
      const char* s = i == 0 ? "BTCUSDT" : "ETHUSDT";
      std::memcpy(in.symbol, s, 7);
      in.symbol_len = 7;
    }
    table->count = 2;
  }

  ~LinksTest() override {
    venue.reset();
    (void)quovix::test::drain_log();
  }

  VenueConfig config(ConfigTextMap keys, WsPeer& md_peer, WsPeer& api_peer) {
    VenueConfig t = test::venue_table(std::move(keys));
    t.ws_url = md_peer.url("/ws");
    t.ws_api_url = api_peer.url("/ws-api/v3");
    t.rest_url = rest.url();
    return t;
  }

  void make(Start s) { make(std::move(s), md, api); }
  void make(Start s, WsPeer& md_peer, WsPeer& api_peer) {
    std::unique_ptr<Venue> v = make_binance_spot_venue(
        VenueId{0}, config(std::move(s.keys), md_peer, api_peer), s.context);
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    venue->attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
    if (s.subscribe) {
      const uint32_t ids[] = {0, 1};
      venue->subscribe(ids, 2);
    }
    (void)quovix::test::drain_log();
  }

  // Polls the reactor until done() holds; false after two seconds.
  template <class F>
  bool pump(F done) {
    // A bound, not a figure: an instrumented build on a loaded machine may take seconds
    // over a TLS handshake.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      reactor.poll(1);
    }
    return true;
  }

  // Link states published on a ring since the last call.
  static std::vector<int> take(MsgRing& ring) {
    std::vector<int> out;
    while (const uint8_t* e = ring.front()) {
      if (e[4] == 14) out.push_back(e[64]);
      ring.pop();
    }
    return out;
  }

  FakeHttpServer rest;
  WsPeer md;
  WsPeer api;
  net::Reactor reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<BinanceVenue> venue;
};

using Events = std::vector<int>;

// What connect opens, and what open_private_channels adds, by start-up situation.
TEST_F(LinksTest, ConnectOpensByStartupSituation) {
  struct Case {
    const char* name;
    ConfigTextMap keys;
    uint8_t orders_off;
    uint8_t pool_primary;
    bool request_private;  // request_private_channels before connect
    bool open_early;       // open_private_channels before connect
    // After connect.
    bool rest_channel, md_conn, user_conn, order_conn, tick;
    const char* log;
    // After open_private_channels.
    bool later_md, later_user, later_order;
    const char* later_log;
  };
  const Case cases[] = {
      {"everything now", {}, 0, 255, false, false, true, true, true, true, true,
       "bn: connecting (dry_run=false, user_stream=1, ws_orders=true, pool_member=false, private=now)",
       true, true, true, nullptr},
      {"dry run", {}, 1, 255, true, false, true, true, false, false, true,
       "bn: connecting (dry_run=true, user_stream=3, ws_orders=true, pool_member=false, private=now)",
       true, false, false, nullptr},
      {"deferred", {}, 0, 255, true, false, true, true, false, false, true,
       "bn: connecting (dry_run=false, user_stream=1, ws_orders=true, pool_member=false, private=deferred)",
       true, true, true, "bn: opening the private channels"},
      {"deferred pool member", {}, 0, 1, true, false, false, false, false, false, false,
       "bn: pool member waiting for the private channels", false, true, true,
       "bn: connecting (dry_run=false, user_stream=1, ws_orders=true, pool_member=true, private=now)"},
      {"released before connect", {}, 0, 255, true, true, true, true, true, true, true,
       "private=now", true, true, true, nullptr},
      {"rest orders, no user stream", {{"order_api", "rest"}, {"user_stream", "none"}}, 0, 255,
       false, false, true, true, false, false, true,
       "bn: connecting (dry_run=false, user_stream=3, ws_orders=false, pool_member=false, private=now)",
       true, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start s;
    s.keys = c.keys;
    s.context.orders_off = c.orders_off;
    s.context.pool_primary = c.pool_primary;
    s.subscribe = c.pool_primary == 255;
    make(s);
    if (c.request_private) {
      EXPECT_EQ(venue->request_private_channels(), c.orders_off == 0);
    }
    if (c.open_early) venue->open_private_channels();
    venue->connect(reactor);
    std::string log = quovix::test::drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(venue->rest_channel() != nullptr, c.rest_channel);
    EXPECT_EQ(venue->has_connection(kRoleMd), c.md_conn);
    EXPECT_EQ(venue->has_connection(kRoleUser), c.user_conn);
    EXPECT_EQ(venue->has_connection(kRoleOrder), c.order_conn);
    EXPECT_EQ(venue->tick_timer() != 0, c.tick);
    if (c.md_conn) {
      EXPECT_NE(venue->connection_state(kRoleMd), 0);  // started
    }

    venue->open_private_channels();
    log = quovix::test::drain_log();
    if (c.later_log != nullptr) {
      EXPECT_NE(log.find(c.later_log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("private channels"), std::string::npos) << log;
    }
    EXPECT_TRUE(venue->rest_channel() != nullptr);
    EXPECT_EQ(venue->has_connection(kRoleMd), c.later_md);
    EXPECT_EQ(venue->has_connection(kRoleUser), c.later_user);
    EXPECT_EQ(venue->has_connection(kRoleOrder), c.later_order);
    EXPECT_NE(venue->tick_timer(), 0u);
    EXPECT_FALSE(venue->private_deferred());
    venue->disconnect();
    venue.reset();
  }
}

TEST_F(LinksTest, ConnectBeforeAttachIsRefused) {
  std::unique_ptr<Venue> v =
      make_binance_spot_venue(VenueId{0}, config({}, md, api), VenueFactoryContext{});
  try {
    v->connect(reactor);
    FAIL() << "connect without attach";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "BinanceVenue::connect before attach");
  }
}

TEST_F(LinksTest, BadMarketDataUrlIsRefusedOnTheVenueThread) {
  // The factory refuses it too; built directly, the venue thread's guard is what is left.
  BinanceVenueConfig c;
  c.name = "bn";
  c.ws_url = "no url";
  c.rest_url = rest.url();
  c.orders_off = 1;
  c.user_stream = kUserStreamNone;
  BinanceVenue v(VenueId{0}, c);
  v.attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
  try {
    v.connect(reactor);
    FAIL() << "connect with a bad md url";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "binance: bad market-data url no url");
  }
  EXPECT_FALSE(v.has_connection(kRoleMd));
  v.disconnect();
}

TEST_F(LinksTest, MarketDataUpgradeCarriesTheStreamsAndGoesLive) {
  make({{{"user_stream", "none"}}, {}, true});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->connection_state(kRoleMd) == 7; }));
  EXPECT_FALSE(venue->connection_tls(kRoleMd));
  EXPECT_NE(md.request(0).find("GET /ws?streams=btcusdt@depth@100ms/btcusdt@bookTicker/btcusdt@trade/"
                               "ethusdt@depth@100ms/ethusdt@bookTicker/ethusdt@trade HTTP/1.1"),
            std::string::npos)
      << md.request(0);
  EXPECT_EQ(md.request(0).find("X-MBX-APIKEY"), std::string::npos);
  EXPECT_EQ(take(*md_ring), Events{2});
  EXPECT_EQ(venue->link_bytes(kRoleMd).status, 2);
  // The connect's server-time request went out on the REST channel.
  ASSERT_TRUE(rest.wait_requests(1));
  EXPECT_EQ(rest.requests().at(0).target, "/api/v3/time");
}

TEST_F(LinksTest, SbeUpgradeSendsTheApiKey) {
  WsPeer sbe;
  test::KeyDir keys;
  make({{{"user_stream", "none"},
         {"order_api", "rest"},
         {"md_format", "sbe"},
         {"sbe_ws_url", sbe.url("/")},
         {"key_type", "ed25519"},
         {"private_key_file", keys.path("ed25519.pem")}},
        {},
        true});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return sbe.upgraded(0); }));
  const std::string head = sbe.request(0);
  EXPECT_NE(head.find("GET /stream?streams=btcusdt@depth/btcusdt@bestBidAsk/btcusdt@trade/"), std::string::npos)
      << head;
  EXPECT_NE(head.find("X-MBX-APIKEY: key\r\n"), std::string::npos) << head;
  EXPECT_EQ(md.connections(), 0u);
}

TEST_F(LinksTest, TlsVariantForWss) {
  WsPeerOptions o;
  o.tls = true;
  WsPeer tls_md(o);
  TempDir dir;
  const std::string ca = dir.path() + "/ca.pem";
  std::ofstream(ca) << quovix::test::test_certs().ca;
  VenueConfig t = config({{"user_stream", "none"}, {"order_api", "rest"}}, tls_md, api);
  t.ca_file = ca;
  std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{0}, t, VenueFactoryContext{});
  venue.reset(static_cast<BinanceVenue*>(v.release()));
  venue->attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
  const uint32_t ids[] = {0};
  venue->subscribe(ids, 1);
  venue->connect(reactor);
  EXPECT_TRUE(venue->connection_tls(kRoleMd));
  ASSERT_TRUE(pump([&] { return venue->connection_state(kRoleMd) == 7; })) << tls_md.error();
  EXPECT_EQ(tls_md.error(), "");
}

TEST_F(LinksTest, ConnectTwiceAndDisconnectTwice) {
  make({{{"user_stream", "none"}}, {}, true});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] {
    return venue->connection_state(kRoleMd) == 7 && venue->connection_state(kRoleOrder) == 7;
  }));
  const std::string md_url = venue->connection_url(kRoleMd);
  venue->connect(reactor);  // nothing new
  for (int i = 0; i < 20; ++i) reactor.poll(1);
  EXPECT_EQ(md.connections(), 1u);
  EXPECT_EQ(api.connections(), 1u);
  EXPECT_EQ(take(*md_ring), Events{2});
  EXPECT_EQ(take(*ev_ring), Events{2});
  (void)quovix::test::drain_log();

  venue->disconnect();
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->rest_channel(), nullptr);
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(venue->connection_state(kRoleMd), 0);
  EXPECT_EQ(venue->connection_state(kRoleOrder), 0);
  EXPECT_EQ(take(*md_ring), Events{0});
  EXPECT_EQ(take(*ev_ring), Events{0});
  // The live order channel is closed with 1000 "client closing" and no cancel-all starts.
  ASSERT_TRUE(quovix::test::eventually([&] { return api.close_code(0) >= 0; }));
  EXPECT_EQ(api.close_code(0), 1000);
  bool reason = false;
  for (const auto& f : api.frames(0)) {
    if (f.opcode == 8) reason = f.payload.substr(2) == "client closing";
  }
  EXPECT_TRUE(reason);
  EXPECT_EQ(venue->cancel_all_starts(), 0u);
  ASSERT_TRUE(quovix::test::eventually([&] { return md.close_code(0) >= 0; }));
  EXPECT_EQ(md.close_code(0), 1000);
  // The published status shows everything down.
  const VenueStatus st = venue->read_status();
  EXPECT_EQ(st.md_state, 0);
  EXPECT_EQ(st.order_state, 0);

  venue->disconnect();  // closes nothing more
  for (int i = 0; i < 20; ++i) reactor.poll(1);
  EXPECT_EQ(api.count(0, 8), 1u);
  EXPECT_EQ(take(*md_ring), Events{});
  EXPECT_EQ(take(*ev_ring), Events{});
  for (const auto& r : rest.requests()) EXPECT_NE(r.method, "DELETE") << r.target;
}

TEST_F(LinksTest, RestartOfTheMarketDataConnection) {
  make({{{"user_stream", "none"}, {"order_api", "rest"}}, {}, true});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->connection_state(kRoleMd) == 7; }));
  (void)take(*md_ring);
  venue->restart_md_connection();
  ASSERT_TRUE(pump([&] { return md.connections() == 2 && venue->connection_state(kRoleMd) == 7; }));
  ASSERT_TRUE(quovix::test::eventually([&] { return md.close_code(0) >= 0; }));
  EXPECT_EQ(md.close_code(0), 1000);
  EXPECT_EQ(take(*md_ring), (Events{0, 2}));
}

// A private link whose peer stops answering, socket open, is found silent within dead_ms
// (the client pings) and goes the road of a lost link: down, a new connection, a
// reconciliation round. A peer that answers the pings keeps it live past dead_ms.
TEST_F(LinksTest, SilentPrivateLinkIsFoundWithinDeadMsAndReconnected) {
  rest.on("POST", "/api/v3/userDataStream", FakeReply{200, "OK", {}, R"({"listenKey":"LK"})"});
  struct Case {
    const char* name;
    ConfigTextMap keys;
    uint8_t role;
    const char* upgrade;  // the request line of the link's connection
  };
  const Case cases[] = {
      {"order channel", {{"user_stream", "none"}, {"dead_ms", "3000"}}, kRoleOrder, "GET /ws-api/v3 "},
      {"listen-key user stream",
       {{"user_stream", "listen_key"}, {"order_api", "rest"}, {"dead_ms", "3000"}},
       kRoleUser,
       "GET /ws/LK "},
  };
  using Clock = std::chrono::steady_clock;
  const auto pump_for = [&](auto done, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() > until) return false;
      reactor.poll(1);
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer md_peer;
    WsPeer api_peer;
    WsPeer& peer = c.role == kRoleOrder ? api_peer : md_peer;
    make({c.keys, {}, true}, md_peer, api_peer);
    venue->connect(reactor);
    const auto link_conn = [&]() -> std::optional<std::size_t> {
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < peer.connections(); ++i) {
        if (peer.request(i).rfind(c.upgrade, 0) == 0) found = i;
      }
      return found;
    };
    ASSERT_TRUE(pump_for([&] { return venue->connection_state(c.role) == 7 && link_conn(); },
                         std::chrono::seconds(10)));
    const std::size_t first = *link_conn();

    // Quiet but answering: pongs keep the link up past dead_ms.
    const auto quiet_until = Clock::now() + std::chrono::milliseconds(4500);
    (void)pump_for([&] { return Clock::now() > quiet_until; }, std::chrono::seconds(10));
    EXPECT_EQ(*link_conn(), first);
    const auto up = [&] {
      const uint8_t status = venue->link_bytes(c.role).status;
      return status == 2 || status == 3;  // live or stale
    };
    EXPECT_TRUE(up());
    EXPECT_EQ(venue->link_reconcile_requests(2), 0u);

    // Silent, connection kept: found within the bound, reconnected, a round asked.
    peer.set_silent(first, true);
    const auto silent_at = Clock::now();
    ASSERT_TRUE(pump_for([&] { return !up(); }, std::chrono::seconds(10)));
    const auto noticed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_at).count();
    // Not before a silence of dead_ms, which counts from the last byte: the last pong of the
    // client ping (every dead_ms / 3) may have come up to a second before the peer fell silent.
    EXPECT_GE(noticed_ms, 2000);
    EXPECT_LE(noticed_ms, 4500);
    ASSERT_TRUE(pump_for(
        [&] {
          return *link_conn() != first && venue->connection_state(c.role) == 7 &&
                 venue->link_reconcile_requests(2) == 1;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(quovix::test::eventually([&] { return peer.client_closed(first) || !peer.open(first); }));
    venue->disconnect();
    venue.reset();
  }
}

TEST_F(LinksTest, CaptureFilesRecordEveryFrame) {
  TempDir dir;
  Start s{{{"user_stream", "none"}}, {}, true};
  s.context.record_dir = dir.path();
  make(s);
  venue->connect(reactor);
  EXPECT_TRUE(venue->recorder(kRoleMd).is_open());
  EXPECT_TRUE(venue->recorder(kRoleUser).is_open());
  EXPECT_TRUE(venue->recorder(kRoleOrder).is_open());
  ASSERT_TRUE(pump([&] { return venue->connection_state(kRoleMd) == 7 && venue->connection_state(kRoleOrder) == 7; }));
  md.send(0, quovix::test::ws_text("{\"stream\":\"x\",\n\"data\":{}}"));
  md.send(0, quovix::test::ws_binary(std::string("\x01\xab", 2)));
  api.send(0, quovix::test::ws_text("{\"id\":\"zz\",\"status\":200}"));
  // Frames arrive in order; wait for the last of each connection through the files.
  ASSERT_TRUE(pump([&] {
    venue->recorder(kRoleMd).flush();
    venue->recorder(kRoleOrder).flush();
    return read_file(dir.file("md")).find("01ab") != std::string::npos &&
           read_file(dir.file("order")).find("zz") != std::string::npos;
  }));
  venue->disconnect();
  const std::string md_lines = read_file(dir.file("md"));
  // stamp, tab, message with its newline turned into a space, newline; binary as hex.
  const auto tab = md_lines.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_GT(std::stoll(md_lines.substr(0, tab)), 0);
  EXPECT_EQ(md_lines.substr(tab + 1, md_lines.find('\n') - tab - 1), "{\"stream\":\"x\", \"data\":{}}");
  EXPECT_NE(md_lines.find("\t01ab\n"), std::string::npos);
  EXPECT_NE(read_file(dir.file("order")).find("\t{\"id\":\"zz\",\"status\":200}\n"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("user")), "");
}

TEST_F(LinksTest, ServerTimeReplies) {
  struct Case {
    const char* name;
    FakeReply reply;
    int64_t replies, errors;
    bool offset_set;
    bool warned;
  };
  // The time bodies are written just before connect (ahead of the wall clock by the
  // case's lead), so a slow build does not age them.
  const Case cases[] = {
      {"ok, near", FakeReply{200, "OK", {}, "0"}, 1, 0, true, false},
      {"ok, 5 s ahead", FakeReply{200, "OK", {}, "5000"}, 1, 0, true, true},
      {"503", FakeReply{503, "Service Unavailable", {}, "5000"}, 1, 1, false, false},
      {"no serverTime", FakeReply{200, "OK", {}, "{\"x\":1}"}, 1, 0, false, false},
      // Stamped when asked, answered 1.5 s later: taken at its arrival it would read as
      // 1.5 s behind, so it is not taken and the next tick asks again.
      {"1.5 s late", FakeReply{200, "OK", {}, "0", false, 1500}, 1, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Orders off: a venue sending orders also starts its start-up sweep over REST.
    VenueFactoryContext orders_off;
    orders_off.orders_off = 1;
    Start s{{{"user_stream", "none"}, {"order_api", "rest"}}, orders_off, false};
    VenueConfig t = config(s.keys, md, api);
    t.rest_url = server.url();
    std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{0}, t, s.context);
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    venue->attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
    (void)quovix::test::drain_log();
    FakeReply reply = c.reply;
    if (reply.body[0] != '{') reply.body = time_body(links_wall_ms() + std::stoll(reply.body));
    server.on("GET", "/api/v3/time", reply);
    venue->connect(reactor);
    EXPECT_TRUE(venue->server_time_in_flight());
    venue->request_server_time();  // one in flight: nothing more
    ASSERT_TRUE(pump([&] { return !venue->server_time_in_flight(); }));
    venue->publish_status();
    const VenueStatus st = venue->read_status();
    EXPECT_EQ(st.rest_replies, c.replies);
    EXPECT_EQ(st.rest_errors, c.errors);
    EXPECT_EQ(server.request_count(), 1u);
    if (c.offset_set) {
      EXPECT_NE(venue->clock_measured_ns(), 0);
      const int64_t expect = c.warned ? 5000 : 0;
      EXPECT_NEAR(static_cast<double>(venue->clock_offset_ms()), static_cast<double>(expect), 500.0);
      EXPECT_EQ(st.clock_offset_ms, venue->clock_offset_ms());
    } else {
      EXPECT_EQ(venue->clock_measured_ns(), 0);
      EXPECT_EQ(venue->clock_offset_ms(), 0);
    }
    const std::string log = quovix::test::drain_log();
    EXPECT_EQ(log.find("clock offset to venue is") != std::string::npos, c.warned) << log;
    const bool late = c.reply.delay_ms > 1000;
    EXPECT_EQ(log.find("server time reply took") != std::string::npos, late) << log;
    EXPECT_EQ(venue->clock_resync_wanted(), late);
    if (c.warned) {
      EXPECT_NE(log.find("ms (recvWindow 3000 ms)"), std::string::npos) << log;
    }
    venue->disconnect();
    venue.reset();
  }
}

TEST_F(LinksTest, TimeReplyAlignsTheRateWindows) {
  Start s{{{"user_stream", "none"}, {"order_api", "rest"}}, {}, false};
  make(s);
  SharedRate& rate = venue->rate();
  ASSERT_TRUE(rate.install_order_window(100, 10'000'000'000));
  ASSERT_TRUE(rate.install_order_window(100, 86'400'000'000'000));
  const int64_t mono = net::Reactor::monotonic_ns();
  // The 10 s window's period is over; the day window's is not.
  rate.order_windows[0].start = mono - 20'000'000'000;
  rate.order_windows[0].used = 7;
  rate.order_windows[1].start = mono - 1'000'000'000;
  rate.order_windows[1].used = 9;
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->clock_measured_ns() != 0; }));
  for (const RateWindow& w : {rate.order_windows[0], rate.order_windows[1]}) {
    // Window start in venue time falls on a whole multiple of the interval.
    const int64_t venue_start = w.start + w.offset;
    EXPECT_EQ(((venue_start % w.interval) + w.interval) % w.interval, 0) << w.interval;
    EXPECT_EQ(w.offset, rate.clock_offset);
  }
  EXPECT_EQ(rate.order_windows[0].used, 0u);
  EXPECT_EQ(rate.order_windows[1].used, 9u);
  venue->disconnect();
}

TEST_F(LinksTest, TickWorksOnlyWhileConnected) {
  Start s{{{"user_stream", "none"}, {"order_api", "rest"}}, {}, false};
  make(s);
  const int64_t now = net::Reactor::monotonic_ns();
  venue->tick(now);  // not connected: nothing, and no timer
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(reactor.live_timers(), 0u);
  EXPECT_EQ(venue->read_status().md_state, 0);

  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->clock_measured_ns() != 0 && venue->connection_state(kRoleMd) == 7; }));
  const uint64_t armed = venue->tick_timer();
  ASSERT_NE(armed, 0u);
  // A tick soon after the sync publishes, keeps the armed timer and asks no time.
  venue->tick(net::Reactor::monotonic_ns());
  EXPECT_EQ(venue->tick_timer(), armed);
  EXPECT_FALSE(venue->server_time_in_flight());
  EXPECT_EQ(venue->read_status().md_state, 2);
  EXPECT_EQ(venue->read_status().books_subscribed, 0u);
  // Thirty minutes and a nanosecond later the time is asked again.
  venue->tick(venue->clock_measured_ns() + 1'800'000'000'000);
  EXPECT_TRUE(venue->server_time_in_flight());
  ASSERT_TRUE(pump([&] { return !venue->server_time_in_flight(); }));
  std::size_t times = 0;
  for (const auto& r : rest.requests()) times += r.target == "/api/v3/time" ? 1 : 0;
  EXPECT_EQ(times, 2u);

  venue->disconnect();
  venue->tick(net::Reactor::monotonic_ns());
  EXPECT_EQ(venue->tick_timer(), 0u);
}

TEST_F(LinksTest, DestroyingAConnectedVenueCancelsItsTimers) {
  make({{}, {}, true});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->connection_state(kRoleMd) == 7; }));
  EXPECT_GT(reactor.live_timers(), 0u);
  venue.reset();
  EXPECT_EQ(reactor.live_timers(), 0u);
  for (int i = 0; i < 10; ++i) reactor.poll(1);  // nothing of the venue is left to run
}

// A reader on another thread copies whole blocks while the venue thread publishes every
// 10 us: md Live is published with an even reconnect count, md down with an odd one.
TEST(BinanceStatusThreadTest, ReadStatusBesideAPublishingThreadGetsWholeBlocks) {
  std::unique_ptr<Venue> v =
      make_binance_spot_venue(VenueId{0}, test::venue_table(), VenueFactoryContext{});
  auto* venue = static_cast<BinanceVenue*>(v.get());
  venue->attach(nullptr, nullptr, nullptr, nullptr, nullptr);
  std::atomic<bool> done{false};
  std::atomic<bool> reading{false};
  constexpr int kRounds = 3000;
  std::thread writer([&] {
    while (!reading.load()) std::this_thread::yield();  // a loaded machine may start us late
    const auto pace = [] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    for (int i = 0; i < kRounds; ++i) {
      venue->on_md_state(7);
      venue->publish_status();  // md 2, reconnects 2i
      pace();
      venue->on_md_state(10);
      venue->publish_status();  // md 0, reconnects 2i + 1
      pace();
      venue->on_md_state(10);  // unpublished: reconnects 2i + 2
    }
    done.store(true);
  });
  uint64_t reads = 0;
  uint64_t bad = 0;
  int64_t last = 0;
  while (!done.load()) {
    reading.store(true);
    const VenueStatus st = venue->read_status();
    ++reads;
    const bool live = st.md_state == 2;
    if (st.reconnects == 0 && st.md_state == 0) continue;  // nothing published yet
    if (st.reconnects < last || live != (st.reconnects % 2 == 0) || (st.md_state != 0 && !live)) {
      ++bad;
      ADD_FAILURE() << "md_state " << int(st.md_state) << " reconnects " << st.reconnects << " after " << last;
    }
    last = st.reconnects;
  }
  writer.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(venue->read_status().reconnects, 2 * kRounds - 1);
}

}  // namespace
}  // namespace quovix::venues::binance
