// The venue's md connection against loopback peers: what connect opens (the md connection
// on ws_url, the REST channel, the tick timer, the capture files), the login of the tbt
// channels before any subscription, the subscription and resubscription frames and pings
// it carries, and how disconnect closes everything, repeatably.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/okx/okx_venue_rig.hpp"

namespace quovix::venues::okx {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;
using test::count_of;
using test::OkxRig;
using test::rig_config;
using test::rig_drain;
using test::rig_link_states;
using test::rig_log;
using test::rig_resyncs;

// Runs an OkxVenue on a reactor that the tests poll by hand, with a WsPeer as the websocket end
// and a FakeHttpServer as the REST end. A test builds and subscribes the venue with make, connects
// it, and then pumps until the peer or the venue reaches the expected state. Results are read from
// the text frames the peer received, the link states on the md ring, and the log. Draining the
// ring or the log consumes it, so each check covers only what came since the previous drain. In
// the md_link values, 1 is a connection waiting for its login answer, 2 is Live, 3 is stale and 0
// is closed.
constexpr const char* kLinkPath = "/ws/v5/public";

// Owns a fresh directory for the capture files. rmdir removes only an empty directory, so the
// destructor first unlinks the file of each role; a role added to the venue's captures must be
// added there too.
class LinkTempDir {
 public:
  LinkTempDir() {
    std::string tmpl = ::testing::TempDir() + "qv_okx_links_XXXXXX";
    // mkdtemp replaces the X characters inside tmpl itself, so tmpl holds the real path
    // afterwards. On failure the path stays empty, which the test asserts against before using it.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~LinkTempDir() {
    for (const char* role : {"md", "private", "trade"}) ::unlink(file(role).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The okx1 prefix has to match the venue's name, since the tests look for the files under these
  // exact names: role md gives okx1-md.jsonl in the directory.
  std::string file(const std::string& role) const { return path_ + "/okx1-" + role + ".jsonl"; }

 private:
  std::string path_;
};

// The rings come from the OkxRig base, which outlives the members declared here, so the venue can
// still reach them while it is being destroyed.
class OkxLinks : public ::testing::Test, protected OkxRig {
 protected:
  OkxLinks() : reactor(net::ReactorBackend::epoll) {
    FakeReply time;
    time.body = R"({"code":"0","msg":"","data":[{"ts":"1700000000000"}]})";
    // Answers the server time request that connect sends over REST.
    rest.on("GET", "/api/v5/public/time", time);
    // The tests rely on this order for instrument ids: BTC-USDT-SWAP is 0, ETH-USDT is 1 and
    // SOL-USDT is 2.
    for (const char* s : {"BTC-USDT-SWAP", "ETH-USDT", "SOL-USDT"}) add(s);
  }
  ~OkxLinks() override {
    // Destroying the venue before the log is drained keeps its closing lines out of the next
    // test's log.
    venue.reset();
    (void)rig_log();
  }

  // Replaces the venue with one that is attached and subscribed but not connected, so the first
  // connection already carries these ids. The log is emptied last, so later counts start after the
  // setup. With keys false the three credentials are empty strings, which is enough for the public
  // channels.
  void make(const std::string& ws_url, std::vector<uint32_t> ids = {0, 1},
            OkxVenueConfig config = rig_config(), bool keys = false) {
    config.ws_url = ws_url;
    config.rest_url = rest.url();
    venue = std::make_unique<OkxVenue>(VenueId{0}, std::move(config), keys ? "k" : "",
                                       keys ? "s" : "", keys ? "p" : "");
    attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    (void)rig_log();
  }

  // The condition is tested before each poll, so one that already holds returns at once without
  // running the reactor. Between pumps the sockets make no progress unless a test polls directly,
  // which is why even the effects of a disconnect are awaited through here. It gives up after ten
  // seconds and returns false.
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

  // Opcode 1 is a websocket text frame, so control frames such as close do not shift the indexes
  // used by the tests. The venue's keepalive is the text "ping" and is therefore included.
  std::vector<std::string> texts(WsPeer& peer, std::size_t conn) {
    std::vector<std::string> out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  bool received(WsPeer& peer, std::size_t conn, std::size_t n) {
    // The connection count is checked first so that frames are not asked of a connection the peer
    // has not accepted yet. n is the total since that connection opened, not the number since the
    // last call.
    return peer.connections() > conn && texts(peer, conn).size() >= n;
  }

  FakeHttpServer rest;
  net::Reactor reactor;
  std::unique_ptr<OkxVenue> venue;
};

TEST_F(OkxLinks, ConnectOpensMdAndRestAndDisconnectClosesThemRepeatably) {
  WsPeer peer;
  make(peer.url(kLinkPath));
  // The second round reuses the same venue, which shows that disconnect leaves it able to connect
  // again. The round number is also the peer's connection index.
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    venue->connect(reactor);
    EXPECT_TRUE(venue->connected());
    // Live alone is not enough: the link can be up on the venue's side before the peer has read
    // both subscription frames.
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, round, 2); }));
    EXPECT_EQ(peer.target(round), kLinkPath);
    EXPECT_EQ(texts(peer, round), venue->md_requests());
    EXPECT_FALSE(venue->md_channel().tls);
    EXPECT_TRUE(venue->md_feed()->book(0)->armed());
    // Only the step to Live is published; the connecting phase puts no state on the ring.
    EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), (std::vector<int>{2}));
    // The server counts requests over the whole test, so the second round needs two.
    EXPECT_TRUE(rest.wait_requests(round + 1));

    venue->disconnect();
    EXPECT_FALSE(venue->connected());
    EXPECT_EQ(venue->md_link(), 0);
    EXPECT_FALSE(venue->md_feed()->book(0)->armed());
    EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), (std::vector<int>{0}));
    // The peer reports -1 until it has seen a close, and the close frame may still need the
    // reactor after disconnect returns. Code 1000 is the websocket's normal closure.
    ASSERT_TRUE(pump([&] { return peer.close_code(round) != -1; }));
    EXPECT_EQ(peer.close_code(round), 1000);
    venue->disconnect();  // a second one does nothing
    EXPECT_TRUE(rig_drain(*md_ring).empty());
  }
  const std::string log = rig_log();
  EXPECT_EQ(count_of(log,
                     "okx1: connecting (dry_run=true, private=false, ws_orders=true, "
                     "demo=true, depth=books, rest=" +
                         rest.url() + ", ws=" + peer.url(kLinkPath) + ")"),
            2u)
      << log;
  EXPECT_EQ(count_of(log, "okx1: md channel -> Live"), 2u);
  EXPECT_EQ(count_of(log, "okx1: md channel lost"), 2u);
  EXPECT_EQ(rest.requests()[0].target, "/api/v5/public/time");
  EXPECT_TRUE(rig_drain(*ev_ring).empty());
}

