// The Coinbase Advanced market-data feed without a connection: each product's own
// numbering of its book events under the previous-id rule, each product's own
// "sequence_num" whose gap resyncs that product's book, products skipped or lost within a frame,
// malformed and refused frames, trades and a full ring, and the texts the channel sends.

#include "quovix/venues/coinbase/advanced_md_feed.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr uint8_t kAfdVenue = 4;
constexpr uint32_t kAfdBtc = 0;
constexpr uint32_t kAfdEth = 1;
constexpr uint32_t kAfdSol = 2;  // in the index, never subscribed
constexpr int64_t kAfdT0 = 5'000'000'000'000;
constexpr int64_t kAfdSec = 1'000'000'000;
constexpr int64_t kAfdWall = 1'700'000'000'000'000'000;

int64_t afd_wall() { return kAfdWall; }

std::string afd_level(const char* side, const std::string& price, const char* qty = "1") {
  return std::string(R"({"side":")") + side +
         R"(","event_time":"2023-02-09T20:32:50.714964855Z","price_level":")" + price +
         R"(","new_quantity":")" + qty + R"("})";
}

std::string afd_event(const char* type, const char* product, const std::string& levels) {
  return std::string(R"({"type":")") + type + R"(","product_id":")" + product +
         R"(","updates":[)" + levels + "]}";
}

std::string afd_snapshot(const char* product) {
  return afd_event("snapshot", product, afd_level("bid", "100") + "," + afd_level("offer", "101"));
}

std::string afd_update(const char* product) {
  return afd_event("update", product, afd_level("bid", "100", "2"));
}

std::string afd_l2(const std::string& events, uint64_t seq) {
  return R"({"channel":"l2_data","client_id":"","timestamp":"2023-02-09T20:32:50.714964855Z",)"
         R"("sequence_num":)" +
         std::to_string(seq) + R"(,"events":[)" + events + "]}";
}

std::string afd_trades(const std::string& product, uint64_t seq) {
  return R"({"channel":"market_trades","client_id":"","timestamp":"2023-02-09T20:19:35Z",)"
         R"("sequence_num":)" +
         std::to_string(seq) + R"(,"events":[{"type":"update","trades":[{"trade_id":"77",)"
         R"("product_id":")" +
         product +
         R"(","price":"21932.98","size":"0.0004","side":"BUY",)"
         R"("time":"2023-02-09T20:32:50.714964855Z"}]}]})";
}

std::string afd_heartbeat(uint64_t seq) {
  return R"({"channel":"heartbeats","client_id":"","timestamp":"2023-02-09T20:32:50Z",)"
         R"("sequence_num":)" +
         std::to_string(seq) +
         R"(,"events":[{"current_time":"2023-02-09 20:32:50 +0000 UTC","heartbeat_counter":3}]})";
}

struct AfdTaken {
  EventType type = EventType::Padding;
  uint8_t flags = 0;
  uint32_t instrument = 0;
  uint64_t sequence = 0;  // 24
  uint64_t first = 0;     // 72
  uint64_t last = 0;      // 80
  uint64_t previous = 0;  // 88
  int64_t wall = 0;       // 40
  LinkState state = LinkState::Disconnected;
  uint32_t reason = 0;
};

std::vector<AfdTaken> afd_drain(MsgRing& ring) {
  std::vector<AfdTaken> out;
  for (const auto& e : quovix::test::rig_drain(ring)) {
    AfdTaken t;
    t.type = static_cast<EventType>(e.type());
    t.flags = e.flags();
    t.instrument = e.instrument();
    t.wall = e.at<int64_t>(40);
    if (t.type == EventType::BookSnapshot || t.type == EventType::BookUpdate) {
      t.sequence = e.at<uint64_t>(24);
      t.first = e.at<uint64_t>(72);
      t.last = e.at<uint64_t>(80);
      t.previous = e.at<uint64_t>(88);
    } else if (t.type == EventType::LinkState) {
      t.state = static_cast<LinkState>(e.bytes[64]);
      t.reason = e.at<uint32_t>(68);
    }
    out.push_back(t);
  }
  return out;
}

// The resyncs among what was taken, as (instrument, reason).
std::vector<std::pair<uint32_t, uint32_t>> afd_resyncs(const std::vector<AfdTaken>& got) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const AfdTaken& t : got) {
    if (t.type == EventType::LinkState && t.state == LinkState::Resyncing) {
      out.emplace_back(t.instrument, t.reason);
    }
  }
  return out;
}

