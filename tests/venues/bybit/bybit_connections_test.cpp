// The venue's connections against loopback peers: what connect opens (the md connection
// on ws_url, the REST channel, the tick timer, the capture files), the subscription and
// resubscription frames and pings the md connection carries, how its states become link
// events, and how disconnect closes everything, repeatably.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/bybit_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/ws_peer.hpp"
#include "venues/bybit/bybit_links_rig.hpp"

namespace quovix::venues::bybit {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;
using test::AttachRig;
using test::count_of;
using test::drain;
using test::link_states;
using test::log_lines;
using test::resync_reasons;

constexpr const char* kConnPath = "/v5/public/linear";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "qv_by_links_XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    for (const char* role : {"md", "private", "trade"}) ::unlink(file(role).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& role) const { return path_ + "/by-" + role + ".jsonl"; }

 private:
  std::string path_;
};

class BybitLinks : public ::testing::Test, protected AttachRig {
 protected:
  BybitLinks() : reactor(net::ReactorBackend::epoll) {
    FakeReply time;
    time.body = R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":"1700000000","timeNano":"1700000000000000000"},"time":1700000000000})";
    rest.on("GET", "/v5/market/time", time);
    for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT"}) add(s);
  }
  ~BybitLinks() override {
    venue.reset();
    (void)log_lines();
  }

  void make(const std::string& ws_url, std::vector<uint32_t> ids = {0, 1},
            BybitVenueConfig config = test::rig_config(BybitCategory::Linear)) {
    config.ws_url = ws_url;
    config.rest_url = rest.url();
    venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(config));
    attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    (void)log_lines();
  }

  // Polls the reactor until done() holds; false after the bound (an instrumented build on
  // a loaded machine may take seconds over a TLS handshake).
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

  // The text frames connection conn of the peer received.
  std::vector<std::string> texts(WsPeer& peer, std::size_t conn) {
    std::vector<std::string> out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  bool received(WsPeer& peer, std::size_t conn, std::size_t n) {
    return peer.connections() > conn && texts(peer, conn).size() >= n;
  }

  FakeHttpServer rest;
  net::Reactor reactor;
  std::unique_ptr<BybitVenue> venue;
};

const char* const kConnRequest =
    R"({"req_id":"md0","op":"subscribe","args":["orderbook.50.BTCUSDT","orderbook.1.BTCUSDT",)"
    R"("publicTrade.BTCUSDT","tickers.BTCUSDT","orderbook.50.ETHUSDT","orderbook.1.ETHUSDT",)"
    R"("publicTrade.ETHUSDT","tickers.ETHUSDT"]})";

TEST_F(BybitLinks, ConnectOpensMdAndRestAndDisconnectClosesThemRepeatably) {
  WsPeer peer;
  make(peer.url(kConnPath));
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    venue->connect(reactor);
    EXPECT_TRUE(venue->connected());
    EXPECT_FALSE(venue->private_channels());
    ASSERT_NE(venue->rest_channel(), nullptr);
    EXPECT_NE(venue->tick_timer(), 0u);
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, round, 1); }));
    EXPECT_EQ(peer.target(round), kConnPath);
    EXPECT_EQ(texts(peer, round), (std::vector<std::string>{kConnRequest}));
    EXPECT_FALSE(venue->channel(0).tls);
    EXPECT_TRUE(venue->book(0).active);
    EXPECT_EQ(link_states(drain(*md_ring)), (std::vector<int>{2}));
    EXPECT_TRUE(rest.wait_requests(round + 1));

    venue->disconnect();
    EXPECT_FALSE(venue->connected());
    EXPECT_EQ(venue->tick_timer(), 0u);
    EXPECT_EQ(venue->rest_channel(), nullptr);
    EXPECT_EQ(venue->md_link(), 0);
    EXPECT_FALSE(venue->book(0).active);
    EXPECT_EQ(venue->channel(0).state, 0);
    EXPECT_EQ(link_states(drain(*md_ring)), (std::vector<int>{0}));
    ASSERT_TRUE(pump([&] { return peer.close_code(round) != -1; }));
    EXPECT_EQ(peer.close_code(round), 1000);
    venue->disconnect();  // a second one does nothing
    EXPECT_TRUE(drain(*md_ring).empty());
  }
  const std::string log = log_lines();
  EXPECT_EQ(count_of(log, "by: connecting (dry_run=true, private=false, ws_orders=true)"), 2u);
  EXPECT_EQ(count_of(log, "by: md channel -> Live"), 2u);
  EXPECT_EQ(count_of(log, "by: md channel lost"), 2u);
  EXPECT_EQ(rest.requests()[0].target, "/v5/market/time");
  EXPECT_TRUE(drain(*ev_ring).empty());
}

