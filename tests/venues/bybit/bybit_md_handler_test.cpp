// The md subscriptions and frames without a connection: what subscribe takes and which
// requests it prepares, and how frames handed to the handler become engine events: the
// depth book's update-id rule and resyncs, the top-of-book and ticker caches, operation
// replies, malformed frames and their log lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/core/market_events.hpp"
#include "support/fake_http_server.hpp"
#include "venues/bybit/bybit_links.hpp"
#include "venues/bybit/bybit_links_rig.hpp"

namespace quovix::venues::bybit {
namespace {

using test::AttachRig;
using test::count_of;
using test::drain;
using test::feed;
using test::log_lines;
using test::of_type;
using test::resync_reasons;
using test::RingEvent;

// Arrival times count in ns from this base of 5,000 s. Frames are placed after it in steps of
// kMdhMs, so a span a test expects is the difference of two frame arrivals.
constexpr int64_t kMdhT0 = 5'000'000'000'000;
constexpr int64_t kMdhMs = 1'000'000;

// The opening quote in each pattern ties a match to the start of an argument. "orderbook." stops
// before the depth, so the depth topic and the top-of-book topic both count: a linear instrument
// gives four, a spot one three.
std::size_t mdh_topics(const std::string& request) {
  return count_of(request, "\"orderbook.") + count_of(request, "\"publicTrade.") +
         count_of(request, "\"tickers.");
}

// Writes the venue's compact form, without a blank and with the members in a fixed order, which
// the comparison of the two readings relies on. The "s" member stays BTCUSDT whatever the topic
// names: a frame for orderbook.50.ETHUSDT still reaches the ETHUSDT book, because the topic picks
// the instrument.
std::string mdh_book(const std::string& type, uint64_t u, const std::string& bids = "[]",
                       const std::string& asks = "[]", const std::string& topic =
                                                           "orderbook.50.BTCUSDT") {
  return R"({"topic":")" + topic + R"(","type":")" + type +
         R"(","ts":1700000000000,"data":{"s":"BTCUSDT","b":)" + bids + R"(,"a":)" + asks +
         R"(,"u":)" + std::to_string(u) + R"(,"seq":9},"cts":1699999999990})";
}

// Gives n levels of size 1 at distinct rising prices from 100. For n = 3 that is
// [["100","1"],["101","1"],["102","1"]], and for n = 0 an empty list.
std::string mdh_levels(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "[\"" + std::to_string(100 + i) + "\",\"1\"]";
  }
  return s + "]";
}

// Holds one venue attached to the rig's rings and table. Tests call make once their own
// instruments are added, then pass frames through frame, which empties the ring each time, or
// through feed where events must pile up or only the log and the counters matter.
class BybitMdFrames : public ::testing::Test, protected AttachRig {
 protected:
  // The ring size is a parameter so that a derived fixture can choose one small enough to
  // overflow. The default of 1 MiB leaves room for the largest frames used here.
  explicit BybitMdFrames(std::size_t md_ring_bytes = 1 << 20) : AttachRig(md_ring_bytes) {}
  ~BybitMdFrames() override {
    // The venue goes first, while the rings and the table of the rig base still exist. What it
    // logs on its way out is then drained too and cannot turn up in the next test's log.
    venue.reset();
    (void)log_lines();
  }

  // The order matters: subscribe takes nothing before attach, and on_md_open comes after the
  // subscriptions it opens. Events and log lines of the opening are drained at the end, so a test
  // sees only what its own frames cause.
  void make(BybitCategory category = BybitCategory::Linear, std::vector<uint32_t> ids = {0}) {
    // Only an empty table gets the default pair, BTCUSDT as id 0 and ETHUSDT as id 1. A test that
    // added instruments first keeps its own ids, and a second make in one test adds nothing twice.
    if (table->count == 0) {
      add("BTCUSDT");
      add("ETHUSDT");
    }
    venue = std::make_unique<BybitVenue>(VenueId{0}, test::rig_config(category));
    // The first clock stands at a fixed time and the second returns the member now, which stays at
    // kMdhT0 in these tests. Time passes for the books through the arrival time given with each
    // frame.
    venue->set_clocks_for_test([] { return int64_t{1'700'000'000'000}; }, [this] { return now; });
    attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    venue->on_md_open();
    (void)drain(*md_ring);
    (void)log_lines();
  }

  // Hands the frame over and returns what reached the ring.
  std::vector<RingEvent> frame(const std::string& text, int64_t at) {
    // Draining after every frame means the result holds the events of this frame alone, and that
    // the ring never fills up over a long test.
    feed(*venue, text, at);
    return drain(*md_ring);
  }

  int64_t now = kMdhT0;
  std::unique_ptr<BybitVenue> venue;
};

// Four topics for an instrument with tickers and three without: 4 and 3 instruments give 16 + 9 =
// 25 topics, so requests of 10, 10 and 5. Ten is no multiple of four or three, so one instrument's
// topics may be split over two requests. No instruments give no request at all, not an empty one.
TEST(BybitMdRequests, TopicsGoTenToARequestInInstrumentOrder) {
  struct Case {
    uint32_t linear;
    uint32_t spot;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {4, 3, {10, 10, 5}},  // 25 topics
      {4, 0, {10, 6}},
      {0, 4, {10, 2}},
      {1, 0, {4}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.linear) + " linear, " + std::to_string(c.spot) + " spot");
    InstrumentIndex symbols;
    RingWriter w;
    // The state is built by hand, without a venue or a connection. It holds pointers to the index
    // and the writer, so both are declared before it. The writer has no ring behind it, as
    // building the request text publishes nothing.
    BybitVenue::MdState md(&symbols, &w);
    for (uint32_t i = 0; i < c.linear + c.spot; ++i) {
      ASSERT_EQ(symbols.insert(0, i, "S" + std::to_string(i) + "USDT"),
                InstrumentIndex::InsertResult::Ok);
      md.book_ids.push_back(i);
      // The flag, set per instrument id, decides on the fourth topic. That lets one state mix both
      // kinds here, which a venue of a single category would not do.
      md.tickers_wanted[i] = i < c.linear ? 1 : 0;
    }
    build_md_requests(md, 50);
    ASSERT_EQ(md.requests.size(), c.sizes.size());
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      // With a start position of 0, rfind can match only at the very beginning, so this is a
      // starts-with test. It also fixes the numbering of the request ids: md0, md1 and so on.
      EXPECT_EQ(md.requests[k].rfind(R"({"req_id":"md)" + std::to_string(k) + R"(","op":"subscribe","args":[)", 0), 0u)
          << md.requests[k];
      EXPECT_EQ(mdh_topics(md.requests[k]), c.sizes[k]) << md.requests[k];
    }
  }
}

