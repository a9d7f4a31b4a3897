// The Hyperliquid market data without a connection. The feed: l2Book snapshots through
// their books (dropped before the channel opened, Synced at once after), resyncs with
// their re-subscriptions (2 s apart at most, every 10 s for a book without its snapshot), a
// full ring, the subscription texts and the counted frames. The venue: subscribe's coins,
// dexes and texts, the md link's states as the engine hears them, the malformed-frame log
// and the venue's error frames.

#include "venues/hyperliquid/hl_md_feed.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/connection.hpp"
#include "support/log_capture.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {
namespace {

using ::quovix::test::drain_log;

// Drives the market-data code by hand on one thread: frames go in as text, times are passed in as
// plain numbers, and results are read back from a message ring, the captured log, counters and
// recorded sends. HfRig wraps a bare feed whose re-subscriptions land in a list, while the
// HyperliquidMdVenue fixture builds a whole venue and calls the handlers a connection would call.
// In both, a book must be opened first, by start_all or on_md_open, before its snapshots reach the
// ring. Draining the ring or the log empties it, so each check sees what happened since the
// previous drain.
constexpr uint8_t kHfVenue = 3;
constexpr uint32_t kHfBtc = 0;
constexpr uint32_t kHfEth = 1;
// Local time is in nanoseconds: a gap of 22 kHfSec is reported in the log as 22000 ms. It is
// separate from the millisecond time inside a book frame.
constexpr int64_t kHfT0 = 1'000'000'000'000;
constexpr int64_t kHfSec = 1'000'000'000;

// One bid and one ask, always the same. The tests tell books apart by time_ms, which comes back as
// the snapshot's last_update_id.
std::string hf_book(const std::string& coin, int64_t time_ms) {
  return R"({"channel":"l2Book","data":{"coin":")" + coin + R"(","time":)" +
         std::to_string(time_ms) +
         R"(,"levels":[[{"px":"100.5","sz":"2","n":1}],[{"px":"101","sz":"1.25","n":2}]]}})";
}

// A flat copy of the event fields the tests compare. Fields that the event type does not fill keep
// their defaults, so a trade has last 0 and state Disconnected.
struct HfTaken {
  EventType type = EventType::Padding;
  uint32_t instrument = 0;
  uint64_t last = 0;
  LinkState state = LinkState::Disconnected;
  uint32_t reason = 0;
};

// Empties the ring in order. The header is copied first to learn the type, then the same bytes are
// copied again as the full event. The copying comes before pop, which gives the slot back to the
// ring.
std::vector<HfTaken> hf_drain(MsgRing& ring) {
  std::vector<HfTaken> out;
  while (const uint8_t* p = ring.front()) {
    EventHeader h;
    std::memcpy(&h, p, sizeof h);
    HfTaken t;
    t.type = h.type;
    t.instrument = h.instrument;
    if (h.type == EventType::BookSnapshot) {
      BookEvent e;
      std::memcpy(&e, p, sizeof e);
      t.last = e.last_update_id;
    } else if (h.type == EventType::LinkState) {
      // Link changes of the venue and resyncs of a single book share the LinkState type and are
      // both read through this struct; state and reason tell them apart.
      BookResyncEvent e;
      std::memcpy(&e, p, sizeof e);
      t.state = e.state;
      t.reason = e.reason;
    }
    out.push_back(t);
    ring.pop();
  }
  return out;
}

struct HfResubscribes {
  std::vector<uint32_t> calls;
  // Static so that it fits a plain function pointer. The context must be the HfResubscribes object
  // handed to the feed together with it, because the cast is unchecked.
  static void record(void* context, uint32_t instrument) {
    static_cast<HfResubscribes*>(context)->calls.push_back(instrument);
  }
};

// BTC and ETH are both in the index, but only BTC gets a book here; a test that needs an ETH book
// adds it itself. A small ring_bytes lets a test overflow the ring.
class HfRig {
 public:
  explicit HfRig(std::size_t ring_bytes = std::size_t{1} << 20, HlMdChannels channels = {})
      : ring_(make_msg_ring(ring_bytes)) {
    writer_.ring = ring_.get();
    EXPECT_EQ(index_.insert(kHfVenue, kHfBtc, "BTC"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index_.insert(kHfVenue, kHfEth, "ETH"), InstrumentIndex::InsertResult::Ok);
    feed_ = std::make_unique<HlMdFeed>(&index_, kHfVenue, "h", "", &writer_,
                                       &HfResubscribes::record, &resubs_, channels);
    EXPECT_NE(feed_->add_book(kHfBtc, "BTC"), nullptr);
    (void)drain_log();
  }

  // The buffer is longer than the text by kFramePadding zero bytes, while the length passed on
  // counts the text alone. frame_ is reused, so each call overwrites the previous frame.
  HyperliquidDecodeResult send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    frame_.resize(text.size() + kFramePadding, '\0');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<HfTaken> take() { return hf_drain(*ring_); }
  // Dereferences the book unchecked, relying on the constructor having added BTC.
  HlBookSync& btc() { return feed_->book(kHfBtc)->sync; }

  // The feed is given pointers to the index, writer and resubs_, so these are declared before
  // feed_ and are destroyed after it.
  InstrumentIndex index_;
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  HfResubscribes resubs_;
  std::unique_ptr<HlMdFeed> feed_;
  std::vector<char> frame_;
};

TEST(HyperliquidMdFeed, ABookIsTakenOnlyOnceItsChannelOpened) {
  HfRig rig;
  // Before the channel opened: dropped, and the book is out of step.
  EXPECT_EQ(rig.send(hf_book("BTC", 1'700'000'000'000), kHfT0).status, kDecodeEvents);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_FALSE(rig.btc().synced());
  // Opens the channel for the book. The two sends after it are published, the first one already
  // bringing the book in step.
  rig.feed_->books().start_all(kHfT0);
  rig.send(hf_book("BTC", 1'700'000'000'001), kHfT0 + 1);
  rig.send(hf_book("BTC", 1'700'000'000'002), kHfT0 + 2);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, EventType::BookSnapshot);
  EXPECT_EQ(got[0].last, 1'700'000'000'001u);
  EXPECT_EQ(got[1].last, 1'700'000'000'002u);
  EXPECT_TRUE(rig.btc().synced());
  // The first book of a session is no recovery.
  EXPECT_EQ(drain_log().find("synced again"), std::string::npos);
  // The dropped book counts too: three frames sent, three handled, two published.
  EXPECT_EQ(rig.feed_->counters().events_handled, 3u);
}

TEST(HyperliquidMdFeed, AResyncResubscribesAtMostEveryTwoSecondsAndAgainAfterTen) {
  HfRig rig;
  rig.feed_->books().start_all(kHfT0);
  rig.send(hf_book("BTC", 1'700'000'000'001), kHfT0);
  (void)rig.take();
  // The outage starts here, at +1 s. The first resync re-subscribes at once, and the recovery time
  // logged at the end is counted from this moment.
  rig.feed_->books().resync_all(kHfT0 + kHfSec);
  auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::LinkState);
  EXPECT_EQ(got[0].state, LinkState::Resyncing);
  EXPECT_EQ(got[0].reason, static_cast<uint32_t>(ResyncReason::Explicit));
  EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kHfBtc});
  // A second resync a second later waits for the interval.
  rig.feed_->books().resync_all(kHfT0 + 2 * kHfSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 1u);
  // Two seconds after the re-subscription at +1 s, the one held back at +2 s goes out.
  rig.feed_->books().tick(kHfT0 + 3 * kHfSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 2u);
  // No book for 10 s asks again, and again 10 s later.
  rig.feed_->books().tick(kHfT0 + 11 * kHfSec);
  // The numbers fit a ten-second wait counted from the resync at +2 s, not from the
  // re-subscription at +3 s: +11 s is one second short, +12 s is due, and the next is due at +22
  // s.
  EXPECT_EQ(rig.resubs_.calls.size(), 2u);
  rig.feed_->books().tick(kHfT0 + 12 * kHfSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 3u);
  rig.feed_->books().tick(kHfT0 + 22 * kHfSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 4u);
  // The fresh book ends it, said with the time it took.
  (void)drain_log();
  rig.send(hf_book("BTC", 1'700'000'000'050), kHfT0 + 23 * kHfSec);
  EXPECT_TRUE(rig.btc().synced());
  EXPECT_NE(drain_log().find("h: BTC book synced again after 22000 ms"), std::string::npos);
}