struct AfdResubscribes {
  std::vector<uint32_t> calls;
  static void record(void* context, uint32_t instrument) {
    static_cast<AfdResubscribes*>(context)->calls.push_back(instrument);
  }
};

class AfdRig {
 public:
  explicit AfdRig(std::size_t ring_bytes = std::size_t{1} << 20) : rings_(ring_bytes) {
    EXPECT_EQ(rings_.add("BTC-USD", kAfdVenue), kAfdBtc);
    EXPECT_EQ(rings_.add("ETH-USD", kAfdVenue), kAfdEth);
    EXPECT_EQ(rings_.add("SOL-USD", kAfdVenue), kAfdSol);
    feed_ = std::make_unique<AdvancedMdFeed>(&rings_.symbols, kAfdVenue, "cb", &rings_.md_w,
                                             &AfdResubscribes::record, &resubs_,
                                             std::size_t{1} << 16);
    feed_->set_wall_clock_for_test(&afd_wall);
    EXPECT_NE(feed_->add_book(kAfdBtc, "BTC-USD"), nullptr);
    EXPECT_NE(feed_->add_book(kAfdEth, "ETH-USD"), nullptr);
    (void)drain_log();
  }

  const AdvMdFrame& send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    frame_.resize(text.size() + kAdvFramePadding, '\0');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<AfdTaken> take() { return afd_drain(*rings_.md_ring); }
  AdvBook& btc() { return *feed_->book(kAfdBtc); }
  AdvBook& eth() { return *feed_->book(kAfdEth); }
  // Opened, both books taken from their snapshots, the connection at sequence_num seq.
  void sync_both(uint64_t seq = 1) {
    feed_->open_all(kAfdT0);
    send(afd_l2(afd_snapshot("BTC-USD") + "," + afd_snapshot("ETH-USD"), seq), kAfdT0);
    (void)take();
    ASSERT_EQ(feed_->books_synced(), 2u);
    (void)drain_log();
  }

  quovix::test::VenueRig rings_;
  AfdResubscribes resubs_;
  std::unique_ptr<AdvancedMdFeed> feed_;
  std::vector<char> frame_;
};

TEST(AdvancedMdFeed, EachProductNumbersItsBookEventsFromTheSnapshot) {
  AfdRig rig;
  rig.feed_->open_all(kAfdT0);
  rig.send(afd_l2(afd_snapshot("BTC-USD"), 1), kAfdT0);
  rig.send(afd_l2(afd_update("BTC-USD") + "," + afd_snapshot("ETH-USD"), 2), kAfdT0 + 1);
  rig.send(afd_l2(afd_update("ETH-USD") + "," + afd_update("BTC-USD"), 3), kAfdT0 + 2);
  const auto got = rig.take();
  struct Want {
    EventType type;
    uint32_t instrument;
    uint64_t n;
    uint64_t previous;
  };
  const Want want[] = {{EventType::BookSnapshot, kAfdBtc, 1, 0},
                       {EventType::BookUpdate, kAfdBtc, 2, 1},
                       {EventType::BookSnapshot, kAfdEth, 1, 0},
                       {EventType::BookUpdate, kAfdEth, 2, 1},
                       {EventType::BookUpdate, kAfdBtc, 3, 2}};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].instrument, want[i].instrument);
    EXPECT_EQ(got[i].sequence, want[i].n);
    EXPECT_EQ(got[i].first, want[i].n);
    EXPECT_EQ(got[i].last, want[i].n);
    EXPECT_EQ(got[i].previous, want[i].previous);
    EXPECT_EQ(got[i].wall, kAfdWall);
  }
  EXPECT_EQ(rig.btc().sync.update_id(), 3u);
  EXPECT_EQ(rig.eth().sync.update_id(), 2u);
  EXPECT_EQ(rig.feed_->counters().handed_on, 5u);

  // The count runs on across a reconnect: the next snapshot restarts the chain at 0.
  rig.feed_->stop_all();
  rig.send(afd_l2(afd_update("BTC-USD"), 4), kAfdT0 + 3);
  EXPECT_TRUE(rig.take().empty());
  rig.feed_->open_all(kAfdT0 + kAfdSec);
  rig.send(afd_l2(afd_snapshot("BTC-USD"), 1), kAfdT0 + kAfdSec);
  rig.send(afd_l2(afd_update("BTC-USD"), 2), kAfdT0 + kAfdSec);
  const auto again = rig.take();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].type, EventType::BookSnapshot);
  EXPECT_EQ(again[0].last, 5u);
  EXPECT_EQ(again[0].previous, 0u);
  EXPECT_EQ(again[1].last, 6u);
  EXPECT_EQ(again[1].previous, 5u);
  EXPECT_TRUE(rig.btc().sync.synced());
  EXPECT_EQ(rig.feed_->counters().gaps, 0u);
}

