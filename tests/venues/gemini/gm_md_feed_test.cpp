// The Gemini market data without a connection. The feed: depth under the bracketing rule
// (continue while U <= L + 1 <= u), a gap's resync and its resubscription (2 s apart at
// most), depth dropped while an unsubscribe is unanswered, the acknowledged unsubscribe
// making the next depth the full book, a full ring's buffer-overflow resync, and the
// subscription texts. The venue: the texts and the clock request of an opening, the md
// link's states as the engine hears them, the clock offset of the "time" reply and the
// malformed-frame log.

#include "venues/gemini/gm_md_feed.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/gemini/gemini_venue.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;

constexpr uint8_t kGftVenue = 2;
constexpr uint32_t kGftBtc = 0;
constexpr uint32_t kGftEth = 1;
constexpr int64_t kGftT0 = 1'000'000'000'000;
constexpr int64_t kGftSec = 1'000'000'000;

std::string gft_depth(uint64_t first, uint64_t last, const char* symbol = "BTCUSD") {
  return std::string(R"({"e":"depthUpdate","s":")") + symbol + R"(","E":7,"U":)" +
         std::to_string(first) + R"(,"u":)" + std::to_string(last) +
         R"(,"b":[["100.5","2"]],"a":[["101","1.25"]]})";
}

std::string gft_bbo(const char* symbol = "BTCUSD") {
  return std::string(R"({"s":")") + symbol + R"(","u":3,"b":"100","B":"1","a":"101","A":"2"})";
}

struct GftTaken {
  EventType type = EventType::Padding;
  uint8_t flags = 0;
  uint32_t instrument = 0;
  uint64_t last = 0;
  LinkState state = LinkState::Disconnected;
  uint32_t reason = 0;
};

std::vector<GftTaken> gft_drain(MsgRing& ring) {
  std::vector<GftTaken> out;
  for (const auto& e : quovix::test::rig_drain(ring)) {
    GftTaken t;
    t.type = static_cast<EventType>(e.type());
    t.flags = e.flags();
    t.instrument = e.instrument();
    if (t.type == EventType::BookSnapshot || t.type == EventType::BookUpdate) {
      t.last = e.at<uint64_t>(offsetof(BookEvent, last_update_id));
    } else if (t.type == EventType::LinkState) {
      t.state = e.at<LinkState>(offsetof(BookResyncEvent, state));
      t.reason = e.at<uint32_t>(offsetof(BookResyncEvent, reason));
    }
    out.push_back(t);
  }
  return out;
}

struct GftResubscribes {
  std::vector<uint32_t> calls;
  static void record(void* context, uint32_t instrument) {
    static_cast<GftResubscribes*>(context)->calls.push_back(instrument);
  }
};

class GftRig {
 public:
  explicit GftRig(std::size_t ring_bytes = std::size_t{1} << 20) : rings_(ring_bytes) {
    EXPECT_EQ(rings_.add("BTCUSD", kGftVenue), kGftBtc);
    EXPECT_EQ(rings_.add("ETHUSD", kGftVenue), kGftEth);
    feed_ = std::make_unique<MdFeed>(&rings_.symbols, kGftVenue, "g", &rings_.md_w,
                                     &GftResubscribes::record, &resubs_);
    EXPECT_NE(feed_->add_book(kGftBtc, "btcusd", false), nullptr);
    (void)drain_log();
  }

  const MdFrameResult& send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    frame_.resize(text.size() + kMdFramePadding, '\0');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<GftTaken> take() { return gft_drain(*rings_.md_ring); }
  GmBook& btc() { return *feed_->book(kGftBtc); }
  // Opened, and the first depth taken as the book at update 100.
  void sync_at_100() {
    feed_->open_all(kGftT0);
    send(gft_depth(95, 100), kGftT0);
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].type, EventType::BookSnapshot);
    ASSERT_TRUE(btc().sync.synced());
    ASSERT_EQ(btc().sync.update_id(), 100u);
  }

  quovix::test::VenueRig rings_;
  GftResubscribes resubs_;
  std::unique_ptr<MdFeed> feed_;
  std::vector<char> frame_;
};