TEST(HyperliquidMdFeed, AFullRingResyncsTheBookItLost) {
  HfRig rig(4096);
  rig.feed_->books().start_all(kHfT0);
  std::string big = R"({"channel":"l2Book","data":{"coin":"BTC","time":1700000000001,"levels":[[)";
  // Larger than the whole ring.
  for (int i = 0; i < 400; ++i) {
    // Bids run downwards from 1000 to 601, and the ask side stays empty.
    if (i != 0) big += ',';
    big += R"({"px":")" + std::to_string(1000 - i) + R"(","sz":"1","n":1})";
  }
  big += "],[]]}}";
  rig.send(big, kHfT0);
  EXPECT_FALSE(rig.btc().synced());
  // No earlier re-subscription holds this one back, so it goes out while the frame is still being
  // handled.
  EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kHfBtc});
  const auto got = rig.take();
  ASSERT_FALSE(got.empty());
  // The resync event is small enough to fit where the snapshot did not, so the reader still learns
  // of the loss.
  EXPECT_EQ(got.back().type, EventType::LinkState);
  EXPECT_EQ(got.back().reason, static_cast<uint32_t>(ResyncReason::BufferOverflow));
}

TEST(HyperliquidMdFeed, FramesAreCountedByWhatTheyWere) {
  HfRig rig;
  rig.send(R"({"channel":"pong"})", kHfT0);
  rig.send(R"({"channel":"subscriptionResponse","data":{"method":"subscribe"}})", kHfT0);
  // DOGE is not in the rig's index, so this well-formed book is counted as ignored, not as
  // malformed.
  rig.send(R"({"channel":"l2Book","data":{"coin":"DOGE","time":5,"levels":[[],[]]}})", kHfT0);
  rig.send(R"({"channel":"l2Book")", kHfT0);
  rig.send(R"({"channel":"error","data":"Invalid subscription"})", kHfT0);
  rig.send(R"({"channel":"trades","data":[{"coin":"BTC","side":"B","px":"100","sz":"1","time":5,"tid":7}]})",
           kHfT0);
  const HlMdCounters& c = rig.feed_->counters();
  EXPECT_EQ(c.frames, 6u);
  EXPECT_EQ(c.pongs, 1u);
  EXPECT_EQ(c.other, 2u);
  EXPECT_EQ(c.ignored, 1u);
  EXPECT_EQ(c.malformed, 1u);
  EXPECT_EQ(c.errors, 1u);
  EXPECT_EQ(rig.feed_->last_error(), "Invalid subscription");
  const auto got = rig.take();
  // The trade is the one event of the six frames. It gets through although start_all was not
  // called, which a book would need.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::Trade);
}