TEST(AdvancedMdFeed, UpdatesBeforeTheSnapshotAreDropped) {
  AfdRig rig;
  // Not opened: nothing of a book reaches the engine.
  rig.send(afd_l2(afd_snapshot("BTC-USD"), 1), kAfdT0);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.feed_->counters().handed_on, 0u);
  rig.feed_->open_all(kAfdT0);
  rig.send(afd_l2(afd_update("BTC-USD"), 2), kAfdT0);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_FALSE(rig.btc().sync.synced());
  rig.send(afd_l2(afd_snapshot("BTC-USD"), 3), kAfdT0);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::BookSnapshot);
  EXPECT_EQ(got[0].last, 3u);
  EXPECT_TRUE(rig.btc().sync.synced());
  EXPECT_TRUE(rig.resubs_.calls.empty());
}

// "Sequence numbers are increasing integer values for each product, with each new message
// being exactly one sequence number greater than the one before it."
// (https://docs.cdp.coinbase.com/coinbase-app/advanced-trade-apis/websocket/websocket-authentication)
// A stream of two products on level2 and market_trades, with heartbeats between them, in the
// channels' documented shapes
// (https://docs.cdp.coinbase.com/coinbase-app/advanced-trade-apis/websocket/websocket-channels):
// each product's numbers run on by one, the connection's interleave.
TEST(AdvancedMdFeed, EachProductsSequenceNumRunsOnItsOwn) {
  AfdRig rig;
  rig.feed_->open_all(kAfdT0);
  // market_trades opens with a snapshot of trades done before: not published, but its
  // product's number.
  std::string trade_snapshot = afd_trades("BTC-USD", 41);
  const std::size_t update_at = trade_snapshot.find(R"("type":"update")");
  ASSERT_NE(update_at, std::string::npos);
  trade_snapshot.replace(update_at, 15, R"("type":"snapshot")");
  const std::string stream[] = {
      afd_l2(afd_snapshot("BTC-USD"), 40),   afd_l2(afd_snapshot("ETH-USD"), 7),
      trade_snapshot,                        afd_heartbeat(0),
      afd_l2(afd_update("BTC-USD"), 42),     afd_trades("BTC-USD", 43),
      afd_l2(afd_update("ETH-USD"), 8),      afd_heartbeat(1),
      afd_trades("ETH-USD", 9),              afd_l2(afd_update("ETH-USD"), 10),
      afd_l2(afd_update("BTC-USD"), 44),     afd_heartbeat(2),
      afd_l2(afd_update("BTC-USD"), 45),
  };
  int64_t at = kAfdT0;
  for (const std::string& frame : stream) rig.send(frame, ++at);
  EXPECT_TRUE(afd_resyncs(rig.take()).empty());
  EXPECT_EQ(rig.feed_->counters().gaps, 0u);
  EXPECT_EQ(rig.feed_->books_synced(), 2u);
  EXPECT_EQ(rig.btc().last_sequence_num, 45u);
  EXPECT_EQ(rig.eth().last_sequence_num, 10u);
  EXPECT_TRUE(drain_log().find("sequence_num went") == std::string::npos);
}

