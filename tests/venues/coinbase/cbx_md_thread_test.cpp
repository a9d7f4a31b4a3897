// The Coinbase Exchange venue's md connection over a real reactor against a loopback
// WebSocket peer, plain and TLS, with its REST channel on a loopback HTTP server: the
// upgrade and the one subscription each session sends, a snapshot synced and reaching
// the engine, a trade gap resubscribing that product's depth channel on the wire, signed
// level2 subscriptions and a timestamp refusal measuring the clock again, a dropped
// connection coming back subscribed, a new product reopening the channel, the raw capture,
// and a disconnect that stops everything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_md_feed.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;
using quovix::test::FakeRequest;
using quovix::test::ws_text;
using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;

// Compared as exact text, so product order follows the instrument ids (0, then 1) and the depth
// channel is the one config() leaves at its default.
constexpr const char* kCmlBothBatch = R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
                                      R"("channels":["level2_batch","matches","heartbeat"]})";

// The ask is fixed at 101, so a bid has to stay below it for an uncrossed book; the tests pass
// 100, 99 and 10.
std::string cml_snapshot(const char* product, const char* bid) {
  return std::string(R"({"type":"snapshot","product_id":")") + product + R"(","bids":[[")" + bid +
         R"(","1"]],"asks":[["101","2"]]})";
}

// The sequence is 50 in every match, so a gap can show only in the trade ids: 100 followed by 103
// means 101 and 102 were missed.
std::string cml_match(const char* product, uint64_t trade_id) {
  return R"({"type":"match","trade_id":)" + std::to_string(trade_id) +
         R"(,"sequence":50,"product_id":")" + product +
         R"(","size":"1","price":"100","side":"buy","time":"2024-03-01T12:00:00.123456Z"})";
}

// Lists the depth channel alone, unlike the session's first frame: a resubscription leaves matches
// and heartbeat running.
std::string cml_depth(const char* type, const char* product, const char* channel) {
  return std::string(R"({"type":")") + type + R"(","product_ids":[")" + product +
         R"("],"channels":[")" + channel + R"("]})";
}

WsPeerOptions cml_peer_options(bool tls) {
  WsPeerOptions o;
  o.tls = tls;
  return o;
}