TEST(HyperliquidMdFeed, SubscriptionTextsFollowTheBooksAndTheChannelsOn) {
  // With the middle channel off, each book asks for two subscriptions instead of three, l2Book
  // before trades.
  HfRig rig(std::size_t{1} << 20, HlMdChannels{true, false, true});
  ASSERT_NE(rig.feed_->add_book(kHfEth, "ETH"), nullptr);
  const std::vector<std::string> want = {
      R"({"method":"subscribe","subscription":{"type":"l2Book","coin":"BTC"}})",
      R"({"method":"subscribe","subscription":{"type":"trades","coin":"BTC"}})",
      R"({"method":"subscribe","subscription":{"type":"l2Book","coin":"ETH"}})",
      R"({"method":"subscribe","subscription":{"type":"trades","coin":"ETH"}})"};
  EXPECT_EQ(rig.feed_->requests(), want);
  char text[kSubscriptionBytes];
  // The first argument picks subscribe or unsubscribe. The result is the length written, which is
  // what bounds the string built from the buffer.
  const std::size_t n = rig.feed_->write_book_request(false, kHfEth, text);
  EXPECT_EQ(std::string(text, n),
            R"({"method":"unsubscribe","subscription":{"type":"l2Book","coin":"ETH"}})");
  // Instrument 7 has no book, so nothing is written and the length is 0.
  EXPECT_EQ(rig.feed_->write_book_request(true, 7, text), 0u);
}

