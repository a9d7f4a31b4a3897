// The Coinbase Exchange venue's md channel driven as its connection would drive it, without
// a reactor: the subscription set and its one frame, the frame each open sends (signed on
// level2 with keys), the link states moving the books, the frames counted, a refused
// request logged and a signed one's timestamp refusal asking for the clock, explicit
// resyncs only while live, and connect before attach.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/reactor.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_md_feed.hpp"
#include "venues/coinbase/exchange_signing.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::rig_feed;

constexpr int64_t kCmtWallMs = 1'700'000'000'123;
constexpr int64_t kCmtT0 = 5'000'000'000'000;

CoinbaseVenueConfig cmt_config(uint8_t depth, bool keys) {
  CoinbaseVenueConfig c;
  c.name = "g";
  c.dry_run = true;
  c.depth_channel = depth;
  if (keys) {
    c.api_key = "key-1";
    c.api_secret = "c2VjcmV0LWJ5dGVz";  // "secret-bytes"
    c.api_passphrase = "pass-1";
  }
  return c;
}

// A venue over an index of BTC-USD and ETH-USD of venue 0 and SOL-USD of venue 1, with
// fixed clocks; attached unless told otherwise.
struct CmtRig {
  explicit CmtRig(CoinbaseVenueConfig c = cmt_config(kExchangeDepthLevel2Batch, false),
                  bool attach = true) {
    rings.add("BTC-USD");
    rings.add("ETH-USD");
    rings.add("SOL-USD", 1);
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([] { return kCmtWallMs; }, [this] { return now; });
    if (attach) rings.attach(*venue);
    venue->record_md_sends_for_test(&sent);
    (void)drain_log();
  }
  ~CmtRig() {
    venue.reset();
    (void)drain_log();
  }
  void subscribe_both() {
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
  }
  // The channel's link states (type 14) on the md ring, a book's own resync left out.
  std::vector<int> links() {
    std::vector<int> out;
    for (const auto& e : quovix::test::rig_drain(*rings.md_ring)) {
      if (e.type() != static_cast<uint8_t>(EventType::LinkState)) continue;
      const auto state = e.at<LinkState>(offsetof(LinkStateEvent, state));
      if (state != LinkState::Resyncing) out.push_back(static_cast<int>(state));
    }
    return out;
  }
  ExBook& book(uint32_t id) { return *venue->md_feed()->book(id); }

  int64_t now = kCmtT0;
  quovix::test::VenueRig rings;
  std::vector<std::string> sent;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
};

std::string cmt_snapshot(const char* product) {
  return std::string(R"({"type":"snapshot","product_id":")") + product +
         R"(","bids":[["100","1"]],"asks":[["101","2"]]})";
}

std::string cmt_match(const char* product, uint64_t trade_id) {
  return R"({"type":"match","trade_id":)" + std::to_string(trade_id) +
         R"(,"sequence":50,"product_id":")" + product +
         R"(","size":"1","price":"100","side":"buy","time":"2024-03-01T12:00:00.123456Z"})";
}

constexpr const char* kCmtBothBatch = R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
                                      R"("channels":["level2_batch","matches","heartbeat"]})";

TEST(CbxMdTest, SubscribeTakesEachNewInstrumentOfThisVenueOnce) {
  {
    // No index before attach: nothing is taken.
    CmtRig bare(cmt_config(kExchangeDepthLevel2Batch, false), false);
    const uint32_t ids[] = {0, 1};
    bare.venue->subscribe(ids, 2);
    EXPECT_TRUE(bare.venue->instrument_ids().empty());
  }
  CmtRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  // Another venue's id, a repeat and an id past the index are skipped.
  const uint32_t ids[] = {0, 2, 0, 300};
  v.subscribe(ids, 4);
  EXPECT_EQ(v.instrument_ids(), std::vector<uint32_t>{0});
  const uint32_t eth = 1;
  v.subscribe(&eth, 1);
  v.subscribe(&eth, 1);
  EXPECT_EQ(v.instrument_ids(), (std::vector<uint32_t>{0, 1}));
  ASSERT_NE(v.md_feed(), nullptr);
  EXPECT_EQ(v.md_feed()->books().size(), 2u);
  // One frame names every product in order with the three channels.
  EXPECT_EQ(v.md_feed()->subscribe_text(), kCmtBothBatch);
  v.publish_status();
  EXPECT_EQ(v.read_status().books_subscribed, 2u);
  // Connected without a connection: a new product opens nothing.
  v.set_connected_for_test(true);
  const uint32_t all[] = {0, 1, 2};
  v.subscribe(all, 3);
  EXPECT_FALSE(v.md_connection_exists());
  EXPECT_TRUE(rig.sent.empty());
  v.set_connected_for_test(false);
}