// The parameter chooses TLS (true) or plain (false) for the WebSocket peer; the REST server is the
// same in both. The venue is declared after the reactor, peer, HTTP server and rings it works
// with, so it would be destroyed before them even without TearDown.
class CbxMdLoopback : public ::testing::TestWithParam<bool> {
 protected:
  // The order of the add calls fixes the instrument ids used throughout: BTC-USD is 0 and ETH-USD
  // is 1.
  CbxMdLoopback() : peer(cml_peer_options(GetParam())) {
    rings.add("BTC-USD");
    rings.add("ETH-USD");
    // The venue clock runs 2.5 s ahead of ours.
    http.on_request("GET", "/time", [](const FakeRequest&) {
      // Read inside the handler, so each reply follows the current time instead of freezing the
      // moment the fixture was built.
      const double now_s =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      FakeReply r;
      r.headers = {{"Content-Type", "application/json"}};
      char body[96];
      // Seconds with three decimals: at 1700000000.123 on our clock the reply says 1700000002.623.
      std::snprintf(body, sizeof body, R"({"iso":"","epoch":%.3f})", now_s + 2.5);
      r.body = body;
      return r;
    });
    (void)drain_log();
  }
  // Runs after a failed assertion too, hence the null check for a venue that was never made. A
  // test may have disconnected already, which a second disconnect tolerates. The final poll does
  // not wait; it gives the reactor one pass with the venue gone.
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  // Takes record_dir as it is at the time of the call, so a test that wants a capture sets it
  // first.
  CoinbaseVenueConfig config() {
    CoinbaseVenueConfig c;
    c.name = "g";
    c.dry_run = true;
    c.ws_url = peer.url("/");
    c.rest_url = http.url();
    c.insecure_tls = GetParam();  // the peer's test certificate
    c.stale_ms = 20000;
    c.dead_ms = 40000;
    // Back-offs from 20 to 100 ms keep the reconnect test short.
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.record_dir = record_dir;
    return c;
  }
  // The order matters: subscribe before attach takes no instruments, and connect before attach
  // throws. The function returns void because the ASSERT macros need that; a failing one leaves
  // this function, not the calling test body.
  void connect(CoinbaseVenueConfig c, std::vector<uint32_t> ids = {0, 1}) {
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    venue->connect(reactor);
    ASSERT_TRUE(venue->connected());
    ASSERT_NE(venue->tick_timer(), 0u);
    ASSERT_NE(venue->rest_channel(), nullptr);
    // Waits for both ends. The venue can count itself live before the peer has read the
    // subscription, and the tests look at texts(0) right after this.
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && texts(0).size() >= 1; }));
  }

  // The condition is evaluated again and again between polls, so it may do work of its own, as the
  // ones that call take() do.
  template <class F>
  bool pump(F done) {
    return quovix::test::pump_until(reactor, done);
  }
  // Keeps text frames (opcode 1) and drops control frames such as close, so the result can be
  // compared with the exact list of subscriptions sent.
  std::vector<std::string> texts(std::size_t conn) {
    std::vector<std::string> out;
    // A connection that does not exist yet gives an empty list, which lets a test wait on texts(1)
    // before the venue has come back.
    if (peer.connections() <= conn) return out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  // Needs a venue with its feed in place, so call it after connect().
  uint32_t synced() { return venue->md_feed()->books_synced(); }
  // Off the md ring since the last call: book snapshots per instrument and the channel's
  // link states (a book's own resync left out).
  void take() {
    // Draining removes the events from the ring, so the results are added to the members: calling
    // this repeatedly neither loses nor double counts anything.
    for (const auto& e : quovix::test::rig_drain(*rings.md_ring)) {
      const auto type = static_cast<EventType>(e.type());
      if (type == EventType::BookSnapshot) snapshots.push_back(e.instrument());
      if (type == EventType::Trade) ++trades;
      if (type != EventType::LinkState) continue;
      const auto state = e.at<LinkState>(offsetof(LinkStateEvent, state));
      if (state != LinkState::Resyncing) links.push_back(static_cast<int>(state));
    }
  }
  std::size_t time_requests() {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const FakeRequest& r : http.requests()) n += r.method == "GET" && r.target == "/time";
    return n;
  }

  net::Reactor reactor{net::ReactorBackend::epoll};
  WsPeer peer;
  FakeHttpServer http;
  quovix::test::VenueRig rings{1 << 22};
  std::string record_dir;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
  std::vector<uint32_t> snapshots;
  std::vector<int> links;
  uint64_t trades = 0;
};

TEST_P(CbxMdLoopback, TheSessionSubscribesOnceAndASnapshotSyncsItsBook) {
  connect(config());
  EXPECT_EQ(quovix::test::http_header_value(peer.request(0), "User-Agent"), "quovix");
  // Comparing the whole list also proves that no second text was sent.
  EXPECT_EQ(texts(0), std::vector<std::string>{kCmlBothBatch});
  peer.send(0, ws_text(cml_snapshot("BTC-USD", "100")));
  ASSERT_TRUE(pump([&] { return synced() == 1; }));
  peer.send(0, ws_text(cml_match("BTC-USD", 7)));
  // The snapshot is sent and synced before the trade, so once the trade has come off the ring the
  // snapshot and link events checked below have been collected too.
  ASSERT_TRUE(pump([&] {
    take();
    return trades == 1;
  }));
  EXPECT_EQ(snapshots, std::vector<uint32_t>{0});
  EXPECT_EQ(links, std::vector<int>{2});
  // connect measured the venue clock once.
  ASSERT_TRUE(pump([&] { return time_requests() == 1 && !venue->time_in_flight(); }));
  venue->publish_status();
  const VenueStatus s = venue->read_status();
  EXPECT_EQ(s.md_state, 2);
  EXPECT_EQ(s.books_subscribed, 2u);
  EXPECT_EQ(s.books_synced, 1u);
  // The snapshot and the match; the subscription the venue sent is not a received message.
  EXPECT_EQ(s.md_msgs, 2);
  EXPECT_GT(s.last_md_ns, 0);
  EXPECT_EQ(peer.error(), "");
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: connecting (dry_run=true, user=false, sandbox=true, depth=level2_batch)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("g: md channel -> Live"), std::string::npos) << log;
  // A second connect changes nothing.
  venue->connect(reactor);
  EXPECT_EQ(peer.connections(), 1u);
}