// The venue over its md handler, as the connection drives it.
class HyperliquidMdVenue : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = make_msg_ring(std::size_t{1} << 20);
    writer_.ring = ring_.get();
    // Ids follow the list order, 0 to 3. OTHER, id 3, belongs to venue 9, so that subscribe has a
    // foreign instrument to skip.
    for (const char* s : {"BTC", "ABC", "xyz:DEF", "OTHER"}) {
      const uint32_t id = table_.count++;
      Instrument& in = table_.instruments[id];
      in.id = id;
      in.venue = id == 3 ? 9 : kHfVenue;
      in.symbol_len = static_cast<uint8_t>(std::strlen(s));
      std::memcpy(in.symbol, s, in.symbol_len);
      EXPECT_EQ(index_.insert(in.venue, id, s), InstrumentIndex::InsertResult::Ok);
    }
  }
  std::unique_ptr<HyperliquidVenue> make(const std::string& dex = "") {
    HyperliquidVenueConfig c;
    c.name = "h";
    c.ws_url = "ws://127.0.0.1:1/ws";
    c.rest_url = "http://127.0.0.1:1";
    c.dry_run = true;
    c.dex = dex;
    auto v = std::make_unique<HyperliquidVenue>(VenueId{kHfVenue}, std::move(c));
    // The same writer is passed twice, so whatever the venue publishes through either ends up in
    // the one ring the tests drain.
    v->attach(&index_, &table_, &writer_, &writer_, nullptr);
    // The lambda reads now_ at each call, so a test moves the venue's clock by changing the
    // member. It captures the fixture, which outlives the venue held in the test body.
    v->set_clocks_for_test(nullptr, [this] { return now_; });
    v->record_md_sends_for_test(&sends_);
    (void)drain_log();
    return v;
  }
  void text(HyperliquidVenue& v, const std::string& t) {
    frame_.assign(t.begin(), t.end());
    frame_.resize(t.size() + kFramePadding, '\0');
    v.on_md_text(std::string_view(frame_.data(), t.size()), now_);
  }
  static uint8_t state(net::ConnectionState s) { return static_cast<uint8_t>(s); }

  InstrumentTable table_;
  InstrumentIndex index_;
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  std::vector<std::string> sends_;
  std::vector<char> frame_;
  int64_t now_ = kHfT0;
};

TEST_F(HyperliquidMdVenue, SubscribeNamesEachCoinAndItsDexOnce) {
  struct Case {
    std::string dex;
    std::vector<std::string> coins;  // of BTC, ABC, xyz:DEF
    std::vector<std::string> dexes;
  };
  const Case cases[] = {{"", {"BTC", "ABC", "xyz:DEF"}, {"", "xyz"}},
                        {"xyz", {"xyz:BTC", "xyz:ABC", "xyz:DEF"}, {"xyz"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dex);
    auto v = make(k.dex);
    // Repeats 0 and 1, and adds 3 from another venue and 256, which the table was not given. What
    // remains is 0, 1, 2 in order of first appearance.
    const uint32_t ids[] = {0, 1, 2, 0, 3, 256, 1};
    v->subscribe(ids, std::size(ids));
    EXPECT_EQ(v->subscribed(), (std::vector<uint32_t>{0, 1, 2}));
    // A configured dex is put before a bare symbol, so BTC becomes xyz:BTC, while xyz:DEF already
    // carries it and is left alone.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(v->coin(i), k.coins[i]);
    EXPECT_EQ(v->dex_list(), k.dexes);
    ASSERT_NE(v->md_feed(), nullptr);
    // Three coins with three channels each. Requests are grouped by coin, so index 3 is the second
    // coin's l2Book.
    EXPECT_EQ(v->md_feed()->requests().size(), 9u);
    EXPECT_EQ(v->md_feed()->requests()[3],
              R"({"method":"subscribe","subscription":{"type":"l2Book","coin":")" + k.coins[1] +
                  R"("}})");
  }
}