// Pins the exact text, including the order within one instrument: depth, top of book, trades,
// tickers. Four topics fit in one request.
TEST_F(BybitMdFrames, SubscribePreparesEachInstrumentsTopics) {
  make(BybitCategory::Linear, {0});
  EXPECT_EQ(venue->md_requests(),
            (std::vector<std::string>{
                R"({"req_id":"md0","op":"subscribe","args":["orderbook.50.BTCUSDT",)"
                R"("orderbook.1.BTCUSDT","publicTrade.BTCUSDT","tickers.BTCUSDT"]})"}));
}

TEST_F(BybitMdFrames, SpotHasNoTickersAndLinearFourTopicsAnInstrument) {
  // Added before make, so these four become ids 0 to 3 and the default pair is left out. The
  // second round of the loop replaces the venue but goes on with the same table.
  for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}) add(s);
  for (const BybitCategory category : {BybitCategory::Spot, BybitCategory::Linear}) {
    SCOPED_TRACE(category_text(category));
    make(category, {0, 1, 2, 3});
    std::size_t topics = 0;
    for (const std::string& r : venue->md_requests()) topics += mdh_topics(r);
    EXPECT_EQ(topics, category == BybitCategory::Linear ? 16u : 12u);
    // The 16 linear topics split into 10 and 6. The last request starts with the third
    // instrument's trades and tickers and ends with all four topics of the fourth, hence two
    // tickers.
    EXPECT_EQ(count_of(venue->md_requests().back(), "tickers."),
              category == BybitCategory::Linear ? 2u : 0u);
  }
}

TEST_F(BybitMdFrames, SubscribeTakesOwnValidIdsOnceAndCollectsSettleCoins) {
  add("BTCUSDT");
  add("ETHUSDT");
  add("BTCPERP", "USDC");
  add("OTHERUSDT", "USDT", 7);  // another venue's
  // Of these ids the second 1 is a duplicate, 3 belongs to venue index 7 and 900 lies outside the
  // table. What remains keeps the order of the call: 1, 0, 2.
  make(BybitCategory::Linear, {1, 1, 3, 0, 900, 2});
  const std::vector<uint32_t> again = {0, 2};
  // Subscribing again to ids already taken changes nothing: neither the list nor the number of
  // requests grows.
  venue->subscribe(again.data(), again.size());
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{1, 0, 2}));
  // Each settle coin is listed once, in the order the accepted instruments bring it: USDT from id
  // 1, again USDT from id 0, then USDC from id 2.
  EXPECT_EQ(venue->settle_coins(), (std::vector<std::string>{"USDT", "USDC"}));
  EXPECT_TRUE(venue->book(1).exists);
  EXPECT_FALSE(venue->book(3).exists);
  EXPECT_EQ(venue->md_requests().size(), 2u);  // 12 topics
}

// Before attach the venue has no table to check an id against, so the call is dropped whole and
// not kept for later. Callers must attach first.
TEST_F(BybitMdFrames, NothingIsSubscribedBeforeAttach) {
  add("BTCUSDT");
  venue = std::make_unique<BybitVenue>(VenueId{0}, test::rig_config(BybitCategory::Linear));
  const uint32_t id = 0;
  venue->subscribe(&id, 1);
  EXPECT_TRUE(venue->subscribed().empty());
  EXPECT_TRUE(venue->md_requests().empty());
}

TEST_F(BybitMdFrames, DepthBookPublishesASnapshotThenOnlyLaterDeltas) {
  make();
  EXPECT_EQ(venue->book(0).phase, 1);
  // A delta before the first snapshot has no book to change. It is dropped without an event and
  // the book goes on waiting.
  EXPECT_TRUE(frame(mdh_book("delta", 5, R"([["100","1"]])"), kMdhT0 + kMdhMs).empty());
  EXPECT_FALSE(venue->book(0).synced);

  std::vector<RingEvent> ev = frame(mdh_book("snapshot", 10, R"([["100","1"]])", R"([["101","2"]])"), kMdhT0 + 2 * kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type(), 2);
  // The snapshot's event is told from a delta's by its type and by this flag, and both update-id
  // fields carry the snapshot's own id, 10.
  EXPECT_EQ(ev[0].flags(), 0x04);
  EXPECT_EQ(ev[0].at<uint64_t>(72), 10u);
  EXPECT_EQ(ev[0].at<uint64_t>(80), 10u);
  EXPECT_TRUE(venue->book(0).synced);

  // Update id 10 is already in the book, so this delta is skipped. That is no gap: nothing is
  // published, yet the book stays synced, and the delta with id 11 is applied right after it.
  EXPECT_TRUE(frame(mdh_book("delta", 10, R"([["100","3"]])"), kMdhT0 + 3 * kMdhMs).empty());
  ev = frame(mdh_book("delta", 11, R"([["100","3"]])"), kMdhT0 + 4 * kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type(), 1);
  EXPECT_EQ(ev[0].flags(), 0);
  EXPECT_EQ(venue->book(0).update_id, 11u);

  // A snapshot of a synced book restarts it, also below the last update id.
  ev = frame(mdh_book("snapshot", 3), kMdhT0 + 5 * kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(venue->book(0).update_id, 3u);
  EXPECT_EQ(venue->book(0).resyncs, 0u);
}

TEST_F(BybitMdFrames, VenueResetResyncsAndResubscribesAtMostOnceInTwoSeconds) {
  make();
  (void)frame(mdh_book("snapshot", 10), kMdhT0);
  // Update id 1 after 10 is not skipped as an old delta but read as the venue starting its book
  // anew. The content can no longer be trusted to follow on, so the book drops out of sync with
  // reason 5 and is subscribed again.
  std::vector<RingEvent> ev = frame(mdh_book("delta", 1), kMdhT0 + kMdhMs);
  EXPECT_TRUE(of_type(ev, 1).empty());
  EXPECT_EQ(resync_reasons(ev), (std::vector<uint32_t>{5}));
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);
  EXPECT_NE(log_lines().find("BTCUSDT book resync (venue reset)"), std::string::npos);

  (void)frame(mdh_book("snapshot", 20), kMdhT0 + 500 * kMdhMs);
  // The time runs from the resync at 1 ms to the snapshot at 500 ms, which gives 499 ms.
  EXPECT_NE(log_lines().find("by: BTCUSDT book synced again after 499 ms (1 re-subscriptions so far)"),
            std::string::npos);
  ev = frame(mdh_book("delta", 1), kMdhT0 + 1000 * kMdhMs);
  EXPECT_EQ(resync_reasons(ev), (std::vector<uint32_t>{5}));
  // The first re-subscription went out at 1 ms and this resync comes at 1000 ms, only 999 ms
  // later. The book resyncs at once all the same; just the request is held back and marked as
  // pending.
  EXPECT_EQ(venue->book(0).resubscriptions, 1u);  // within 2 s of the last one
  EXPECT_TRUE(venue->book(0).resubscribe_pending);
  (void)frame(mdh_book("delta", 21), kMdhT0 + 2001 * kMdhMs);
  // At 2001 ms exactly 2 s have passed since the request at 1 ms, which is enough. The pending
  // request goes out on the arrival of a frame, here a delta, without a new resync being needed.
  EXPECT_EQ(venue->book(0).resubscriptions, 2u);
  EXPECT_FALSE(venue->book(0).resubscribe_pending);
}