TEST(AdvancedMdFeed, ASequenceNumJumpResyncsOnlyItsProductsBook) {
  AfdRig rig;
  rig.sync_both(5);
  // Heartbeats name no product: never a gap, whatever their numbers.
  rig.send(afd_heartbeat(900), kAfdT0 + 1);
  EXPECT_EQ(rig.feed_->counters().gaps, 0u);
  EXPECT_TRUE(rig.take().empty());
  // BTC-USD 5 then 7, on a trades frame: its book only.
  rig.send(afd_trades("BTC-USD", 7), kAfdT0 + 2);
  const auto got = rig.take();
  EXPECT_EQ(afd_resyncs(got), (std::vector<std::pair<uint32_t, uint32_t>>{{kAfdBtc, 1}}));
  EXPECT_EQ(got.back().type, EventType::Trade);
  EXPECT_EQ(rig.feed_->counters().gaps, 1u);
  EXPECT_EQ(rig.feed_->books_synced(), 1u);
  EXPECT_EQ(rig.resubs_.calls, (std::vector<uint32_t>{kAfdBtc}));
  EXPECT_EQ(rig.btc().last_sequence_num, 7u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "cb: BTC-USD sequence_num went from 5 to 7: its messages were lost"),
            1u)
      << log;
  // ETH-USD goes on from its own 5.
  rig.send(afd_l2(afd_update("ETH-USD"), 6), kAfdT0 + 3);
  EXPECT_TRUE(afd_resyncs(rig.take()).empty());
  EXPECT_EQ(rig.feed_->counters().gaps, 1u);

  // A stopped book is left alone; a jump back is a gap too.
  rig.eth().sync.stop();
  rig.send(afd_trades("ETH-USD", 3), kAfdT0 + 4);
  EXPECT_TRUE(afd_resyncs(rig.take()).empty());
  EXPECT_EQ(rig.feed_->counters().gaps, 2u);

  // The first number of each product after an opening is never a gap.
  rig.feed_->open_all(kAfdT0 + kAfdSec);
  EXPECT_FALSE(rig.btc().sequence_seen);
  rig.send(afd_trades("BTC-USD", 900), kAfdT0 + kAfdSec);
  rig.send(afd_trades("ETH-USD", 20), kAfdT0 + kAfdSec);
  rig.send(afd_trades("BTC-USD", 901), kAfdT0 + kAfdSec);
  EXPECT_EQ(rig.feed_->counters().gaps, 2u);
  EXPECT_TRUE(afd_resyncs(rig.take()).empty());
}

TEST(AdvancedMdFeed, AnUnknownProductIsSkippedAndTheKnownOneApplied) {
  AfdRig rig;
  rig.sync_both();
  // DOGE is in no index; SOL is, but was not subscribed.
  const AdvMdFrame& r = rig.send(
      afd_l2(afd_update("DOGE-USD") + "," + afd_update("SOL-USD") + "," + afd_update("BTC-USD"), 2),
      kAfdT0 + 1);
  EXPECT_EQ(r.outcome, kAdvMdPublish);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::BookUpdate);
  EXPECT_EQ(got[0].instrument, kAfdBtc);
  EXPECT_EQ(got[0].previous, 1u);
  EXPECT_TRUE(rig.btc().sync.synced());
  EXPECT_EQ(rig.feed_->counters().unknown_products, 1u);
  EXPECT_EQ(rig.feed_->resyncs(), 0);
  // A trade of the unsubscribed product is skipped without a count.
  const uint64_t handed = rig.feed_->counters().handed_on;
  rig.send(afd_trades("SOL-USD", 3), kAfdT0 + 2);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.feed_->counters().handed_on, handed);
  EXPECT_EQ(rig.feed_->counters().ring_full, 0u);
}

TEST(AdvancedMdFeed, ProductsWhoseEventsTheFrameLostResync) {
  std::string huge;
  for (int i = 0; i < 16385; ++i) huge += (i ? "," : "") + afd_level("bid", std::to_string(1 + i));
  {
    SCOPED_TRACE("dropped alone");
    AfdRig rig;
    rig.sync_both();
    const AdvMdFrame& r = rig.send(afd_l2(afd_event("update", "BTC-USD", huge), 2), kAfdT0 + 1);
    EXPECT_EQ(r.outcome, kAdvMdDropped);
    EXPECT_EQ(afd_resyncs(rig.take()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{kAfdBtc, 2}}));
    EXPECT_TRUE(rig.eth().sync.synced());
    EXPECT_EQ(rig.feed_->counters().dropped, 1u);
    EXPECT_EQ(rig.feed_->counters().product_resyncs, 1u);
    EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kAfdBtc});
  }
  {
    SCOPED_TRACE("dropped beside a published one");
    AfdRig rig;
    rig.sync_both();
    rig.send(afd_l2(afd_update("ETH-USD") + "," + afd_event("update", "BTC-USD", huge), 2),
             kAfdT0 + 1);
    const auto got = rig.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, EventType::BookUpdate);
    EXPECT_EQ(got[0].instrument, kAfdEth);
    EXPECT_EQ(afd_resyncs(got), (std::vector<std::pair<uint32_t, uint32_t>>{{kAfdBtc, 2}}));
    EXPECT_TRUE(rig.eth().sync.synced());
    EXPECT_NE(drain_log().find("cb: BTC-USD book resync (buffer overflow)"), std::string::npos);
  }
  {
    SCOPED_TRACE("a gap of the dropped product in the same frame resyncs its book once");
    AfdRig rig;
    rig.sync_both();
    rig.send(afd_l2(afd_event("update", "BTC-USD", huge), 9), kAfdT0 + 1);
    EXPECT_EQ(afd_resyncs(rig.take()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{kAfdBtc, 1}}));
    EXPECT_EQ(rig.feed_->resyncs(), 1);
    EXPECT_TRUE(rig.eth().sync.synced());
  }
}