TEST_F(OkxLinks, AWssUrlUsesTlsAndConnectBeforeAttachThrows) {
  WsPeerOptions o;
  o.tls = true;
  WsPeer peer(o);
  OkxVenueConfig c = rig_config();
  c.insecure_tls = true;  // the peer's test certificate
  make(peer.url(kLinkPath), {0}, c);
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2; }));
  EXPECT_TRUE(venue->md_channel().tls);
  venue->disconnect();

  // This venue is never attached, so connect must throw before it opens anything; the connected
  // check after the catch confirms that no half-open state remains.
  OkxVenue bare(VenueId{0}, rig_config(), "", "", "");
  try {
    bare.connect(reactor);
    FAIL() << "connect before attach";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "OkxVenue::connect before attach");
  }
  EXPECT_FALSE(bare.connected());
}

// A tbt channel logs in on every upgrade; the subscriptions wait for the venue's answer.
TEST_F(OkxLinks, ATbtChannelLogsInBeforeItsSubscriptionsOnEachUpgrade) {
  WsPeer peer;
  OkxVenueConfig c = rig_config();
  // This depth channel is what makes the login necessary, so the venue is built with keys.
  c.depth_channel = kDepthBooks50Tbt;
  make(peer.url(kLinkPath), {0}, c, /*keys=*/true);
  venue->connect(reactor);
  // connect is called once, before the loop. The second round runs on the connection the venue
  // opens by itself after the peer closes the first.
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pump([&] { return received(peer, round, 1); }));
    // Nothing else goes until the login is answered.
    for (int i = 0; i < 50; ++i) reactor.poll(1);
    std::vector<std::string> sent = texts(peer, round);
    ASSERT_EQ(sent.size(), 1u);
    // rfind with position 0 matches only at the start of the string. The rest of the login is left
    // unchecked because the timestamp and signature change from run to run.
    EXPECT_EQ(sent[0].rfind(R"({"op":"login","args":[{"apiKey":"k","passphrase":"p",)", 0), 0u)
        << sent[0];
    EXPECT_EQ(venue->md_link(), 1);
    peer.send(round,
              quovix::test::ws_text(R"({"event":"login","code":"0","msg":"","connId":"x"})"));
    // Three text frames are the login followed by the two subscription requests.
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, round, 3); }));
    sent = texts(peer, round);
    EXPECT_NE(sent[1].find(R"({"channel":"books50-l2-tbt","instId":"BTC-USDT-SWAP"})"),
              std::string::npos)
        << sent[1];
    if (round == 0) peer.close(0);  // a new connection logs in again
  }
  EXPECT_EQ(count_of(rig_log(), "okx1: market-data connection logged in"), 2u);
  venue->disconnect();
}