// A depth frame of a synced book that its reader drops leaves a hole: the book resyncs.
TEST_F(BybitMdFrames, ADroppedDepthFrameResyncsASyncedBook) {
  make();
  (void)frame(mdh_book("delta", 4, R"([["100"]])"), kMdhT0);  // awaiting its snapshot: no resync
  // A level without its size makes the frame unreadable, but a book still waiting for its snapshot
  // has nothing to lose by it. Only a synced book must resync.
  EXPECT_EQ(venue->book(0).resyncs, 0u);
  (void)frame(mdh_book("snapshot", 10), kMdhT0 + kMdhMs);
  std::vector<RingEvent> ev = frame(mdh_book("delta", 11, R"([["100"]])"), kMdhT0 + 2 * kMdhMs);
  EXPECT_TRUE(of_type(ev, 1).empty());
  EXPECT_EQ(resync_reasons(ev), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(venue->book(0).synced);
  // This delta is well formed, but it follows a hole. Until a snapshot arrives, publishing it
  // would give readers a book that lacks update 11.
  EXPECT_TRUE(of_type(frame(mdh_book("delta", 12), kMdhT0 + 3 * kMdhMs), 1).empty());

  (void)frame(mdh_book("snapshot", 20), kMdhT0 + 4 * kMdhMs);
  // 1,025 levels on one side are more than the reader takes. The frame is dropped whole, not cut
  // to fit, and so counts as a hole like the broken one above, with the same reason 1.
  ev = frame(mdh_book("delta", 21, mdh_levels(1025)), kMdhT0 + 5 * kMdhMs);
  EXPECT_TRUE(of_type(ev, 1).empty());
  EXPECT_EQ(resync_reasons(ev), (std::vector<uint32_t>{1}));
  EXPECT_EQ(venue->md_stats().book_resyncs, 2u);
}

// A frame broken before its topic could be read still names its book in its text: a
// depth frame resyncs that book, a top-of-book frame none, a name that cannot be read
// every synced book.
TEST_F(BybitMdFrames, ADepthFrameBrokenBeforeItsTopicResyncsItsBook) {
  make(BybitCategory::Linear, {0, 1});
  // Both books must be synced before each case, since a book that is out of sync does not resync
  // again and would hide the effect of the broken frame.
  const auto sync_both = [&](uint64_t u, int64_t at) {
    (void)frame(mdh_book("snapshot", u), at);
    (void)frame(mdh_book("snapshot", u, "[]", "[]", "orderbook.50.ETHUSDT"), at);
    ASSERT_TRUE(venue->book(0).synced && venue->book(1).synced);
  };
  struct Case {
    const char* what;
    std::string text;
    bool btc_resyncs;
    bool eth_resyncs;
  };
  // The cases differ in how much of the name survives. With the symbol readable only that book
  // resyncs; "orderbook.50 cut off before the symbol could mean either, so both do. Top-of-book
  // and trades frames do not feed the depth book, and losing one leaves no hole in it.
  const Case cases[] = {
      {"an unclosed string after the topic", R"({"topic":"orderbook.50.ETHUSDT","type":"delta","ts":1,"data":{"b":[["1)",
       false, true},
      {"bad bytes before the topic", "{\x01\"topic\":\"orderbook.50.BTCUSDT\",\"type\":\"delta\"}", true, false},
      {"a top-of-book frame", R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":1,"data":{"b":[["1)",
       false, false},
      {"a depth name cut short", R"({"topic":"orderbook.50)", true, true},
      {"a trades frame", R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","data":[{"p":"1)",
       false, false},
  };
  int64_t at = kMdhT0;
  uint64_t u = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sync_both(u += 10, at += kMdhMs);
    // The counters add up over the whole test, so each case compares with the values read after
    // the books were synced and just before its own frame.
    const uint32_t btc = venue->book(0).resyncs, eth = venue->book(1).resyncs;
    (void)frame(c.text, at += kMdhMs);
    EXPECT_EQ(venue->book(0).resyncs, btc + (c.btc_resyncs ? 1u : 0u));
    EXPECT_EQ(venue->book(1).resyncs, eth + (c.eth_resyncs ? 1u : 0u));
  }
}