TEST_P(CbxMdLoopback, ASnapshotPastTheDefaultReceiveBufferArrivesWhole) {
  connect(config(), {0});
  // About 6 MiB of bids: more than a connection's default 4 MiB buffer takes.
  std::string big = R"({"type":"snapshot","product_id":"BTC-USD","bids":[)";
  // The limit is 6,291,456 bytes. An entry takes 18 or 19 characters, so the loop makes about
  // 349,500 bids, falling from 1,000,000 to roughly 650,000: distinct, positive and below the ask
  // of 1,000,001.
  for (int price = 1'000'000; big.size() < (std::size_t{6} << 20); --price) {
    big += "[\"" + std::to_string(price) + "\",\"1.25\"],";
  }
  // Overwrites the comma after the last entry, which would make the JSON invalid, with the bracket
  // that closes the bids.
  big.back() = ']';
  big += R"(,"asks":[["1000001","2"]]})";
  peer.send(0, ws_text(big));
  ASSERT_TRUE(pump([&] { return synced() == 1; }));
  // One frame, nothing malformed and still the first connection: the message was neither split,
  // cut short nor answered with a reconnect.
  EXPECT_EQ(venue->md_frames(), 1u);
  EXPECT_EQ(venue->md_feed()->counters().malformed, 0u);
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(venue->md_link(), 2);
}

TEST_P(CbxMdLoopback, ATradeGapResubscribesThatProductsDepthChannelOnTheWire) {
  connect(config());
  peer.send(0, ws_text(cml_snapshot("BTC-USD", "100")));
  peer.send(0, ws_text(cml_snapshot("ETH-USD", "10")));
  ASSERT_TRUE(pump([&] { return synced() == 2; }));
  (void)drain_log();
  peer.send(0, ws_text(cml_match("BTC-USD", 100)));
  // Trade 103 after 100 skips two ids, which is the gap.
  peer.send(0, ws_text(cml_match("BTC-USD", 103)));
  ASSERT_TRUE(pump([&] { return texts(0).size() >= 3; }));
  // The unsubscribe has to go out ahead of the subscribe, and neither frame names ETH-USD.
  EXPECT_EQ(texts(0), (std::vector<std::string>{
                          kCmlBothBatch, cml_depth("unsubscribe", "BTC-USD", "level2_batch"),
                          cml_depth("subscribe", "BTC-USD", "level2_batch")}));
  // BTC-USD has left the synced state while ETH-USD keeps its book.
  EXPECT_EQ(synced(), 1u);
  // The fresh snapshot syncs it again on the same connection.
  peer.send(0, ws_text(cml_snapshot("BTC-USD", "99")));
  ASSERT_TRUE(pump([&] { return synced() == 2; }));
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(venue->md_feed()->counters().trade_gaps, 1u);
  const std::string log = drain_log();
  // The first count is for BTC-USD, the second for any product; both being 1 shows that ETH-USD
  // was not resubscribed.
  EXPECT_EQ(count_of(log, "g: resubscribing BTC-USD for a fresh snapshot"), 1u) << log;
  EXPECT_EQ(count_of(log, "for a fresh snapshot"), 1u) << log;
}