// The notice 64008 on a tbt md link: the rotation's connection logs in first as well, and
// subscribes once its login is answered, while the link stays Live.
TEST_F(OkxLinks, AnUpgradeNoticeRotatesATbtLinkThatLogsInAgain) {
  WsPeer peer;
  OkxVenueConfig c = rig_config();
  c.depth_channel = kDepthBooks50Tbt;
  make(peer.url(kLinkPath), {0}, c, /*keys=*/true);
  venue->connect(reactor);
  const std::string ok =
      quovix::test::ws_text(R"({"event":"login","code":"0","msg":"","connId":"x"})");
  ASSERT_TRUE(pump([&] { return received(peer, 0, 1); }));
  peer.send(0, ok);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, 0, 3); }));
  (void)rig_drain(*md_ring);
  peer.send(0, quovix::test::ws_text(
                   R"({"event":"notice","code":"64008","msg":"The connection will soon be )"
                   R"(closed for a service upgrade. Please reconnect.","connId":"a4d3ae55"})"));
  // Index 1 is the replacement connection, opened while connection 0 is still in use.
  ASSERT_TRUE(pump([&] { return received(peer, 1, 1); }));
  for (int i = 0; i < 50; ++i) reactor.poll(1);
  std::vector<std::string> sent = texts(peer, 1);
  ASSERT_EQ(sent.size(), 1u) << "nothing before the login's answer";
  EXPECT_EQ(sent[0].rfind(R"({"op":"login","args":[{"apiKey":"k","passphrase":"p",)", 0), 0u)
      << sent[0];
  peer.send(1, ok);
  // The old connection must be closed by the venue, and the test waits for that together with the
  // new one's login and two subscription frames.
  ASSERT_TRUE(pump([&] { return received(peer, 1, 3) && peer.client_closed(0); }));
  sent = texts(peer, 1);
  // Frame 0 is the login; what follows must equal the full subscription set, so the rotation loses
  // no channel.
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), venue->md_requests());
  EXPECT_EQ(venue->md_link(), 2);
  // The ring was drained after the first Live, so an empty result means its readers saw no
  // interruption during the switch.
  EXPECT_TRUE(rig_link_states(rig_drain(*md_ring)).empty());
  EXPECT_TRUE(venue->md_feed()->book(0)->armed());
  venue->disconnect();
}

TEST_F(OkxLinks, ResyncAndChecksumMismatchSendOneResubscriptionPairPerTwoSeconds) {
  WsPeer peer;
  make(peer.url(kLinkPath), {0});
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, 0, 2); }));
  (void)rig_drain(*md_ring);
  (void)rig_log();
  venue->resync_books();
  // Four frames are the two initial subscriptions plus one unsubscribe and subscribe pair, which
  // must go out in that order.
  ASSERT_TRUE(pump([&] { return received(peer, 0, 4); }));
  const std::vector<std::string> sent = texts(peer, 0);
  EXPECT_EQ(
      sent[2],
      R"({"id":"unsub","op":"unsubscribe","args":[{"channel":"books","instId":"BTC-USDT-SWAP"}]})");
  EXPECT_EQ(
      sent[3],
      R"({"id":"resub","op":"subscribe","args":[{"channel":"books","instId":"BTC-USDT-SWAP"}]})");
  EXPECT_EQ(rig_resyncs(rig_drain(*md_ring)), (std::vector<uint32_t>{4}));
  EXPECT_EQ(count_of(rig_log(), "okx1: resubscribing BTC-USDT-SWAP for a fresh snapshot"), 1u);

  // A snapshot and an update whose checksum is wrong: the mismatch resyncs at once, but
  // the resubscription waits for its 2 s.
  const std::string snap =
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[)"
      R"({"asks":[["3366.8","9","0","3"],["3368","8","0","3"]],)"
      R"("bids":[["3366.1","7","0","3"],["3366","6","0","3"]],)"
      R"("ts":"1700000000000","checksum":-1881014294,"prevSeqId":-1,"seqId":10}]})";
  // prevSeqId 10 continues the snapshot's seqId 10, so the sequence check passes and the checksum
  // is the only cause for a resync.
  const std::string bad =
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[)"
      R"({"asks":[],"bids":[["3366.1","8","0","3"]],"ts":"1700000000001","checksum":5,)"
      R"("prevSeqId":10,"seqId":11}]})";
  peer.send(0, quovix::test::ws_text(snap) + quovix::test::ws_text(bad));
  ASSERT_TRUE(pump([&] { return venue->md_feed()->counters().checksum_mismatches == 1; }));
  EXPECT_EQ(count_of(rig_log(), "okx1: BTC-USDT-SWAP book resync (checksum mismatch)"), 1u);
  // Still four frames: the second pair is held back, and the pending flag on the book shows that
  // it is postponed rather than dropped.
  EXPECT_EQ(texts(peer, 0).size(), 4u);
  EXPECT_TRUE(venue->md_feed()->book(0)->sync.resubscribe_pending());
  venue->disconnect();
}