// Venue times too large for ns are no time at all, never a wrapped one.
TEST_F(BybitMdFrames, VenueTimesBeyondTheNsRangeAreZero) {
  make();
  std::vector<RingEvent> ev = frame(
      R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":1,"data":{"s":"BTCUSDT","b":[["100","1"]],"a":[],"u":3,"seq":1},"cts":9223372036854775})",
      kMdhT0);
  ASSERT_EQ(ev.size(), 1u);
  // 9,223,372,036,854,775 ms times 1,000,000 is far above the largest int64_t, about 9.22e18. The
  // result is 0 and not the frame's "ts", which is small and valid here: there is no falling back
  // to another time.
  EXPECT_EQ(ev[0].at<int64_t>(32), 0);
  ev = frame(
      R"({"topic":"tickers.BTCUSDT","type":"snapshot","data":{"symbol":"BTCUSDT","markPrice":"1","fundingRate":"0.0001","nextFundingTime":"99999999999999"},"ts":9223372036854775807})",
      kMdhT0 + kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<int64_t>(32), 0);
  // The next funding time overflows by itself: 99,999,999,999,999 ms is about 1e20 ns. It becomes
  // 0 while the event is still published with the flag bit 0x04 set, so a reader must expect that
  // bit together with a zero time.
  EXPECT_EQ(ev[0].at<int64_t>(96), 0);
  EXPECT_EQ(ev[0].bytes[112] & 0x04, 0x04);
}

class BybitMdFramesSmallRing : public BybitMdFrames {
 protected:
  BybitMdFramesSmallRing() : BybitMdFrames(4096) {}
};

// Uses feed and not frame for the deltas, because frame would drain the ring after each one and it
// would never fill. Two deltas take 3,456 of the 4,096 bytes, so at most 640 are left for the
// third.
TEST_F(BybitMdFramesSmallRing, AFullRingResyncsTheBookAndTheNextSnapshotSyncsItAgain) {
  make();
  (void)frame(mdh_book("snapshot", 10), kMdhT0);
  // Each delta of 100 levels takes 1,728 bytes: the third no longer fits.
  for (uint64_t u = 11; u <= 13; ++u) feed(*venue, mdh_book("delta", u, mdh_levels(100)), kMdhT0 + kMdhMs);
  EXPECT_FALSE(venue->book(0).synced);
  EXPECT_NE(log_lines().find("BTCUSDT book resync (buffer overflow)"), std::string::npos);
  // Only the third delta is lost. The ring has to be drained before the next snapshot, or that
  // would find no room either.
  EXPECT_EQ(venue->md_stats().lost, 1u);
  (void)drain(*md_ring);
  (void)frame(mdh_book("snapshot", 30), kMdhT0 + 301 * kMdhMs);
  EXPECT_TRUE(venue->book(0).synced);
  // The overflow happened at 1 ms and the snapshot arrived at 301 ms, hence 300 ms.
  EXPECT_NE(log_lines().find("by: BTCUSDT book synced again after 300 ms"), std::string::npos);
}