TEST(GeminiMdFeed, DeltasContinueWhileTheyBracketTheNextUpdate) {
  struct Case {
    uint64_t first;
    uint64_t last;
    enum { Applied, Dropped, Gap } verdict;
  };
  const Case cases[] = {{90, 105, Case::Applied},  {100, 100, Case::Dropped},
                        {101, 110, Case::Applied}, {102, 110, Case::Gap},
                        {80, 99, Case::Dropped},   {101, 101, Case::Applied}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    GftRig rig;
    rig.sync_at_100();
    rig.send(gft_depth(c.first, c.last), kGftT0 + kGftSec);
    const auto got = rig.take();
    switch (c.verdict) {
      case Case::Applied:
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, EventType::BookUpdate);
        EXPECT_EQ(got[0].last, c.last);
        EXPECT_EQ(rig.btc().sync.update_id(), c.last);
        EXPECT_TRUE(rig.btc().sync.synced());
        break;
      case Case::Dropped:
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(rig.btc().sync.update_id(), 100u);
        EXPECT_TRUE(rig.btc().sync.synced());
        break;
      case Case::Gap:
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, EventType::LinkState);
        EXPECT_EQ(got[0].state, LinkState::Resyncing);
        EXPECT_EQ(got[0].reason, static_cast<uint32_t>(ResyncReason::SequenceGap));
        EXPECT_FALSE(rig.btc().sync.synced());
        EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kGftBtc});
        break;
    }
    if (c.verdict != Case::Gap) {
      EXPECT_TRUE(rig.resubs_.calls.empty());
    }
  }
}

TEST(GeminiMdFeed, GapsResubscribeAtMostOncePerTwoSeconds) {
  GftRig rig;
  rig.sync_at_100();
  rig.send(gft_depth(102, 110), kGftT0 + kGftSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 1u);
  // The unsubscribe is acknowledged and the full book comes back.
  rig.btc().resubscribing = true;
  rig.send(R"({"id":"unsub-0","status":200})", kGftT0 + kGftSec + 1);
  rig.send(gft_depth(200, 210), kGftT0 + kGftSec + 2);
  EXPECT_TRUE(rig.btc().sync.synced());
  // A second gap a second after the first resubscription waits for the interval.
  rig.send(gft_depth(300, 310), kGftT0 + 2 * kGftSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 1u);
  EXPECT_TRUE(rig.btc().sync.resubscribe_pending());
  rig.feed_->books().tick(kGftT0 + 3 * kGftSec - 1);
  EXPECT_EQ(rig.resubs_.calls.size(), 1u);
  rig.feed_->books().tick(kGftT0 + 3 * kGftSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 2u);
  rig.feed_->books().tick(kGftT0 + 4 * kGftSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 2u);
  EXPECT_NE(drain_log().find("g: BTCUSD book resync (sequence gap)"), std::string::npos);
}

TEST(GeminiMdFeed, AnAcknowledgedUnsubscribeMakesTheNextDepthTheFullBook) {
  GftRig rig;
  rig.sync_at_100();
  GmBook& b = rig.btc();
  b.resubscribing = true;
  b.sync.resync(ResyncReason::Explicit);
  (void)rig.take();
  // Depth still on the air before the unsubscribe is answered is dropped.
  rig.send(gft_depth(101, 105), kGftT0 + 1);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.feed_->counters().resubscribing_drops, 1u);
  // A refused unsubscribe changes nothing; another book's index changes nothing.
  rig.send(R"({"id":"unsub-0","status":400,"error":{"code":-1,"msg":"no"}})", kGftT0 + 2);
  rig.send(R"({"id":"unsub-7","status":200})", kGftT0 + 2);
  EXPECT_TRUE(b.resubscribing);
  EXPECT_FALSE(b.awaiting_snapshot);
  rig.send(R"({"id":"unsub-0","status":200})", kGftT0 + 3);
  EXPECT_FALSE(b.resubscribing);
  EXPECT_TRUE(b.awaiting_snapshot);
  // The first depth after it is the book, whatever its ids; the next continues it.
  rig.send(gft_depth(500, 520), kGftT0 + 4);
  rig.send(gft_depth(521, 530), kGftT0 + 5);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, EventType::BookSnapshot);
  EXPECT_EQ(got[0].flags & kBookFlagSnapshot, kBookFlagSnapshot);
  EXPECT_EQ(got[0].last, 520u);
  EXPECT_EQ(got[1].type, EventType::BookUpdate);
  EXPECT_EQ(got[1].flags & kBookFlagSnapshot, 0);
  EXPECT_FALSE(b.awaiting_snapshot);
  EXPECT_EQ(rig.feed_->counters().snapshots, 2u);
  EXPECT_NE(drain_log().find("g: BTCUSD book synced again after"), std::string::npos);
}

TEST(GeminiMdFeed, AFullRingResyncsTheBookAsABufferOverflow) {
  GftRig rig(4096);
  rig.feed_->open_all(kGftT0);
  // Book tickers fill the ring until it refuses one.
  for (int i = 0; i < 64 && rig.feed_->counters().ring_full == 0; ++i) rig.send(gft_bbo(), kGftT0);
  ASSERT_GT(rig.feed_->counters().ring_full, 0u);
  rig.send(gft_depth(1, 5), kGftT0 + 1);
  EXPECT_FALSE(rig.btc().sync.synced());
  EXPECT_TRUE(rig.btc().sync.push_failed());
  EXPECT_EQ(rig.btc().sync.resyncs(), 1u);
  EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kGftBtc});
  EXPECT_NE(drain_log().find("g: BTCUSD book resync (buffer overflow)"), std::string::npos);
}