TEST_P(CbxMdLoopback, SignedLevel2GoesOutSignedAndATimestampRefusalMeasuresTheClock) {
  CoinbaseVenueConfig c = config();
  c.depth_channel = kExchangeDepthLevel2;
  c.api_key = "key-1";
  c.api_secret = "c2QomdN4YPJ5tQBu";
  c.api_passphrase = "pass-1";
  connect(std::move(c), {0});
  ASSERT_TRUE(venue->signs_subscriptions());
  const std::string plain =
      R"({"type":"subscribe","product_ids":["BTC-USD"],"channels":["level2","matches","heartbeat"]})";
  ASSERT_EQ(texts(0).size(), 1u);
  const std::string sent = texts(0)[0];
  // A signed frame is the plain one without its closing brace, followed by the signature fields. A
  // reverse search limited to position 0 is a prefix test.
  EXPECT_EQ(sent.rfind(plain.substr(0, plain.size() - 1) + R"(,"signature":")", 0), 0u) << sent;
  EXPECT_NE(sent.find(R"("key":"key-1","passphrase":"pass-1","timestamp":")"), std::string::npos)
      << sent;
  // The resubscriptions are signed too.
  peer.send(0, ws_text(cml_snapshot("BTC-USD", "100")));
  peer.send(0, ws_text(cml_match("BTC-USD", 10)));
  peer.send(0, ws_text(cml_match("BTC-USD", 20)));
  ASSERT_TRUE(pump([&] { return texts(0).size() >= 3; }));
  const std::vector<std::string> resubscriptions = texts(0);
  // Index 0 is the session's first subscription; 1 and 2 are the unsubscribe and the subscribe
  // caused by the jump from trade 10 to 20.
  for (std::size_t i = 1; i < 3; ++i) {
    const std::string& t = resubscriptions[i];
    EXPECT_NE(t.find(R"("channels":["level2"],"signature":")"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("key":"key-1")"), std::string::npos) << t;
  }
  // The first clock request has been answered; a refused timestamp asks again at once.
  ASSERT_TRUE(pump([&] { return time_requests() == 1 && !venue->time_in_flight(); }));
  (void)drain_log();
  peer.send(
      0,
      ws_text(
          R"({"type":"error","message":"Failed to subscribe","reason":"request timestamp expired"})"));
  // The earlier request was already answered, so a count of 2 can be put down to the refusal.
  ASSERT_TRUE(pump([&] { return time_requests() == 2; }));
  EXPECT_NE(drain_log().find(
                "g: market-data request refused: Failed to subscribe (request timestamp expired)"),
            std::string::npos);
}

TEST_P(CbxMdLoopback, ADroppedConnectionComesBackSubscribedWithItsBooksWaiting) {
  connect(config());
  peer.send(0, ws_text(cml_snapshot("BTC-USD", "100")));
  ASSERT_TRUE(pump([&] { return synced() == 1; }));
  peer.reset(0);
  // Let the venue notice the loss first; the synced count below is zero only after that.
  ASSERT_TRUE(pump([&] { return venue->md_link() != 2; }));
  EXPECT_EQ(synced(), 0u);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && texts(1).size() == 1; }));
  EXPECT_EQ(texts(1), std::vector<std::string>{kCmlBothBatch});
  EXPECT_GE(venue->md_backoffs(), 1u);
  EXPECT_FALSE(venue->md_feed()->book(0)->sync.synced());
  peer.send(1, ws_text(cml_snapshot("BTC-USD", "100")));
  ASSERT_TRUE(pump([&] { return synced() == 1; }));
  take();
  // Live, lost, live again: the attempts in between publish no further state.
  EXPECT_EQ(links, (std::vector<int>{2, 0, 2}));
  EXPECT_EQ(count_of(drain_log(), "g: md channel lost"), 1u);
}