TEST(AdvancedMdFeed, MalformedFramesResyncTheirProductAndAreLoggedSparingly) {
  AfdRig rig;
  rig.sync_both();
  // ETH's good update is written, then BTC's side is wrong: nothing is published.
  const AdvMdFrame& r = rig.send(
      afd_l2(afd_update("ETH-USD") + "," + afd_event("update", "BTC-USD", afd_level("ask", "1")),
             2),
      kAfdT0 + 1);
  EXPECT_EQ(r.outcome, kAdvMdMalformed);
  EXPECT_EQ(r.instrument, kAfdBtc);
  EXPECT_EQ(afd_resyncs(rig.take()), (std::vector<std::pair<uint32_t, uint32_t>>{
                                         {kAfdBtc, 4}, {kAfdEth, 2}}));
  EXPECT_EQ(rig.feed_->counters().malformed, 1u);
  // A frame that names no product resyncs nothing.
  for (int i = 0; i < 999; ++i) rig.send("not json", kAfdT0 + 2);
  EXPECT_TRUE(afd_resyncs(rig.take()).empty());
  EXPECT_EQ(rig.feed_->counters().malformed, 1000u);
  EXPECT_EQ(rig.feed_->counters().frames, 1001u);
  const std::string log = drain_log();
  EXPECT_NE(log.find("cb: malformed market-data frame (1 so far)"), std::string::npos);
  EXPECT_NE(log.find("cb: malformed market-data frame (5 so far)"), std::string::npos);
  EXPECT_EQ(log.find("cb: malformed market-data frame (6 so far)"), std::string::npos);
  EXPECT_NE(log.find("cb: malformed market-data frame (1000 so far)"), std::string::npos);
  EXPECT_EQ(count_of(log, "malformed market-data frame"), 6u);
}

TEST(AdvancedMdFeed, ARefusedRequestIsLoggedWithTheVenuesMessage) {
  AfdRig rig;
  rig.sync_both();
  const AdvMdFrame& r =
      rig.send(R"({"type":"error","message":"failure to subscribe: unknown product"})", kAfdT0);
  EXPECT_EQ(r.outcome, kAdvMdRefused);
  EXPECT_EQ(rig.feed_->counters().refused, 1u);
  EXPECT_EQ(rig.feed_->counters().malformed, 0u);
  EXPECT_EQ(rig.feed_->books_synced(), 2u);
  const std::string log = drain_log();
  EXPECT_NE(log.find("cb: market-data request refused: failure to subscribe: unknown product"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("malformed"), std::string::npos);
}

TEST(AdvancedMdFeed, TradesArePushedAndAFullRingCounted) {
  AfdRig rig(4096);
  rig.feed_->open_all(kAfdT0);
  rig.send(afd_trades("ETH-USD", 1), kAfdT0);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::Trade);
  EXPECT_EQ(got[0].instrument, kAfdEth);
  EXPECT_EQ(got[0].wall, kAfdWall);
  EXPECT_EQ(rig.feed_->counters().handed_on, 1u);
  // Trades fill the ring until it refuses one; each refusal is counted, not retried.
  uint64_t seq = 2;
  for (int i = 0; i < 64 && rig.feed_->counters().ring_full == 0; ++i) {
    rig.send(afd_trades("ETH-USD", seq++), kAfdT0);
  }
  ASSERT_EQ(rig.feed_->counters().ring_full, 1u);
  rig.send(afd_trades("ETH-USD", seq++), kAfdT0);
  EXPECT_EQ(rig.feed_->counters().ring_full, 2u);
  const uint64_t pushed = rig.feed_->counters().handed_on;
  EXPECT_EQ(rig.take().size(), pushed - 1);
  // A book event the ring refuses resyncs its book.
  for (int i = 0; i < 64 && rig.feed_->counters().ring_full == 2; ++i) {
    rig.send(afd_trades("ETH-USD", seq++), kAfdT0);
  }
  rig.send(afd_l2(afd_snapshot("BTC-USD"), seq++), kAfdT0 + 1);
  EXPECT_TRUE(rig.btc().sync.push_failed());
  EXPECT_FALSE(rig.btc().sync.synced());
  EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kAfdBtc});
  EXPECT_NE(drain_log().find("cb: BTC-USD book resync (buffer overflow)"), std::string::npos);
}