TEST(CbxMdTest, EachOpenSendsTheSubscriptionSignedOnlyOnLevel2WithKeys) {
  struct Case {
    uint8_t depth;
    bool keys;
    bool signs;
    const char* channel;
  };
  const Case cases[] = {
      {kExchangeDepthLevel2Batch, false, false, "level2_batch"},
      {kExchangeDepthLevel2Batch, true, false, "level2_batch"},
      {kExchangeDepthLevel2, false, false, "level2"},
      {kExchangeDepthLevel2, true, true, "level2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + (c.keys ? " keys" : " no keys"));
    CmtRig rig(cmt_config(c.depth, c.keys));
    CoinbaseExchangeVenue& v = *rig.venue;
    EXPECT_EQ(v.signs_subscriptions(), c.signs);
    rig.subscribe_both();
    const std::string plain =
        std::string(R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channels":[")") +
        c.channel + R"(","matches","heartbeat"]})";
    ASSERT_EQ(v.md_feed()->subscribe_text(), plain);
    v.on_md_state(1);
    v.on_md_state(7);
    v.on_md_open();
    ASSERT_EQ(rig.sent.size(), 1u);
    if (c.signs) {
      // Signed at the venue clock of the moment: whole seconds of the wall clock here.
      EXPECT_EQ(rig.sent[0], ws_auth_fields(v.signer(), v.venue_time_ms().first, plain));
      EXPECT_EQ(rig.sent[0].rfind(plain.substr(0, plain.size() - 1), 0), 0u) << rig.sent[0];
      EXPECT_NE(rig.sent[0].find(R"("key":"key-1")"), std::string::npos) << rig.sent[0];
      EXPECT_NE(rig.sent[0].find(R"("passphrase":"pass-1")"), std::string::npos);
      EXPECT_NE(rig.sent[0].find(R"("timestamp":"1700000000")"), std::string::npos);
    } else {
      EXPECT_EQ(rig.sent[0], plain);
    }
    // There is no connection to send on: the failure is logged once.
    EXPECT_EQ(count_of(drain_log(), "g: could not send a subscription"), 1u);
    // Every book waits for its snapshot on this session.
    for (const uint32_t id : {0u, 1u}) {
      EXPECT_TRUE(rig.book(id).sync.active());
      EXPECT_EQ(rig.book(id).sync.state(), BookSyncState::AwaitingSnapshot);
    }
  }
  {
    // Without products there is nothing to send and nothing to complain about.
    CmtRig rig;
    rig.venue->on_md_open();
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(drain_log().find("could not send"), std::string::npos);
  }
}

TEST(CbxMdTest, TheLinkStatesMoveTheBooksAsTheChannelDoes) {
  CmtRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  rig.subscribe_both();
  // Connecting is never published.
  v.on_md_state(1);
  v.on_md_state(4);
  EXPECT_EQ(v.md_link(), 1);
  EXPECT_TRUE(rig.links().empty());
  v.on_md_state(7);
  v.on_md_open();
  EXPECT_EQ(v.md_link(), 2);
  rig_feed(v, cmt_snapshot("BTC-USD"), 1000);
  ASSERT_TRUE(rig.book(0).sync.synced());
  ASSERT_FALSE(rig.book(1).sync.synced());
  EXPECT_EQ(rig.links(), std::vector<int>{2});
  EXPECT_NE(drain_log().find("g: md channel -> Live"), std::string::npos);
  // Stale: only the synced book starts again; resubscribing needs a connection.
  rig.sent.clear();
  v.on_md_state(8);
  EXPECT_EQ(v.md_link(), 3);
  EXPECT_EQ(rig.book(0).sync.resyncs(), 1);
  EXPECT_EQ(rig.book(1).sync.resyncs(), 0);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(rig.links(), std::vector<int>{3});
  // An explicit resync needs the channel live.
  v.resync_books();
  EXPECT_EQ(rig.book(0).sync.resyncs(), 1);
  EXPECT_EQ(rig.book(1).sync.resyncs(), 0);
  // Lost, through Closing and a back-off: every book stops, told once.
  v.on_md_state(9);
  v.on_md_state(10);
  v.on_md_state(1);
  EXPECT_EQ(v.md_link(), 1);
  EXPECT_FALSE(rig.book(0).sync.active());
  EXPECT_FALSE(rig.book(1).sync.active());
  EXPECT_EQ(v.md_backoffs(), 1u);
  EXPECT_EQ(rig.links(), std::vector<int>{0});
  EXPECT_EQ(count_of(drain_log(), "g: md channel lost"), 1u);
  v.resync_books();
  EXPECT_EQ(rig.book(0).sync.resyncs(), 1);
  // Live again: a resync reaches every active book.
  v.on_md_state(7);
  v.on_md_open();
  EXPECT_EQ(rig.links(), std::vector<int>{2});
  rig.sent.clear();
  v.resync_books();
  EXPECT_EQ(rig.book(0).sync.resyncs(), 2);
  EXPECT_EQ(rig.book(1).sync.resyncs(), 1);
  // No connection is up: the books' resubscriptions send nothing.
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(drain_log().find("resubscribing"), std::string::npos);
  v.publish_status();
  const VenueStatus s = v.read_status();
  EXPECT_EQ(s.md_state, 2);
  EXPECT_EQ(s.md_msgs, 1);
  EXPECT_EQ(s.reconnects, 1);
  EXPECT_EQ(s.last_md_ns, 1000);
}