TEST_F(BybitLinks, AWssUrlUsesTlsAndAnotherSchemeFailsConnect) {
  WsPeerOptions o;
  o.tls = true;
  WsPeer peer(o);
  BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
  c.insecure_tls = true;  // the peer's test certificate
  make(peer.url(kConnPath), {0}, c);
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2; }));
  EXPECT_TRUE(venue->channel(0).tls);
  venue->disconnect();

  make("http://127.0.0.1:1/v5/public/linear");
  try {
    venue->connect(reactor);
    FAIL() << "connect accepted an http url";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Connection: url scheme must be ws or wss: http://127.0.0.1:1/v5/public/linear");
  }
  // Still connected: disconnect closes whatever was opened.
  EXPECT_TRUE(venue->connected());
  venue->disconnect();
  EXPECT_FALSE(venue->connected());
}

TEST_F(BybitLinks, ConnectBeforeAttachThrowsAndChangesNothing) {
  venue = std::make_unique<BybitVenue>(VenueId{0}, test::rig_config(BybitCategory::Linear));
  try {
    venue->connect(reactor);
    FAIL() << "connect before attach";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "BybitVenue::connect before attach");
  }
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->rest_channel(), nullptr);
}

// Private channels need a live run with both keys; the line says what connect found.
TEST_F(BybitLinks, TheConnectingLineNamesTheChannels) {
  struct Case {
    bool dry_run;
    const char* secret;
    bool ws_orders;
    bool private_channels;
    const char* line;
  };
  const Case cases[] = {
      {true, "s", true, false, "by: connecting (dry_run=true, private=false, ws_orders=true)"},
      {false, "", true, false, "by: connecting (dry_run=false, private=false, ws_orders=true)"},
      {false, "s", false, true, "by: connecting (dry_run=false, private=true, ws_orders=false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    BybitVenueConfig config = test::rig_config(BybitCategory::Linear);
    config.dry_run = c.dry_run;
    config.api_key = "k";
    config.api_secret = c.secret;
    config.ws_orders = c.ws_orders;
    make("ws://127.0.0.1:1/v5/public/linear", {0}, config);
    venue->connect(reactor);
    EXPECT_EQ(venue->private_channels(), c.private_channels);
    EXPECT_EQ(count_of(log_lines(), c.line), 1u);
    venue->disconnect();
  }
}

// A dry run records its md frames only, even with a capture directory.
TEST_F(BybitLinks, ADryRunRecordsOnlyMd) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WsPeerOptions o;
  o.after_upgrade = quovix::test::ws_text(R"({"success":true,"op":"ping"})");
  WsPeer peer(o);
  BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
  c.record_dir = dir.path();
  make(peer.url(kConnPath), {0}, c);
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_stats().frames_received >= 1; }));
  venue->disconnect();
  EXPECT_EQ(::access(dir.file("md").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("private").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("trade").c_str(), F_OK), 0);
}

TEST_F(BybitLinks, SubscribingWhileConnectedReopensMdWithEveryRequest) {
  WsPeer peer;
  make(peer.url(kConnPath), {0});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, 0, 1); }));
  const std::vector<uint32_t> more = {1, 2};
  venue->subscribe(more.data(), more.size());
  EXPECT_EQ(venue->rest_channel()->max_queue(), 44u);  // 3 instruments
  ASSERT_TRUE(pump([&] { return received(peer, 1, 2); }));
  const std::vector<std::string> sent = texts(peer, 1);
  EXPECT_EQ(sent, venue->md_requests());
  EXPECT_NE(sent[0].find("orderbook.50.BTCUSDT"), std::string::npos);
  EXPECT_NE(sent[1].find("tickers.SOLUSDT"), std::string::npos);
  // The old connection went down and its replacement came up.
  EXPECT_EQ(link_states(drain(*md_ring)), (std::vector<int>{2, 0, 2}));
  // A repeat changes no topic and keeps the connection.
  venue->subscribe(more.data(), more.size());
  EXPECT_EQ(venue->channel(0).state, 7);
  venue->disconnect();
}