TEST(AdvancedMdFeed, TheTextsNameEveryProductInOrder) {
  AfdRig rig;
  EXPECT_EQ(rig.feed_->requests(),
            (std::vector<std::string>{
                R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channel":"level2"})",
                R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channel":"market_trades"})",
                R"({"type":"subscribe","channel":"heartbeats"})"}));
  EXPECT_EQ(rig.feed_->add_book(kAfdBtc, "BTC-USD"), rig.feed_->book(kAfdBtc));
  EXPECT_EQ(rig.feed_->add_book(256, "X-USD"), nullptr);
  EXPECT_EQ(rig.feed_->books().size(), 2u);
  EXPECT_EQ(rig.feed_->book_at(1), rig.feed_->book(kAfdEth));
  EXPECT_EQ(rig.feed_->book_at(1)->index, 1u);
  EXPECT_EQ(rig.feed_->book_at(2), nullptr);
  const auto* resub = rig.feed_->resubscription(kAfdEth);
  ASSERT_NE(resub, nullptr);
  EXPECT_EQ((*resub)[0], R"({"type":"unsubscribe","product_ids":["ETH-USD"],"channel":"level2"})");
  EXPECT_EQ((*resub)[1], R"({"type":"subscribe","product_ids":["ETH-USD"],"channel":"level2"})");
  EXPECT_EQ(rig.feed_->resubscription(kAfdSol), nullptr);

  quovix::test::VenueRig one;
  one.add("BTC-USD", kAfdVenue);
  AdvancedMdFeed feed(&one.symbols, kAfdVenue, "cb", &one.md_w, nullptr, nullptr,
                      std::size_t{1} << 16);
  EXPECT_TRUE(feed.requests().empty());
  ASSERT_NE(feed.add_book(0, "BTC-USD"), nullptr);
  EXPECT_EQ(feed.requests(),
            (std::vector<std::string>{
                R"({"type":"subscribe","product_ids":["BTC-USD"],"channel":"level2"})",
                R"({"type":"subscribe","product_ids":["BTC-USD"],"channel":"market_trades"})",
                R"({"type":"subscribe","channel":"heartbeats"})"}));
  EXPECT_THROW(AdvancedMdFeed(&one.symbols, kAfdVenue, "cb", nullptr, nullptr, nullptr, 1024),
               std::invalid_argument);
  EXPECT_THROW(AdvancedMdFeed(nullptr, kAfdVenue, "cb", &one.md_w, nullptr, nullptr, 1024),
               std::invalid_argument);
}

TEST(AdvancedMdFeed, AQuietChannelResyncsOnlyTheSynchronisedBooks) {
  AfdRig rig;
  rig.feed_->open_all(kAfdT0);
  rig.send(afd_l2(afd_snapshot("BTC-USD"), 1), kAfdT0);
  (void)rig.take();
  rig.feed_->resync_synced(kAfdT0 + 1);
  EXPECT_EQ(afd_resyncs(rig.take()), (std::vector<std::pair<uint32_t, uint32_t>>{{kAfdBtc, 4}}));
  rig.feed_->resync_all(kAfdT0 + 2);
  EXPECT_EQ(afd_resyncs(rig.take()), (std::vector<std::pair<uint32_t, uint32_t>>{
                                         {kAfdBtc, 4}, {kAfdEth, 4}}));
}

}  // namespace
}  // namespace quovix::venues::coinbase