TEST(CbxMdTest, EveryFrameIsCountedWhateverItHolds) {
  CmtRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  rig.subscribe_both();
  v.on_md_state(7);
  v.on_md_open();
  const std::string frames[] = {
      cmt_snapshot("BTC-USD"),
      cmt_match("BTC-USD", 100),
      R"({"type":"subscriptions","channels":[]})",
      R"({"type":"ticker","product_id":"BTC-USD"})",
      cmt_snapshot("DOGE-USD"),
      R"({"type":"snapshot","product_id":)",
  };
  int64_t t = 1000;
  for (const std::string& f : frames) rig_feed(v, f, t += 10);
  EXPECT_EQ(v.md_frames(), 6u);
  EXPECT_EQ(v.md_feed()->counters().frames, 6u);
  v.publish_status();
  const VenueStatus s = v.read_status();
  EXPECT_EQ(s.md_msgs, 6);
  EXPECT_EQ(s.last_md_ns, 1060);
  EXPECT_EQ(s.malformed, 1);
  // None of them is a refusal.
  EXPECT_EQ(drain_log().find("refused"), std::string::npos);
}

TEST(CbxMdTest, ARefusalIsLoggedAndASignedTimestampRefusalAsksForTheClock) {
  struct Case {
    const char* name;
    bool keys;
    const char* message;
    const char* reason;
    const char* log;
    bool clock;
  };
  const Case cases[] = {
      {"unsigned", false, "Failed to subscribe", "request timestamp expired",
       "g: market-data request refused: Failed to subscribe (request timestamp expired)", false},
      {"signed, timestamp", true, "Failed to subscribe", "request timestamp expired",
       "g: market-data request refused: Failed to subscribe (request timestamp expired)", true},
      {"signed, signature", true, "Failed to subscribe", "invalid signature",
       "g: market-data request refused: Failed to subscribe (invalid signature)", false},
      {"signed, message only", true, "timestamp out of range", "",
       "g: market-data request refused: timestamp out of range ()", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmtRig rig(cmt_config(kExchangeDepthLevel2, c.keys));
    CoinbaseExchangeVenue& v = *rig.venue;
    rig.subscribe_both();
    v.on_md_state(7);
    v.on_md_open();
    (void)drain_log();
    std::string frame = std::string(R"({"type":"error","message":")") + c.message + '"';
    if (*c.reason != 0) frame += std::string(R"(,"reason":")") + c.reason + '"';
    frame += '}';
    rig_feed(v, frame, 2000);
    EXPECT_EQ(v.md_frames(), 1u);
    EXPECT_EQ(v.md_feed()->counters().refused, 1u);
    EXPECT_EQ(v.clock_refresh_wanted(), c.clock);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, c.log), 1u) << log;
    // The books stay as they were: a refusal names no product.
    EXPECT_TRUE(rig.book(0).sync.active());
    EXPECT_EQ(rig.book(0).sync.resyncs(), 0);
  }
}

TEST(CbxMdTest, ATradeGapResyncsTheBookButNothingIsSentOffTheAir) {
  CmtRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  rig.subscribe_both();
  v.on_md_state(7);
  v.on_md_open();
  rig.sent.clear();
  rig_feed(v, cmt_snapshot("BTC-USD"), 1000);
  rig_feed(v, cmt_match("BTC-USD", 100), 1010);
  rig_feed(v, cmt_match("BTC-USD", 103), 1020);
  EXPECT_EQ(v.md_feed()->counters().trade_gaps, 1u);
  EXPECT_EQ(rig.book(0).sync.resyncs(), 1);
  // The callback reached the venue, which has no connection up to send on.
  EXPECT_EQ(rig.book(0).sync.resubscriptions(), 1u);
  EXPECT_TRUE(rig.sent.empty());
  v.resubscribe(0);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(drain_log().find("resubscribing"), std::string::npos);
}

TEST(CbxMdTest, ConnectBeforeAttachIsRefused) {
  CmtRig rig(cmt_config(kExchangeDepthLevel2Batch, false), false);
  net::Reactor reactor{net::ReactorBackend::epoll};
  try {
    rig.venue->connect(reactor);
    ADD_FAILURE() << "connect before attach went through";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "CoinbaseExchangeVenue::connect before attach");
  }
  EXPECT_FALSE(rig.venue->connected());
  EXPECT_EQ(rig.venue->rest_channel(), nullptr);
}

}  // namespace
}  // namespace quovix::venues::coinbase