TEST_F(HyperliquidMdVenue, TheLinkStatesReachTheEngineAndStaleResyncsEveryBook) {
  auto v = make();
  const uint32_t ids[] = {0, 1};
  v->subscribe(ids, 2);
  for (const auto s : {net::ConnectionState::Resolving, net::ConnectionState::Connecting,
                       net::ConnectionState::Upgraded}) {
    v->on_md_state(state(s));
  }
  EXPECT_EQ(v->md_link(), 1);
  EXPECT_TRUE(hf_drain(*ring_).empty());  // connecting is not news
  v->on_md_open();
  // Two coins with three channels each, sent on open, before the state turns Live.
  EXPECT_EQ(sends_.size(), 6u);
  v->on_md_state(state(net::ConnectionState::Live));
  EXPECT_NE(drain_log().find("h: md channel -> Live"), std::string::npos);
  text(*v, hf_book("BTC", 1'700'000'000'001));
  text(*v, hf_book("ABC", 1'700'000'000'001));
  auto got = hf_drain(*ring_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, EventType::LinkState);
  EXPECT_EQ(got[0].state, LinkState::Live);
  // Status is published before it is read, so that the count includes the two books just taken.
  v->publish_status();
  EXPECT_EQ(v->read_status().books_synced, 2u);

  // Stale: published once, every book resyncs (explicit); back to Live.
  now_ += kHfSec;
  v->on_md_state(state(net::ConnectionState::Stale));
  got = hf_drain(*ring_);
  // One event for the link, then one for each of the two books.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].state, LinkState::Stale);
  for (int i : {1, 2}) {
    EXPECT_EQ(got[i].state, LinkState::Resyncing);
    EXPECT_EQ(got[i].reason, static_cast<uint32_t>(ResyncReason::Explicit));
  }
  // While stale, an explicit resync asks nothing more.
  v->resync_books();
  EXPECT_TRUE(hf_drain(*ring_).empty());
  v->on_md_state(state(net::ConnectionState::Live));
  got = hf_drain(*ring_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, LinkState::Live);
  v->resync_books();
  // Neither book has had a fresh snapshot since the stale period, yet an explicit resync on a live
  // link is announced again for both.
  EXPECT_EQ(hf_drain(*ring_).size(), 2u);

  // Backoff from Live loses the link once; another backoff only counts.
  (void)drain_log();
  v->on_md_state(state(net::ConnectionState::Backoff));
  got = hf_drain(*ring_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, LinkState::Disconnected);
  EXPECT_NE(drain_log().find("h: md channel lost"), std::string::npos);
  v->on_md_state(state(net::ConnectionState::Backoff));
  EXPECT_TRUE(hf_drain(*ring_).empty());
  EXPECT_EQ(v->md_backoffs(), 2u);
  // A lost link drops books until the next open.
  text(*v, hf_book("BTC", 1'700'000'000'009));
  EXPECT_TRUE(hf_drain(*ring_).empty());
}

TEST_F(HyperliquidMdVenue, MalformedFramesAreLoggedFirstFiveThenEveryThousandth) {
  auto v = make();
  for (int i = 1; i <= 1000; ++i) {
    text(*v, "{\"channel\":");
    // Drained every round, so the text searched belongs to this frame alone. The opening bracket
    // in the pattern keeps a count of 1 from matching inside 11.
    const std::string log = drain_log();
    const bool logged = log.find("h: malformed market-data frame (" + std::to_string(i) +
                                 " so far)") != std::string::npos;
    if (i <= 5 || i == 1000) {
      EXPECT_TRUE(logged) << i;
    } else if (i == 6) {
      // Frame 6 stands for the silent stretch; frames 7 to 999 are sent but not checked.
      EXPECT_FALSE(logged);
    }
  }
  EXPECT_EQ(v->md_malformed(), 1000u);
  // The quotes inside data are escaped in the frame and appear unescaped in the log line.
  text(*v, R"({"channel":"error","data":"Already subscribed: {\"type\":\"bbo\"}"})");
  EXPECT_NE(drain_log().find("h: market-data error: Already subscribed: {\"type\":\"bbo\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