TEST_P(CbxMdLoopback, ANewProductReopensTheChannelWithTheWholeSet) {
  connect(config(), {0});
  EXPECT_EQ(texts(0),
            std::vector<std::string>{R"({"type":"subscribe","product_ids":["BTC-USD"],)"
                                     R"("channels":["level2_batch","matches","heartbeat"]})"});
  const uint32_t eth = 1;
  venue->subscribe(&eth, 1);
  // The link state alone could still be that of the old connection; a text on connection 1 proves
  // the new one is up.
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && texts(1).size() == 1; }));
  EXPECT_EQ(texts(1), std::vector<std::string>{kCmlBothBatch});
  // Code 1000 is WebSocket's normal closure, so the old connection was closed by handshake and not
  // just dropped.
  ASSERT_TRUE(pump([&] { return peer.close_code(0) == 1000; }));
  EXPECT_EQ(venue->rest_channel()->max_queue(), 40u);
}

TEST_P(CbxMdLoopback, TheRawCaptureHoldsEveryMdFrameAsReceived) {
  // One directory per process: other builds' runs of this test share the temp dir.
  record_dir = ::testing::TempDir() + "cbx_raw_" + (GetParam() ? "tls_" : "plain_") +
               std::to_string(::getpid());
  std::filesystem::remove_all(record_dir);
  std::filesystem::create_directories(record_dir);
  connect(config());
  peer.send(0, ws_text(R"({"type":"subscriptions","channels":[]})"));
  peer.send(0, ws_text(cml_snapshot("BTC-USD", "100")));
  peer.send(0, ws_text(cml_match("BTC-USD", 5)));
  // The subscriptions reply counts as well, though it carries no market data.
  ASSERT_TRUE(pump([&] { return venue->md_frames() == 3; }));
  venue->disconnect();  // flushes the capture
  std::ifstream in(record_dir + "/g-md.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // A line is a positive number, a tab, then the frame text unchanged.
  for (const std::string& line : lines) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_GT(std::stoll(line.substr(0, tab)), 0);
  }
  // Index 1 is the snapshot, the second frame sent; a byte-for-byte match shows it was not
  // reformatted.
  EXPECT_EQ(lines[1].substr(lines[1].find('\t') + 1), cml_snapshot("BTC-USD", "100"));
  in.close();
  std::filesystem::remove_all(record_dir);
}

TEST_P(CbxMdLoopback, DisconnectClosesTheChannelAndStopsEverything) {
  connect(config());
  peer.send(0, ws_text(cml_snapshot("BTC-USD", "100")));
  ASSERT_TRUE(pump([&] { return synced() == 1; }));
  venue->disconnect();
  // Checked without polling: the venue's own state is reset by the time disconnect returns, while
  // the closing handshake needs the pumps further down.
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(venue->rest_channel(), nullptr);
  EXPECT_EQ(venue->md_link(), 0);
  EXPECT_FALSE(venue->md_feed()->book(0)->sync.active());
  EXPECT_EQ(venue->read_status().md_state, 0);
  take();
  EXPECT_EQ(links, (std::vector<int>{2, 0}));
  ASSERT_TRUE(pump([&] { return peer.close_code(0) == 1000; }));
  const std::vector<quovix::test::WsDecodedFrame> frames = peer.frames(0);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, 8);
  // A close payload starts with a two-byte status code; the reason text follows it.
  EXPECT_EQ(frames.back().payload.substr(2), "client closing");
  ASSERT_TRUE(pump([&] { return peer.open_connections() == 0; }));
  // Nothing comes back: no reconnect, no tick.
  const uint64_t frames_before = venue->md_frames();
  // 60 s ahead is past both the 20 s stale and the 40 s dead limits of config(), so a channel
  // still being watched would react to this tick.
  venue->tick(net::Reactor::monotonic_ns() + 60'000'000'000);
  EXPECT_EQ(venue->tick_timer(), 0u);
  for (int i = 0; i < 50; ++i) reactor.poll(1);
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(venue->md_frames(), frames_before);
  venue->disconnect();  // twice: nothing more
  EXPECT_FALSE(venue->connected());
}

// Runs each test twice; the generator turns the parameter into a readable name suffix.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, CbxMdLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace quovix::venues::coinbase