TEST(GeminiMdFeed, TheSubscriptionTextsListEveryBook) {
  GftRig rig;
  EXPECT_EQ(
      rig.feed_->requests(),
      std::vector<std::string>{
          R"({"id":"md","method":"subscribe","params":["btcusd@depth@100ms","btcusd@bookTicker","btcusd@trade"]})"});
  ASSERT_NE(rig.feed_->add_book(kGftEth, "ethusd", true), nullptr);
  EXPECT_EQ(rig.feed_->add_book(kGftEth, "ethusd", true), rig.feed_->book(kGftEth));
  EXPECT_EQ(rig.feed_->add_book(300, "x", false), nullptr);
  const std::vector<std::string> want = {
      R"({"id":"md","method":"subscribe","params":["btcusd@depth@100ms","btcusd@bookTicker","btcusd@trade",)"
      R"("ethusd@depth@100ms","ethusd@bookTicker","ethusd@trade"]})",
      R"({"id":"perp","method":"subscribe","params":["ethusd@markPrice","ethusd@fundingAmount"]})"};
  EXPECT_EQ(rig.feed_->requests(), want);
  char text[kGmBookRequestBytes];
  const std::size_t n = rig.feed_->write_book_request(false, kGftEth, text);
  EXPECT_EQ(std::string(text, n),
            R"({"id":"unsub-1","method":"unsubscribe","params":["ethusd@depth@100ms"]})");
  const std::size_t m = rig.feed_->write_book_request(true, kGftEth, text);
  EXPECT_EQ(std::string(text, m),
            R"({"id":"resub-1","method":"subscribe","params":["ethusd@depth@100ms"]})");
  EXPECT_EQ(rig.feed_->write_book_request(true, 5, text), 0u);
  EXPECT_EQ(append_query("wss://h/v1/marketdata", "snapshot=-1"),
            "wss://h/v1/marketdata?snapshot=-1");
  EXPECT_EQ(append_query("wss://h/v1?a=1", "snapshot=-1"), "wss://h/v1?a=1&snapshot=-1");
  EXPECT_EQ(append_query("wss://h", ""), "wss://h");
}

// The venue without a connection: its md steps driven as the connection would.
struct GftVenueRig {
  GftVenueRig() {
    rings.add("BTCUSD", kGftVenue);
    rings.add("ETHUSD", kGftVenue);
    rings.table->instruments[1].asset_class = AssetClass::Perpetual;
    GeminiVenueConfig c;
    c.name = "g";
    venue = std::make_unique<GeminiVenue>(VenueId{kGftVenue}, std::move(c));
    venue->set_clocks_for_test([this] { return wall; }, [this] { return mono; });
    rings.attach(*venue);
    venue->record_md_sends_for_test(&sent);
    const uint32_t ids[] = {1, 0, 1};
    venue->subscribe(ids, 3);
    (void)drain_log();
  }
  void text(const std::string& t) { quovix::test::rig_feed(*venue, t, mono); }

  int64_t wall = 1'700'000'000'000;
  int64_t mono = kGftT0;
  quovix::test::VenueRig rings;
  std::vector<std::string> sent;
  std::unique_ptr<GeminiVenue> venue;
};

TEST(GeminiMdVenue, AnOpeningSendsTheTextsThenTheClockRequest) {
  GftVenueRig rig;
  EXPECT_EQ(rig.venue->instrument_ids(), (std::vector<uint32_t>{1, 0}));
  rig.venue->on_md_open();
  ASSERT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(
      rig.sent[0],
      R"({"id":"md","method":"subscribe","params":["ethusd@depth@100ms","ethusd@bookTicker","ethusd@trade",)"
      R"("btcusd@depth@100ms","btcusd@bookTicker","btcusd@trade"]})");
  EXPECT_EQ(
      rig.sent[1],
      R"({"id":"perp","method":"subscribe","params":["ethusd@markPrice","ethusd@fundingAmount"]})");
  EXPECT_EQ(rig.sent[2], R"({"id":"time","method":"time"})");
  // No connection took them.
  EXPECT_EQ(drain_log().find("g: could not send a subscription") != std::string::npos, true);
  EXPECT_FALSE(rig.venue->time_request_pending());
  for (const auto& b : rig.venue->md_feed()->books()) {
    EXPECT_TRUE(b->sync.active());
    EXPECT_TRUE(b->awaiting_snapshot);
  }
}