TEST_F(OkxLinks, TheTickPingsALiveOrStaleMd) {
  WsPeer peer;
  OkxVenueConfig c = rig_config();
  c.stale_ms = 300;  // the peer says nothing: md goes stale
  make(peer.url(kLinkPath), {0}, c);
  int64_t now = 1'000'000'000'000;
  // Only the nanosecond clock is replaced, and it stands still. The ticks below bring their own
  // times, so twenty seconds pass without waiting.
  venue->set_clocks_for_test({}, [&now] { return now; });
  venue->connect(reactor);
  // connect starts the ping interval, so the first ping is due 20 s later and not on the first
  // tick.
  EXPECT_EQ(venue->last_ping_ns(), now);
  // At least 2, because with a limit of 300 ms the link may already be stale when the peer has
  // both frames.
  ASSERT_TRUE(pump([&] { return venue->md_link() >= 2 && received(peer, 0, 2); }));
  const int64_t start = now;
  const auto pings = [&] {
    std::size_t n = 0;
    for (const std::string& t : texts(peer, 0)) n += t == "ping" ? 1 : 0;
    return n;
  };
  // Ticks at 1 to 19 s stay inside the interval and must leave the last ping time unchanged; the
  // one at exactly 20 s sends.
  for (int s = 1; s <= 19; ++s) venue->tick(start + s * 1'000'000'000LL);
  EXPECT_EQ(venue->last_ping_ns(), start);
  venue->tick(start + 20'000'000'000LL);
  ASSERT_TRUE(pump([&] { return pings() == 1; }));
  // Waiting for stale here makes sure that the ping at 40 s is sent from that state.
  ASSERT_TRUE(pump([&] { return venue->md_link() == 3; }));
  venue->tick(start + 40'000'000'000LL);
  ASSERT_TRUE(pump([&] { return pings() == 2; }));
  venue->disconnect();
}

TEST_F(OkxLinks, SubscribingWhileConnectedReopensMdAndADryRunRecordsOnlyMd) {
  LinkTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WsPeer peer;
  OkxVenueConfig c = rig_config();
  c.record_raw = dir.path();
  make(peer.url(kLinkPath), {0}, c);
  venue->connect(reactor);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, 0, 2); }));
  // Id 1 and id 2 join the existing id 0, giving three books.
  const std::vector<uint32_t> more = {1, 2};
  venue->subscribe(more.data(), more.size());
  EXPECT_EQ(venue->md_feed()->books().size(), 3u);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(peer, 1, 2); }));
  EXPECT_EQ(texts(peer, 1), venue->md_requests());
  EXPECT_NE(texts(peer, 1)[0].find(R"({"channel":"trades","instId":"SOL-USDT"})"),
            std::string::npos);
  // This is the first drain of the test, so it holds both connections: Live, closed for the
  // reopening, then Live again.
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), (std::vector<int>{2, 0, 2}));
  peer.send(1, quovix::test::ws_text("pong"));
  ASSERT_TRUE(pump([&] { return venue->md_frames() >= 1; }));
  venue->disconnect();
  // The md file must exist, while the private and trade files must not have been created at all.
  EXPECT_EQ(::access(dir.file("md").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("private").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("trade").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quovix::venues::okx