TEST_F(BybitMdFrames, TopOfBookKeepsACachedSideTheMessageLacks) {
  make();
  // "ts" and "cts" differ by one millisecond on purpose, so that the event shows which of the two
  // it carries.
  const auto top = [](const std::string& type, const std::string& bids, const std::string& asks,
                      int u) {
    return R"({"topic":"orderbook.1.BTCUSDT","type":")" + type +
           R"(","ts":1700000000001,"data":{"s":"BTCUSDT","b":)" + bids + R"(,"a":)" + asks +
           R"(,"u":)" + std::to_string(u) + R"(,"seq":1},"cts":1700000000000})";
  };
  std::vector<RingEvent> ev = frame(top("snapshot", R"([["100.5","1"]])", R"([["101","2"]])", 7), kMdhT0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type(), 3);
  EXPECT_EQ(ev[0].at<uint32_t>(0), 128u);
  EXPECT_EQ(ev[0].at<uint64_t>(24), 7u);
  // The event time is "cts", ending in 000, and not "ts", ending in 001.
  EXPECT_EQ(ev[0].at<int64_t>(32), 1'700'000'000'000 * kMdhMs);
  EXPECT_GT(ev[0].at<int64_t>(40), 0);
  // Prices and sizes are integers in units of 1e-8: "100.5" becomes 10,050,000,000 and a size of
  // "1" becomes 100,000,000.
  EXPECT_EQ(ev[0].at<int64_t>(64), 10'050'000'000);
  EXPECT_EQ(ev[0].at<int64_t>(72), 100'000'000);
  EXPECT_EQ(ev[0].at<int64_t>(80), 10'100'000'000);
  EXPECT_EQ(ev[0].at<int64_t>(88), 200'000'000);

  // An empty list in a delta means that side did not change, so the ask comes from the cache. In a
  // snapshot the same empty list means the side is empty.
  ev = frame(top("delta", R"([["100.6","3"]])", "[]", 8), kMdhT0 + kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<int64_t>(64), 10'060'000'000);
  EXPECT_EQ(ev[0].at<int64_t>(80), 10'100'000'000);  // kept
  // A size of "0" removes the level. The bid is then gone, and price and size are both published
  // as 0, so no stale price is left beside a zero size.
  ev = frame(top("delta", R"([["100.6","0"]])", "[]", 9), kMdhT0 + 2 * kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<int64_t>(64), 0);
  EXPECT_EQ(ev[0].at<int64_t>(72), 0);
  // A snapshot starts the cache again: no ask, none kept.
  ev = frame(top("snapshot", R"([["99","1"]])", "[]", 10), kMdhT0 + 3 * kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<int64_t>(80), 0);
  EXPECT_EQ(venue->md_stats().top_of_book, 4u);
}

TEST_F(BybitMdFrames, TickersBecomeMarkPriceEventsFromTheCache) {
  make();
  const auto ticker = [](const std::string& type, const std::string& data) {
    return R"({"topic":"tickers.BTCUSDT","type":")" + type +
           R"(","data":{"symbol":"BTCUSDT",)" + data + R"(},"cs":5,"ts":1700000000002})";
  };
  // A ticker delta holds only the changed members. Without a snapshot to apply it to, it is
  // counted as unusable and publishes nothing, even though its mark price could be read.
  EXPECT_TRUE(frame(ticker("delta", R"("markPrice":"60000")"), kMdhT0).empty());
  EXPECT_EQ(venue->md_stats().unusable_topics, 1u);

  std::vector<RingEvent> ev =
      frame(ticker("snapshot", R"("markPrice":"60000.5","indexPrice":"60001","fundingRate":"0.0001",)"
                               R"("nextFundingTime":"1700003600000","openInterest":"100")"),
            kMdhT0 + kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type(), 29);
  EXPECT_EQ(ev[0].at<int64_t>(32), 1'700'000'000'002 * kMdhMs);
  EXPECT_EQ(ev[0].at<int64_t>(64), 6'000'050'000'000);
  EXPECT_EQ(ev[0].at<int64_t>(72), 6'000'100'000'000);
  EXPECT_DOUBLE_EQ(ev[0].at<double>(80), 0.0001);
  // No fundingIntervalHour: the instrument's default interval.
  EXPECT_EQ(ev[0].at<int64_t>(88), venue->funding_interval_ns(0));
  EXPECT_EQ(ev[0].at<int64_t>(96), 1'700'003'600'000 * kMdhMs);
  EXPECT_EQ(ev[0].at<int64_t>(104), 5'000'000'000);  // half of 100 contracts
  EXPECT_EQ(ev[0].bytes[112], kMarkHasMark | kMarkHasIndex | kMarkHasFunding | kMarkHasOpenInterest);

  ev = frame(ticker("delta", R"("fundingIntervalHour":"8","singleOpenInterest":"30")"), kMdhT0 + 2 * kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<int64_t>(64), 6'000'050'000'000);  // from the cache
  EXPECT_EQ(ev[0].at<int64_t>(88), 8 * kNsPerFundingHour);
  // "singleOpenInterest" is taken as it stands, 30 times 1e8, and wins over the halved
  // "openInterest" of 100 still known from the snapshot.
  EXPECT_EQ(ev[0].at<int64_t>(104), 3'000'000'000);

  // A member sent empty is cleared.
  ev = frame(ticker("delta", R"("fundingRate":"","markPrice":"0")"), kMdhT0 + 3 * kMdhMs);
  ASSERT_EQ(ev.size(), 1u);
  // An empty funding rate and a mark price of "0" both withdraw their value, and their flags go
  // with them. Index price and open interest were not sent and keep their flags from the cache.
  EXPECT_EQ(ev[0].bytes[112], kMarkHasIndex | kMarkHasOpenInterest);
  EXPECT_EQ(venue->md_stats().tickers, 3u);

  // Reopening the connection forgets the tickers.
  venue->on_md_open();
  // After a reopen the same rule holds as at the start: a delta has to wait for a new snapshot,
  // since changes may have been missed while the connection was down.
  EXPECT_TRUE(frame(ticker("delta", R"("markPrice":"60000")"), kMdhT0 + 4 * kMdhMs).empty());
}

// The funding interval a ticker does not name is the instrument's "fundingInterval" from
// instruments-info.
TEST_F(BybitMdFrames, ATickerWithoutIntervalUsesTheInstrumentsFundingInterval) {
  quovix::test::FakeHttpServer server;
  quovix::test::FakeReply time;
  time.body = R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":"1700000000","timeNano":"1700000000000000000"},"time":1700000000000})";
  server.on("GET", "/v5/market/time", time);
  quovix::test::FakeReply info;
  info.body =
      R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[{"symbol":"BTCUSDT",)"
      R"("contractType":"LinearPerpetual","status":"Trading","baseCoin":"BTC","quoteCoin":"USDT",)"
      R"("settleCoin":"USDT","fundingInterval":240,"priceFilter":{"tickSize":"0.10"},)"
      R"("lotSizeFilter":{"maxOrderQty":"100","minOrderQty":"0.001","qtyStep":"0.001",)"
      R"("minNotionalValue":"5"}}],"nextPageCursor":""},"time":1})";
  server.on("GET", "/v5/market/instruments-info", info);
  add("BTCUSDT");
  // This test sets the venue up itself, because the REST address must be in the configuration
  // before the venue is built, and the reference data must be loaded before the ticker is read.
  BybitVenueConfig c = test::rig_config(BybitCategory::Linear);
  c.rest_url = server.url();
  venue = std::make_unique<BybitVenue>(VenueId{0}, c);
  const VenueOutcome<Nothing> loaded = venue->load_reference_data(*table);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  attach(*venue);
  const uint32_t id = 0;
  venue->subscribe(&id, 1);
  venue->on_md_open();
  (void)drain(*md_ring);
  const std::vector<RingEvent> ev = frame(
      R"({"topic":"tickers.BTCUSDT","type":"snapshot","data":{"symbol":"BTCUSDT","fundingRate":"-0.0002"},"ts":1})",
      kMdhT0);
  ASSERT_EQ(ev.size(), 1u);
  // "fundingInterval" is in minutes, so 240 gives 4 hours. The ticker itself names no
  // "fundingIntervalHour", which would otherwise count.
  EXPECT_EQ(ev[0].at<int64_t>(88), 4 * kNsPerFundingHour);
  EXPECT_DOUBLE_EQ(ev[0].at<double>(80), -0.0002);
  EXPECT_EQ(ev[0].bytes[112], kMarkHasFunding);
}

TEST_F(BybitMdFrames, ARefusedSubscribeLogsTheFrameAndAPingReplyOnlyCounts) {
  make();
  const std::string refused =
      R"({"success":false,"ret_msg":"error:handler not found,topic:orderbook.50.NOPE","conn_id":"c1","req_id":"md0","op":"subscribe"})";
  feed(*venue, refused, kMdhT0);
  feed(*venue, R"({"success":true,"ret_msg":"pong","conn_id":"c1","req_id":"ping","op":"ping"})", kMdhT0);
  const std::string log = log_lines();
  // The logger shortens long arguments; the frame's start names the request.
  EXPECT_EQ(count_of(log, "by: market-data subscribe rejected: " + refused.substr(0, 40)), 1u)
      << log;
  EXPECT_EQ(count_of(log, "pong"), 0u);
  const BybitVenue::MdStats s = venue->md_stats();
  // The refusal and the ping reply each move their own counter. One of the two frames also counts
  // as ignored, neither as malformed, and no event reaches the ring.
  EXPECT_EQ(s.subscriptions_rejected, 1u);
  EXPECT_EQ(s.ping_replies, 1u);
  EXPECT_EQ(s.ignored, 1u);
  EXPECT_EQ(s.malformed, 0u);
  EXPECT_TRUE(drain(*md_ring).empty());
}

TEST_F(BybitMdFrames, FramesOfEveryShape) {
  make();
  struct Case {
    const char* name;
    std::string text;
    bool malformed;
    int type;  // of the one event published, 0 none
  };
  // All cases run on one venue in this order. "ts" and "type" are required but may stand anywhere,
  // even behind the data. A ticker delta before any snapshot is not read, so its bad price "x"
  // does no harm, yet a missing "ts" still makes it malformed.
  const Case cases[] = {
      {"no ts", R"({"topic":"orderbook.1.BTCUSDT","type":"delta","data":{"b":[],"a":[],"u":1}})", true, 0},
      {"no type", R"({"topic":"orderbook.1.BTCUSDT","ts":1,"data":{"b":[],"a":[],"u":1}})", true, 0},
      {"ts as text", R"({"topic":"orderbook.1.BTCUSDT","ts":"1","type":"delta","data":{"b":[],"a":[],"u":1}})", true, 0},
      {"type not text", R"({"topic":"orderbook.1.BTCUSDT","ts":1,"type":2,"data":{"b":[],"a":[],"u":1}})", true, 0},
      {"ts first", R"({"ts":1,"type":"delta","topic":"orderbook.1.BTCUSDT","data":{"b":[],"a":[],"u":1}})", false, 3},
      {"no second dot", R"({"topic":"orderbook.BTCUSDT","ts":1,"type":"delta","data":{}})", true, 0},
      {"other depth", R"({"topic":"orderbook.200.BTCUSDT","ts":1,"type":"snapshot","data":{"b":[],"a":[],"u":3}})", false, 2},
      {"unknown topic", R"({"topic":"kline.1.BTCUSDT","ts":1,"type":"snapshot","data":{}})", false, 0},
      {"unknown symbol", R"({"topic":"publicTrade.DOGEUSDT","ts":1,"type":"snapshot","data":[]})", false, 0},
      {"bad json", R"({"topic":"orderbook.1.BTCUSDT","ts":1,)", true, 0},
      {"not an object", R"(["topic"])", true, 0},
      {"trades", R"({"topic":"publicTrade.BTCUSDT","ts":1,"type":"snapshot","data":[{"i":"7","T":1,"p":"1","v":"2","S":"Sell","seq":1}]})", false, 4},
      {"type and ts behind the data", R"({"topic":"orderbook.1.BTCUSDT","data":{"b":[],"a":[],"u":1},"ts":1,"type":"delta"})", false, 3},
      {"ts behind a bad list", R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","data":[{"i":"7"}],"ts":1})", true, 0},
      {"a ticker delta before any snapshot, unread", R"({"topic":"tickers.BTCUSDT","type":"delta","data":{"markPrice":"x"},"ts":1})", false, 0},
      {"a ticker delta before any snapshot, without ts", R"({"topic":"tickers.BTCUSDT","type":"delta","data":{}})", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t malformed = venue->md_stats().malformed;
    const std::vector<RingEvent> ev = frame(c.text, kMdhT0);
    EXPECT_EQ(venue->md_stats().malformed - malformed, c.malformed ? 1u : 0u);
    if (c.type == 0) {
      // Only types 1 to 4 are ruled out, so a book's resync event (type 14) after a broken frame
      // would not fail the case.
      EXPECT_TRUE(of_type(ev, 1).empty() && of_type(ev, 2).empty() && of_type(ev, 3).empty() &&
                  of_type(ev, 4).empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type(), c.type);
    }
  }
  // The two are the kline topic and the ticker delta ahead of its snapshot. The delta without "ts"
  // counts as malformed instead.
  EXPECT_EQ(venue->md_stats().unusable_topics, 2u);
  EXPECT_EQ(venue->md_stats().unknown_symbols, 1u);
  // Every frame counts as a message, the malformed and the unknown ones too, and the last arrival
  // time is the one handed over with the frame.
  EXPECT_EQ(venue->status_counts().md_msgs, static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(venue->status_counts().last_md_ns, kMdhT0);
}

// "topic" is found by its raw key among the top-level members, the first one counting,
// its value unescaped; a topic that is no string makes the frame an operation reply.
TEST_F(BybitMdFrames, TheTopicIsFoundHoweverItIsWrittenAndWhereverItStands) {
  make();
  // The tail has no opening brace, so each case can put its own members and spelling of the topic
  // in front of the same trade.
  const std::string trade =
      R"("data":[{"i":"7","T":1,"p":"1","v":"2","S":"Sell","seq":1}],"ts":1,"type":"snapshot"})";
  struct Case {
    const char* name;
    std::string text;
    int type;          // of the one event published, 0 none
    bool op_reply;     // read as an operation reply
    bool unknown;      // the symbol is not known
  };
  const Case cases[] = {
      {"first, plain", R"({"topic":"publicTrade.BTCUSDT",)" + trade, 4, false, false},
      {"first, with blanks", " {\n \"topic\" :\t\"publicTrade.BTCUSDT\" ," + trade, 4, false, false},
      {"first, escaped", R"({"topic":"publicTrade.BTC\u0055SDT",)" + trade, 4, false, false},
      {"first, an escaped quote", R"({"topic":"publicTrade.BTCUSDT\"",)" + trade, 0, false, true},
      {"behind other members", R"({"x":{"topic":"tickers.BTCUSDT"},"topic":"publicTrade.BTCUSDT",)" + trade, 4, false, false},
      {"an escaped key first", R"({"\u0074opic":"tickers.BTCUSDT","topic":"publicTrade.BTCUSDT",)" + trade, 4, false, false},
      {"twice", R"({"topic":"publicTrade.BTCUSDT","topic":"tickers.BTCUSDT",)" + trade, 4, false, false},
      {"a prefix of the key", R"({"topi":"tickers.BTCUSDT","topic":"publicTrade.BTCUSDT",)" + trade, 4, false, false},
      {"first, no string", R"({"topic":7,"op":"ping","success":true})", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BybitVenue::MdStats before = venue->md_stats();
    const std::vector<RingEvent> ev = frame(c.text, kMdhT0);
    const BybitVenue::MdStats& after = venue->md_stats();
    EXPECT_EQ(after.malformed, before.malformed);
    EXPECT_EQ(after.ping_replies - before.ping_replies, c.op_reply ? 1u : 0u);
    EXPECT_EQ(after.unknown_symbols - before.unknown_symbols, c.unknown ? 1u : 0u);
    if (c.type == 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type(), c.type);
      EXPECT_EQ(ev[0].at<uint32_t>(8), 0u);
      EXPECT_EQ(ev[0].at<int64_t>(64), 100'000'000);  // "p":"1"
    }
  }
}

// Each frame goes to its own topic's instrument, whatever frames came before it: symbols
// of the same length and first bytes in turn, one written in lower case, one unknown.
TEST_F(BybitMdFrames, EachFrameGoesToTheInstrumentOfItsTopicsSymbol) {
  // A braced list is evaluated from left to right, so the ids are 0 to 3 in the order written. As
  // the table is then no longer empty, make adds no instruments of its own.
  const uint32_t ids[] = {add("BTCUSDT"), add("ETHUSDT"), add("BTCPERP"), add("BTCUSDC")};
  make(BybitCategory::Linear, {ids[0], ids[1], ids[2], ids[3]});
  const auto trades = [](const std::string& symbol) {
    return R"({"topic":"publicTrade.)" + symbol +
           R"(","type":"snapshot","ts":1700000000002,"data":[{"T":1700000000001,"s":")" +
           symbol + R"(","S":"Buy","v":"0.25","p":"37000.5","L":"PlusTick","i":"5",)"
           R"("BT":false,"seq":41}]})";
  };
  struct Case {
    const char* symbol;
    int instrument;  // -1: not known
  };
  // The order brings each symbol after a similar one, so a result kept from the frame before would
  // show. Lower case finds the same instrument as upper case. BTCUSDX differs in its last byte
  // only and BTCUSD is a shorter prefix; neither may match, nor disturb the BTCUSDT frame after
  // them.
  const Case order[] = {
      {"BTCUSDT", 0}, {"BTCPERP", 2}, {"BTCUSDT", 0}, {"btcusdc", 3}, {"BTCUSDC", 3},
      {"ETHUSDT", 1}, {"BTCPERP", 2}, {"BTCUSDX", -1}, {"BTCUSD", -1}, {"BTCUSDT", 0},
  };
  for (const Case& c : order) {
    SCOPED_TRACE(c.symbol);
    const uint64_t unknown = venue->md_stats().unknown_symbols;
    const std::vector<RingEvent> ev = frame(trades(c.symbol), kMdhT0);
    if (c.instrument < 0) {
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(venue->md_stats().unknown_symbols, unknown + 1);
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type(), static_cast<int>(EventType::Trade));
    EXPECT_EQ(ev[0].at<uint32_t>(8), ids[c.instrument]);
    EXPECT_EQ(venue->md_stats().unknown_symbols, unknown);
  }
  EXPECT_EQ(venue->md_stats().malformed, 0u);
}

// A frame in the venue's compact form is read from its text; the same frame with a blank
// in it goes through the parser. Both must publish the same events (but for the parse
// ticks) and move the same counters.
TEST_F(BybitMdFrames, CompactFramesPublishWhatTheParsersReadingPublishes) {
  make();
  const std::string trade =
      R"({"T":1700000000001,"s":"BTCUSDT","S":"Sell","v":"0.25","p":"37000.5","L":"PlusTick",)"
      R"("i":"20f43950-d8dd-5b31-9112-a178eb6023af","BT":false,"seq":41})";
  const std::string ticker_data =
      R"({"symbol":"BTCUSDT","markPrice":"37001.25","indexPrice":"37002.5",)"
      R"("openInterest":"68744.761","nextFundingTime":"1700006400000","fundingRate":"0.0001",)"
      R"("fundingIntervalHour":"8","preOpenPrice":""})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t events;
  };
  // Each frame is handed over twice, so the cases are ones that publish the same again. The book
  // cases are snapshots for that reason: a depth delta with the same update id would be skipped
  // the second time. The ticker delta needs the snapshot case before it.
  const Case cases[] = {
      {"book snapshot", mdh_book("snapshot", 10, mdh_levels(3), R"([["200.5","0.5"]])"), 1},
      {"top of book", mdh_book("snapshot", 11, mdh_levels(1), "[]", "orderbook.1.BTCUSDT"), 1},
      {"one trade",
       R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1700000000002,"data":[)" + trade +
           "]}",
       1},
      {"three trades",
       R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1700000000002,"data":[)" + trade +
           "," + trade + "," + trade + "]}",
       3},
      {"ticker snapshot",
       R"({"topic":"tickers.BTCUSDT","type":"snapshot","data":)" + ticker_data +
           R"(,"cs":77,"ts":1700000000003})",
       1},
      {"ticker delta",
       R"({"topic":"tickers.BTCUSDT","type":"delta","data":{"markPrice":"37009","fundingRate":""},)"
       R"("cs":78,"ts":1700000000004})",
       1},
      {"unknown symbol", R"({"topic":"publicTrade.DOGEUSDT","type":"snapshot","ts":1,"data":[]})",
       0},
      {"bad trade", R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1,"data":[{"i":"7"}]})",
       0},
  };
  const auto stats = [&] {
    const BybitVenue::MdStats s = venue->md_stats();
    // Copies the counters as plain 8-byte words, so that a new one is compared without a change
    // here. This needs MdStats to hold nothing but 8-byte counters.
    std::vector<uint64_t> v(sizeof s / 8);
    std::memcpy(v.data(), &s, sizeof s);
    return v;
  };
  // The arrival stamps (receive_ns at 40, receive_tsc at 48) and the parse ticks (56) are
  // the clocks', not the frame's.
  const auto without_ticks = [](std::vector<RingEvent> ev) {
    // The 20 bytes from offset 40 cover the two 8-byte stamps and the 4 bytes of parse ticks up to
    // offset 59. Everything else must be equal byte for byte.
    for (RingEvent& e : ev) std::memset(e.bytes.data() + 40, 0, 20);
    return ev;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint64_t> s0 = stats();
    const std::vector<RingEvent> compact = without_ticks(frame(c.text, kMdhT0));
    const std::vector<uint64_t> s1 = stats();
    // Puts one blank behind the opening brace. The JSON means the same, but the text is no longer
    // in the compact form.
    const std::vector<RingEvent> parsed = without_ticks(frame("{ " + c.text.substr(1), kMdhT0));
    const std::vector<uint64_t> s2 = stats();
    ASSERT_EQ(compact.size(), c.events);
    ASSERT_EQ(parsed.size(), compact.size());
    for (std::size_t i = 0; i < compact.size(); ++i) {
      ASSERT_EQ(compact[i].bytes.size(), parsed[i].bytes.size());
      for (std::size_t b = 0; b < compact[i].bytes.size(); ++b) {
        EXPECT_EQ(compact[i].bytes[b], parsed[i].bytes[b]) << "event " << i << ", byte " << b;
      }
    }
    // The first reading moved each counter from s0 to s1 and the second from s1 to s2; both steps
    // must be equal, also for frames that publish nothing.
    for (std::size_t i = 0; i < s0.size(); ++i) EXPECT_EQ(s1[i] - s0[i], s2[i] - s1[i]) << i;
  }
  // The bad trade is the one malformed case, counted once by each of the two readings.
  EXPECT_EQ(venue->md_stats().malformed, 2u);
}

// A frame's wall time is its arrival ticks through the mapping the session publishes (the
// engine clock's), a new publication taken at the next frame; the wall clock while none is
// valid.
TEST_F(BybitMdFrames, TheArrivalWallTimeIsItsTicksThroughThePublishedMapping) {
  make();
  const std::string trade =
      R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1700000000002,"data":[)"
      R"({"T":1700000000001,"s":"BTCUSDT","S":"Sell","v":"0.25","p":"37000.5","L":"PlusTick",)"
      R"("i":"20f43950-d8dd-5b31-9112-a178eb6023af","BT":false,"seq":41}]})";
  const auto stamps = [](const RingEvent& e) {
    int64_t wall = 0;
    uint64_t tsc = 0;
    std::memcpy(&wall, e.bytes.data() + 40, sizeof wall);
    std::memcpy(&tsc, e.bytes.data() + 48, sizeof tsc);
    return std::pair<int64_t, uint64_t>{wall, tsc};
  };
  // Far from today's wall time, so that a wall-clock reading cannot pass for it.
  TscMapping m;
  m.base_ticks = TscClock::tsc_source();
  m.base_wall_ns = 1'000'000'000'000'000'000;
  // The rate is a fixed-point number with 32 fraction bits: 3 times 2^31 is 1.5 times 2^32.
  // ticks_per_ns below is its inverse and must be changed along with it.
  m.ns_per_tick_q32 = uint64_t{3} << 31;  // 1.5 ns a tick
  m.ticks_per_ns = 1.0 / 1.5;
  m.valid = true;
  TscCalibration published;
  // The venue gets the address once, before anything is published. Later publications reach it
  // through the same object, without another call.
  venue->set_clock(&published);
  struct Step {
    const char* name;
    int64_t base_wall_ns;  // 0: no valid mapping published (or none at all)
    bool publish;
  };
  const Step steps[] = {
      {"nothing published yet", 0, false},
      {"a mapping published", 1'000'000'000'000'000'000, true},
      {"a later mapping", 1'100'000'000'000'000'000, true},
      {"the mapping withdrawn", 0, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.publish) {
      TscMapping p = m;
      p.base_wall_ns = st.base_wall_ns;
      // A base of 0 publishes a mapping that is not valid. The venue must then return to the wall
      // clock and not go on with the last valid mapping.
      p.valid = st.base_wall_ns != 0;
      published.publish(p);
    }
    // The wall clock is read on both sides of the frame, so a stamp taken from it has to lie
    // between the two readings.
    const int64_t before = wall_clock_ns();
    const std::vector<RingEvent> ev = frame(trade, kMdhT0);
    const int64_t after = wall_clock_ns();
    ASSERT_EQ(ev.size(), 1u);
    const auto [wall, tsc] = stamps(ev[0]);
    if (st.base_wall_ns == 0) {
      EXPECT_GE(wall, before);
      EXPECT_LE(wall, after);
    } else {
      TscMapping p = m;
      p.base_wall_ns = st.base_wall_ns;
      // Works the time out again from the tick count stored in the event, so the two must agree
      // exactly, however long the frame took.
      EXPECT_EQ(wall, tsc_to_wall_ns(p, tsc));
    }
  }
}

TEST_F(BybitMdFrames, MalformedFramesLogTheFirstFiveAndEveryThousandth) {
  make();
  // A lone brace is malformed each time. Of the 1,000 frames the first five and the last are
  // logged, which makes six lines, while the counter goes on to 1,000.
  for (int i = 0; i < 1000; ++i) feed(*venue, "{", kMdhT0 + i);
  const std::string log = log_lines();
  EXPECT_EQ(count_of(log, "by: malformed market-data frame ("), 6u);
  for (const char* n : {"(1 so far)", "(5 so far)", "(1000 so far)"}) {
    EXPECT_NE(log.find(n), std::string::npos) << n;
  }
  EXPECT_EQ(log.find("(6 so far)"), std::string::npos);
  EXPECT_EQ(venue->status_counts().malformed, 1000);
}

}  // namespace
}  // namespace quovix::venues::bybit