TEST(GeminiMdVenue, TheTimeReplySetsTheClockOffset) {
  struct Case {
    int64_t ahead_ms;
    bool warned;
  };
  for (const Case c : {Case{1500, true}, Case{900, false}, Case{-1001, true}}) {
    SCOPED_TRACE(c.ahead_ms);
    GftVenueRig rig;
    rig.mono = kGftT0 + 42;
    rig.text(R"({"id":"time","status":200,"result":{"serverTime":)" +
             std::to_string(rig.wall + c.ahead_ms) + "}}");
    EXPECT_EQ(rig.venue->clock_offset_ms(), c.ahead_ms);
    EXPECT_EQ(rig.venue->clock_offset_at_ns(), kGftT0 + 42);
    // The nonces follow the venue's clock.
    EXPECT_GE(rig.venue->nonce_clock().venue_now_ms().venue_ms -
                  rig.venue->nonce_clock().venue_now_ms().wall_ms,
              c.ahead_ms);
    const std::string log = drain_log();
    EXPECT_EQ(log.find("g: clock offset to venue is " + std::to_string(c.ahead_ms) + " ms") !=
                  std::string::npos,
              c.warned)
        << log;
  }
  // A reply without a usable server time changes nothing.
  GftVenueRig rig;
  rig.text(R"({"id":"time","status":200,"result":{"serverTime":0}})");
  EXPECT_EQ(rig.venue->clock_offset_ms(), 0);
  EXPECT_EQ(rig.venue->clock_offset_at_ns(), 0);
}

TEST(GeminiMdVenue, LinkStatesReachTheEngineAndAStaleLinkResyncsEveryBook) {
  GftVenueRig rig;
  rig.venue->on_md_state(1);
  rig.venue->on_md_open();
  rig.venue->on_md_state(7);
  rig.text(gft_depth(1, 10, "BTCUSD"));
  rig.text(gft_depth(1, 10, "ETHUSD"));
  EXPECT_EQ(rig.venue->md_feed()->books().synced(), 2u);
  rig.venue->on_md_state(8);
  rig.venue->on_md_state(10);
  rig.venue->on_md_state(1);
  std::vector<GftTaken> links;
  for (const GftTaken& t : gft_drain(*rig.rings.md_ring)) {
    if (t.type == EventType::LinkState) links.push_back(t);
  }
  // Live, Stale, a resync (explicit) of each book, then Disconnected; Connecting is not told.
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0].state, LinkState::Live);
  EXPECT_EQ(links[1].state, LinkState::Stale);
  EXPECT_EQ(links[2].state, LinkState::Resyncing);
  EXPECT_EQ(links[2].reason, static_cast<uint32_t>(ResyncReason::Explicit));
  EXPECT_EQ(links[3].state, LinkState::Resyncing);
  EXPECT_EQ(links[4].state, LinkState::Disconnected);
  EXPECT_EQ(rig.venue->md_backoffs(), 1u);
  EXPECT_EQ(rig.venue->md_link(), 1);
  for (const auto& b : rig.venue->md_feed()->books()) EXPECT_FALSE(b->sync.active());
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: md channel -> Live"), std::string::npos);
  EXPECT_NE(log.find("g: md channel lost"), std::string::npos);
  // Without a live connection nothing was sent for the resyncs.
  EXPECT_EQ(log.find("resubscribing"), std::string::npos);
  // resync_books asks nothing of a channel that is not Live.
  rig.venue->resync_books();
  EXPECT_TRUE(gft_drain(*rig.rings.md_ring).empty());
}

TEST(GeminiMdVenue, MalformedFramesAreCountedAndTheFirstFiveLogged) {
  GftVenueRig rig;
  for (int i = 0; i < 7; ++i) rig.text(R"({"e":"depthUpdate","s":"BTCUSD","U":"x"})");
  rig.text("not json");
  // A malformed reply is not a market-data frame gone wrong.
  rig.text(R"({"id":"x","status":"bad"})");
  EXPECT_EQ(rig.venue->md_malformed(), 8u);
  EXPECT_EQ(rig.venue->md_frames(), 9u);
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: malformed market-data frame (5 so far)"), std::string::npos);
  EXPECT_EQ(log.find("(6 so far)"), std::string::npos);
  rig.venue->publish_status();
  const VenueStatus s = rig.venue->read_status();
  EXPECT_EQ(s.malformed, 8);
  EXPECT_EQ(s.md_msgs, 9);
  EXPECT_EQ(s.books_subscribed, 2u);
  // A refused request is logged with its id, status, code and message.
  rig.text(R"({"id":"md","status":400,"error":{"code":-1121,"msg":"Invalid symbol"}})");
  EXPECT_NE(drain_log().find("g: market-data request md refused: 400 -1121 Invalid symbol"),
            std::string::npos);
}

}  // namespace
}  // namespace quovix::venues::gemini