// While md is live an explicit resync asks each active book for a fresh snapshot; a second
// one within 2 s logs the resyncs again but sends nothing.
TEST_F(BybitLinks, ResyncBooksResubscribesOncePerTwoSeconds) {
  WsPeer peer;
  make(peer.url(kConnPath), {0, 1});
  venue->resync_books();  // not connected: nothing
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, 0, 1); }));
  (void)drain(*md_ring);
  (void)log_lines();
  venue->resync_books();
  ASSERT_TRUE(pump([&] { return received(peer, 0, 5); }));
  const std::vector<std::string> sent = texts(peer, 0);
  EXPECT_EQ(sent[1], R"({"req_id":"unsub","op":"unsubscribe","args":["orderbook.50.BTCUSDT"]})");
  EXPECT_EQ(sent[2], R"({"req_id":"resub","op":"subscribe","args":["orderbook.50.BTCUSDT"]})");
  EXPECT_EQ(sent[3], R"({"req_id":"unsub","op":"unsubscribe","args":["orderbook.50.ETHUSDT"]})");
  EXPECT_EQ(sent[4], R"({"req_id":"resub","op":"subscribe","args":["orderbook.50.ETHUSDT"]})");
  EXPECT_EQ(resync_reasons(drain(*md_ring)), (std::vector<uint32_t>{4, 4}));
  std::string log = log_lines();
  EXPECT_EQ(count_of(log, "by: resubscribing BTCUSDT for a fresh snapshot"), 1u);
  EXPECT_EQ(count_of(log, "book resync (explicit)"), 2u);

  venue->resync_books();
  EXPECT_EQ(resync_reasons(drain(*md_ring)), (std::vector<uint32_t>{4, 4}));
  log = log_lines();
  EXPECT_EQ(count_of(log, "book resync (explicit)"), 2u);
  EXPECT_EQ(count_of(log, "resubscribing"), 0u);
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);
  EXPECT_TRUE(venue->book(0).resubscribe_pending);
  venue->disconnect();
}

// A venue reset (u = 1) asks for a fresh snapshot with an unsubscribe/subscribe pair, at
// most once per 2 s however many resets follow.
TEST_F(BybitLinks, AVenueResetSendsOneResubscriptionPair) {
  WsPeer peer;
  make(peer.url(kConnPath), {0});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, 0, 1); }));
  const auto book = [](const char* type, int u) {
    return quovix::test::ws_text(
        std::string(R"({"topic":"orderbook.50.BTCUSDT","type":")") + type +
        R"(","ts":1700000000000,"data":{"s":"BTCUSDT","b":[],"a":[],"u":)" + std::to_string(u) +
        R"(,"seq":1},"cts":1700000000000})");
  };
  peer.send(0, book("snapshot", 40) + book("delta", 1) + book("delta", 1));
  ASSERT_TRUE(pump([&] { return venue->md_stats().frames_received >= 3 && received(peer, 0, 3); }));
  const std::vector<std::string> sent = texts(peer, 0);
  EXPECT_EQ(sent[1], R"({"req_id":"unsub","op":"unsubscribe","args":["orderbook.50.BTCUSDT"]})");
  EXPECT_EQ(sent[2], R"({"req_id":"resub","op":"subscribe","args":["orderbook.50.BTCUSDT"]})");
  EXPECT_EQ(venue->book(0).resyncs, 2u);
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);
  EXPECT_TRUE(venue->book(0).resubscribe_pending);
  venue->disconnect();
}

// The tick pings the md connection while it is Live or Stale, once ping_interval_ms
// passed since the last ping.
TEST_F(BybitLinks, TheTickPingsALiveOrStaleMd) {
  WsPeer peer;
  BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
  c.ping_interval_ms = 20000;
  c.stale_ms = 300;  // the peer says nothing: md goes stale
  make(peer.url(kConnPath), {0}, c);
  int64_t now = 1'000'000'000'000;
  venue->set_clocks_for_test({}, [&now] { return now; });
  venue->connect(reactor);
  EXPECT_EQ(venue->last_ping_ns(), now);
  ASSERT_TRUE(pump([&] { return venue->md_link() >= 2 && received(peer, 0, 1); }));
  const int64_t start = now;
  const std::string ping = R"({"req_id":"ping","op":"ping"})";
  const auto pings = [&] {
    std::size_t n = 0;
    for (const std::string& t : texts(peer, 0)) n += t == ping ? 1 : 0;
    return n;
  };
  for (int s = 1; s <= 19; ++s) venue->tick(start + s * 1'000'000'000LL);
  EXPECT_EQ(venue->last_ping_ns(), start);
  venue->tick(start + 20'000'000'000LL);
  EXPECT_EQ(venue->last_ping_ns(), start + 20'000'000'000LL);
  ASSERT_TRUE(pump([&] { return pings() == 1; }));
  ASSERT_TRUE(pump([&] { return venue->md_link() == 3; }));
  venue->tick(start + 40'000'000'000LL);
  ASSERT_TRUE(pump([&] { return pings() == 2; }));
  venue->disconnect();
  venue->tick(start + 60'000'000'000LL);  // not connected: nothing
  EXPECT_EQ(venue->last_ping_ns(), start + 40'000'000'000LL);
}

// Against the loopback exchange: the book syncs from its snapshot and follows the deltas,
// a restarted service (u = 1) and a dropped stream each end in a fresh snapshot.
TEST_F(BybitLinks, AgainstTheFakeExchangeTheBookSyncsAndRecovers) {
  quovix::test::BybitFake fake;
  BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
  c.ws_url = fake.ws_url() + kConnPath;
  c.rest_url = fake.rest_url();
  venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(c));
  attach(*venue);
  const uint32_t id = 0;
  venue->subscribe(&id, 1);
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->book(0).synced; }));
  const uint64_t first = venue->book(0).update_id;
  ASSERT_TRUE(pump([&] {
    (void)fake.step();
    return venue->book(0).update_id > first + 2;
  }));
  EXPECT_EQ(venue->book(0).resyncs, 0u);

  fake.reset_update_ids("BTCUSDT");
  ASSERT_TRUE(pump([&] {
    (void)fake.step();
    return venue->book(0).resyncs == 1 && venue->book(0).synced;
  }));
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);
  EXPECT_EQ(fake.count_ops("unsubscribe"), 1u);

  (void)drain(*md_ring);
  fake.drop_streams();
  ASSERT_TRUE(pump([&] {
    return venue->md_reconnects() >= 1 && venue->book(0).active && venue->book(0).synced;
  }));
  const std::vector<int> states = link_states(drain(*md_ring));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], 0);
  EXPECT_EQ(states.back(), 2);
  EXPECT_EQ(venue->md_stats().malformed, 0u);
  venue->disconnect();
}

// The md connection's state reports as they come: only the transitions into Live and
// Stale and the losses reach the engine.
TEST_F(BybitLinks, MdStatesBecomeLinkEvents) {
  make("ws://127.0.0.1:1/v5/public/linear", {0, 1});
  venue->on_md_open();  // both books active
  (void)drain(*md_ring);
  (void)log_lines();
  for (uint8_t s = 1; s <= 7; ++s) venue->on_md_state(s);
  EXPECT_EQ(link_states(drain(*md_ring)), (std::vector<int>{2}));
  EXPECT_EQ(count_of(log_lines(), "by: md channel -> Live"), 1u);
  EXPECT_EQ(venue->status_counts().md_state, 2);

  venue->on_md_state(8);
  const std::vector<test::RingEvent> stale = drain(*md_ring);
  EXPECT_EQ(link_states(stale), (std::vector<int>{3}));
  EXPECT_EQ(resync_reasons(stale), (std::vector<uint32_t>{4, 4}));
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);
  EXPECT_EQ(venue->md_link(), 3);

  venue->on_md_state(7);
  EXPECT_EQ(link_states(drain(*md_ring)), (std::vector<int>{2}));
  test::feed(*venue,
             R"({"topic":"orderbook.50.BTCUSDT","type":"snapshot","ts":1,"data":{"b":[],"a":[],"u":9}})",
             1);
  venue->publish_status();
  EXPECT_EQ(venue->read_status().books_synced, 1u);
  (void)drain(*md_ring);
  venue->on_md_state(10);
  EXPECT_EQ(link_states(drain(*md_ring)), (std::vector<int>{0}));
  EXPECT_EQ(count_of(log_lines(), "by: md channel lost"), 1u);
  EXPECT_EQ(venue->md_reconnects(), 1u);
  EXPECT_EQ(venue->status_counts().reconnects, 1);
  EXPECT_FALSE(venue->book(0).active);
  EXPECT_FALSE(venue->book(1).resubscribe_pending);
  // A book of a lost channel is no longer in sync, whatever its last phase.
  venue->publish_status();
  EXPECT_EQ(venue->read_status().books_synced, 0u);
  EXPECT_EQ(venue->read_status().md_state, 0);

  // Connecting again, then failing again before Live: nothing reaches the engine.
  for (int s : {1, 2, 10, 1, 0}) venue->on_md_state(static_cast<uint8_t>(s));
  EXPECT_TRUE(drain(*md_ring).empty());
  EXPECT_EQ(venue->md_reconnects(), 2u);
  EXPECT_EQ(log_lines().find("md channel"), std::string::npos);
  // resync_books does nothing unless md is Live.
  venue->resync_books();
  EXPECT_TRUE(drain(*md_ring).empty());
}

}  // namespace
}  // namespace quovix::venues::bybit
