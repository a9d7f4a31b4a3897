// The Coinbase Exchange market-data feed without a connection: each product's own
// numbering of its book events under the previous-id rule, the trade-id and heartbeat
// loss checks with their resyncs and the 2-second resubscription rule, malformed,
// oversized and refused frames, trades and a full ring, the texts the channel sends, and
// a frame path that allocates nothing once warm.

#include "venues/coinbase/exchange_md_feed.hpp"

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
#include "support/alloc_count.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr uint8_t kXfdVenue = 6;
// These indexes follow the order in which XfdRig adds the symbols, and its constructor checks
// them. A symbol added in between would shift the ones after it.
constexpr uint32_t kXfdBtc = 0;
constexpr uint32_t kXfdEth = 1;
constexpr uint32_t kXfdSol = 2;  // in the index, never subscribed
// Frame times are in nanoseconds, so the 2-second rule spans 2 * kXfdSec and "- 1" is the last
// instant before it ends.
constexpr int64_t kXfdT0 = 5'000'000'000'000;
constexpr int64_t kXfdSec = 1'000'000'000;
constexpr int64_t kXfdWall = 1'700'000'000'000'000'000;

// A constant clock lets the tests compare the wall time of an event exactly.
int64_t xfd_wall() { return kXfdWall; }

std::string xfd_snapshot(const char* product) {
  return std::string(R"({"type":"snapshot","product_id":")") + product +
         R"(","bids":[["100.5","1"]],"asks":[["101","2"]]})";
}

// The text carries no number of its own, so the book numbers the tests see can only come from the
// feed's counting. The change sets the bid that xfd_snapshot puts at 100.5.
std::string xfd_update(const char* product) {
  return std::string(R"({"type":"l2update","product_id":")") + product +
         R"(","time":"2024-03-01T12:00:00.123456Z","changes":[["buy","100.5","3"]]})";
}

// The type is "match" or "last_match" over the same body. The sequence stays at 50 whatever the
// id, so a gap in these tests can only be found from trade_id.
std::string xfd_trade(const char* type, const char* product, uint64_t id) {
  return std::string(R"({"type":")") + type + R"(","trade_id":)" + std::to_string(id) +
         R"(,"maker_order_id":"a","taker_order_id":"b","side":"sell","size":"0.1",)"
         R"("price":"100.5","product_id":")" +
         product + R"(","sequence":50,"time":"2024-03-01T12:00:00.123456Z"})";
}

std::string xfd_heartbeat(const char* product, uint64_t id) {
  return std::string(R"({"type":"heartbeat","sequence":90,"last_trade_id":)") +
         std::to_string(id) + R"(,"product_id":")" + product +
         R"(","time":"2024-03-01T12:00:00.123456Z"})";
}

// One ring event reduced to the fields the tests compare; the numbers beside the fields are byte
// offsets into the event. Fields that xfd_drain does not read for a type keep their defaults, so a
// zero can mean "not read".
struct XfdTaken {
  EventType type = EventType::Padding;
  uint8_t flags = 0;
  uint32_t instrument = 0;
  uint64_t sequence = 0;  // 24; a trade's id
  uint64_t first = 0;     // 72
  uint64_t last = 0;      // 80
  uint64_t previous = 0;  // 88
  int64_t wall = 0;       // 40
  uint32_t ticks = 0;     // 56
  uint32_t after_ticks = 0;
  LinkState state = LinkState::Disconnected;
  uint32_t reason = 0;
};

std::vector<XfdTaken> xfd_drain(MsgRing& ring) {
  std::vector<XfdTaken> out;
  for (const auto& e : quovix::test::rig_drain(ring)) {
    XfdTaken t;
    t.type = static_cast<EventType>(e.type());
    t.flags = e.flags();
    t.instrument = e.instrument();
    t.wall = e.at<int64_t>(40);
    if (t.type == EventType::LinkState) {
      // A link-state event has its state at 64 and its reason at 68, so the sequence and tick
      // offsets are left unread for it.
      t.state = static_cast<LinkState>(e.bytes[64]);
      t.reason = e.at<uint32_t>(68);
    } else {
      t.sequence = e.at<uint64_t>(24);
      t.ticks = e.at<uint32_t>(56);
      // The four bytes behind the ticks are read as well, to show that the parse time does not
      // spill into them.
      t.after_ticks = e.at<uint32_t>(60);
    }
    if (t.type == EventType::BookSnapshot || t.type == EventType::BookUpdate) {
      t.first = e.at<uint64_t>(72);
      t.last = e.at<uint64_t>(80);
      t.previous = e.at<uint64_t>(88);
    }
    out.push_back(t);
  }
  return out;
}

// The resyncs among what was taken, as (instrument, reason).
using XfdResyncs = std::vector<std::pair<uint32_t, uint32_t>>;
// Keeps ring order, so a test can compare the whole list at once. The reasons the tests expect are
// 1 after lost trades, 2 after an update with too many changes, and 4 after a malformed frame or a
// call to resync_synced or resync_all.
XfdResyncs xfd_resyncs(const std::vector<XfdTaken>& got) {
  XfdResyncs out;
  for (const XfdTaken& t : got) {
    if (t.type == EventType::LinkState && t.state == LinkState::Resyncing) {
      out.emplace_back(t.instrument, t.reason);
    }
  }
  return out;
}

std::size_t xfd_count(const std::vector<XfdTaken>& got, EventType type) {
  std::size_t n = 0;
  for (const XfdTaken& t : got) n += t.type == type ? 1 : 0;
  return n;
}

// Records the resubscriptions the feed asks for. The callback is a static function, so the
// recorder travels as the context pointer and is cast back. Without the reserve, a growing vector
// would show up as an allocation of the feed in the last test.
struct XfdResubscribes {
  XfdResubscribes() { calls.reserve(4096); }  // the frame path is measured with it
  std::vector<uint32_t> calls;
  static void record(void* context, uint32_t instrument) {
    static_cast<XfdResubscribes*>(context)->calls.push_back(instrument);
  }
};

// Puts a feed on a real ring, with two books and a third symbol that has none. The feed holds
// pointers into rings_ and resubs_, so both are declared before feed_: members are destroyed in
// reverse order, and the feed has to go first.
class XfdRig {
 public:
  explicit XfdRig(std::size_t ring_bytes = std::size_t{1} << 20, uint8_t depth_channel = 0)
      : rings_(ring_bytes) {
    EXPECT_EQ(rings_.add("BTC-USD", kXfdVenue), kXfdBtc);
    EXPECT_EQ(rings_.add("ETH-USD", kXfdVenue), kXfdEth);
    EXPECT_EQ(rings_.add("SOL-USD", kXfdVenue), kXfdSol);
    feed_ = std::make_unique<CoinbaseMdFeed>(&rings_.symbols, kXfdVenue, "cbx", &rings_.md_w,
                                             &XfdResubscribes::record, &resubs_, depth_channel,
                                             std::size_t{1} << 20);
    feed_->set_wall_clock_for_test(&xfd_wall);
    EXPECT_NE(feed_->add_book(kXfdBtc, "BTC-USD"), nullptr);
    EXPECT_NE(feed_->add_book(kXfdEth, "ETH-USD"), nullptr);
    frame_.reserve(std::size_t{1} << 20);
    (void)drain_log();
  }

  const MdFrame& send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    // Zero bytes follow the text, but the length handed over is that of the text alone, so the
    // padding is not part of the message. The buffer is reused and the next send overwrites it.
    frame_.resize(text.size() + kExMdFramePadding, '\0');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<XfdTaken> take() { return xfd_drain(*rings_.md_ring); }
  ExBook& btc() { return *feed_->book(kXfdBtc); }
  ExBook& eth() { return *feed_->book(kXfdEth); }
  // Opened and both books taken from their snapshots.
  void sync_both(int64_t at = kXfdT0) {
    // The opening has to come first, because a snapshot that arrives earlier is counted but
    // synchronises nothing. Afterwards each book_sequence is 1 and the counters show two frames
    // and two events, which later tests add to. The ring and the log are emptied, so a test sees
    // just what it caused itself.
    feed_->open_all(at);
    send(xfd_snapshot("BTC-USD"), at);
    send(xfd_snapshot("ETH-USD"), at);
    (void)take();
    ASSERT_EQ(feed_->books_synced(), 2u);
    (void)drain_log();
  }

  quovix::test::VenueRig rings_;
  XfdResubscribes resubs_;
  std::unique_ptr<CoinbaseMdFeed> feed_;
  std::vector<char> frame_;
};

TEST(CoinbaseMdFeed, EachProductNumbersItsBookEventsFromTheSnapshot) {
  XfdRig rig;
  // Before the channel opens the messages are counted and numbered, never published.
  rig.send(xfd_snapshot("BTC-USD"), kXfdT0);
  // The BTC book numbers start here: the snapshot takes 1 and this update takes 2, although
  // neither is published.
  rig.send(xfd_update("BTC-USD"), kXfdT0);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.feed_->counters().events, 2u);
  EXPECT_EQ(rig.btc().book_sequence, 2u);
  EXPECT_EQ(rig.feed_->books_synced(), 0u);

  rig.feed_->open_all(kXfdT0 + 1);
  // An update before the snapshot is numbered but held back by the book.
  rig.send(xfd_update("BTC-USD"), kXfdT0 + 2);
  rig.send(xfd_snapshot("BTC-USD"), kXfdT0 + 3);
  rig.send(xfd_update("BTC-USD"), kXfdT0 + 4);
  rig.send(xfd_snapshot("ETH-USD"), kXfdT0 + 5);
  rig.send(xfd_update("ETH-USD"), kXfdT0 + 6);
  rig.send(xfd_update("BTC-USD"), kXfdT0 + 7);
  const auto got = rig.take();
  struct Want {
    EventType type;
    uint32_t instrument;
    uint64_t n;
    uint64_t previous;
  };
  // BTC used up 1 and 2 before the opening and 3 on the update that was held back, so its snapshot
  // is 4 and its updates are 5 and 6. ETH counts separately from 1. A snapshot has previous 0 and
  // starts a new chain, while an update names the number just before its own.
  const Want want[] = {{EventType::BookSnapshot, kXfdBtc, 4, 0},
                       {EventType::BookUpdate, kXfdBtc, 5, 4},
                       {EventType::BookSnapshot, kXfdEth, 1, 0},
                       {EventType::BookUpdate, kXfdEth, 2, 1},
                       {EventType::BookUpdate, kXfdBtc, 6, 5}};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].instrument, want[i].instrument);
    EXPECT_EQ(got[i].sequence, want[i].n);
    EXPECT_EQ(got[i].first, want[i].n);
    EXPECT_EQ(got[i].last, want[i].n);
    EXPECT_EQ(got[i].previous, want[i].previous);
    EXPECT_EQ(got[i].wall, kXfdWall);
    // The parse time goes into the first four bytes at 56 only.
    EXPECT_GT(got[i].ticks, 0u);
    EXPECT_EQ(got[i].after_ticks, 0u);
  }
  EXPECT_EQ(rig.btc().sync.update_id(), 6u);
  EXPECT_EQ(rig.eth().sync.update_id(), 2u);
  EXPECT_EQ(rig.feed_->books_synced(), 2u);
  // Two messages before the opening and six after it: the counter includes those that were never
  // published.
  EXPECT_EQ(rig.feed_->counters().events, 8u);
  EXPECT_EQ(rig.feed_->resyncs(), 0);
  EXPECT_TRUE(rig.resubs_.calls.empty());

  // The numbering runs on while the channel is down and after it reopens.
  rig.feed_->stop_all();
  rig.send(xfd_update("BTC-USD"), kXfdT0 + 8);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.feed_->counters().events, 9u);
  rig.feed_->open_all(kXfdT0 + kXfdSec);
  rig.send(xfd_snapshot("BTC-USD"), kXfdT0 + kXfdSec);
  rig.send(xfd_update("BTC-USD"), kXfdT0 + kXfdSec);
  const auto again = rig.take();
  ASSERT_EQ(again.size(), 2u);
  // The update sent while stopped took 7, so the new snapshot is 8. A book that restarted its
  // numbering on reopening would give 1 here.
  EXPECT_EQ(again[0].last, 8u);
  EXPECT_EQ(again[0].previous, 0u);
  EXPECT_EQ(again[1].last, 9u);
  EXPECT_EQ(again[1].previous, 8u);
  EXPECT_TRUE(rig.btc().sync.synced());
}

// Trades, last_match and heartbeats of BTC in order, and what the loss checks made of them.
enum class XfdStep : uint8_t { Trade, LastMatch, Heartbeat, Open };
// One message history and its expected result. The two gap counts also fix how many resyncs and
// resubscriptions must be seen, so a case does not list those.
struct XfdLossCase {
  const char* name;
  // The number is the trade id of a trade or last_match, or the last trade id named by a
  // heartbeat. An Open step ignores it.
  std::vector<std::pair<XfdStep, uint64_t>> steps;
  uint64_t trade_gaps;
  uint64_t heartbeat_gaps;
  uint64_t last_trade_id;
  std::vector<std::string> warnings;  // every WARN line of the feed, in order
};

TEST(CoinbaseMdFeed, TradeIdsAndHeartbeatsShowLostMessages) {
  using S = XfdStep;
  const char* const gap = " trade ids skipped from ";
  // A trade more than one above the last id is one gap however many ids are missing: 100 then 103
  // counts 1. A lower id never moves the last one back. A heartbeat is judged when the next one
  // comes, which gives its trade time to arrive: after trade 40, a heartbeat naming 50 is a gap
  // only at the second heartbeat, and the last id then becomes 50. With no trade seen yet there is
  // nothing to compare, and an opening forgets both the last id and the waiting heartbeat.
  const XfdLossCase cases[] = {
      {"consecutive", {{S::Trade, 100}, {S::Trade, 101}}, 0, 0, 101, {}},
      {"a jump",
       {{S::Trade, 100}, {S::Trade, 103}},
       1,
       0,
       103,
       {"cbx: BTC-USD trade ids skipped from 100 to 103: the connection lost messages"}},
      {"a late trade", {{S::Trade, 103}, {S::Trade, 101}}, 0, 0, 103, {}},
      {"the first trade after an opening", {{S::Trade, 100}, {S::Open, 0}, {S::Trade, 500}}, 0,
       0, 500, {}},
      {"last_match starts the count",
       {{S::Open, 0}, {S::LastMatch, 90}, {S::Trade, 95}},
       1,
       0,
       95,
       {"cbx: BTC-USD trade ids skipped from 90 to 95: the connection lost messages"}},
      {"last_match then the next trade", {{S::LastMatch, 90}, {S::Trade, 91}}, 0, 0, 91, {}},
      {"an older last_match", {{S::Trade, 95}, {S::LastMatch, 90}, {S::Trade, 96}}, 0, 0, 96,
       {}},
      {"a heartbeat ahead of the trades",
       {{S::Trade, 40}, {S::Heartbeat, 50}, {S::Heartbeat, 50}},
       0,
       1,
       50,
       {"cbx: BTC-USD heartbeat named trade 50, the last one received is 40"}},
      {"the trades catch up by the next heartbeat",
       {{S::Trade, 40}, {S::Heartbeat, 42}, {S::Trade, 41}, {S::Trade, 42}, {S::Heartbeat, 43}},
       0,
       0,
       42,
       {}},
      {"a heartbeat before any trade", {{S::Heartbeat, 50}, {S::Heartbeat, 50}}, 0, 0, 0, {}},
      {"an opening forgets the heartbeat",
       {{S::Trade, 40}, {S::Heartbeat, 50}, {S::Open, 0}, {S::Trade, 41}, {S::Heartbeat, 60}},
       0,
       0,
       41,
       {}},
  };
  for (const XfdLossCase& c : cases) {
    SCOPED_TRACE(c.name);
    XfdRig rig;
    rig.sync_both();
    // Steps are one nanosecond apart, so a whole case lies far inside the 2-second resubscription
    // limit.
    int64_t at = kXfdT0 + 10;
    uint64_t trades = 0;
    for (const auto& [step, id] : c.steps) {
      switch (step) {
        case S::Trade:
          EXPECT_EQ(rig.send(xfd_trade("match", "BTC-USD", id), ++at).outcome, kExMdEvent);
          ++trades;
          break;
        case S::LastMatch:
          EXPECT_EQ(rig.send(xfd_trade("last_match", "BTC-USD", id), ++at).control,
                    kExMdControlLastMatch);
          break;
        case S::Heartbeat:
          EXPECT_EQ(rig.send(xfd_heartbeat("BTC-USD", id), ++at).control,
                    kExMdControlHeartbeat);
          break;
        case S::Open:
          // Reopening leaves both books waiting for a snapshot, so both are sent again; otherwise
          // the check that ETH is still synchronised would fail for a reason that has nothing to
          // do with the loss.
          rig.feed_->open_all(++at);
          rig.send(xfd_snapshot("BTC-USD"), at);
          rig.send(xfd_snapshot("ETH-USD"), at);
          break;
      }
    }
    const auto got = rig.take();
    // Every trade reaches the engine, lost messages or not.
    EXPECT_EQ(xfd_count(got, EventType::Trade), trades);
    const std::size_t gaps = c.trade_gaps + c.heartbeat_gaps;
    EXPECT_EQ(xfd_resyncs(got), XfdResyncs(gaps, {kXfdBtc, 1}));
    // The parentheses make a list of that many equal entries. Equality with the gap count holds
    // because no case has more than one gap: a second one this soon would resync at once but
    // resubscribe later.
    EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>(gaps, kXfdBtc));
    EXPECT_TRUE(rig.eth().sync.synced());
    EXPECT_EQ(rig.feed_->counters().trade_gaps, c.trade_gaps);
    EXPECT_EQ(rig.feed_->counters().heartbeat_gaps, c.heartbeat_gaps);
    EXPECT_EQ(rig.btc().last_trade_id, c.last_trade_id);
    const std::string log = drain_log();
    std::size_t at_line = 0;
    for (const std::string& w : c.warnings) {
      // Each search starts where the last warning was found, so warnings out of order fail. Once
      // one is missing, the searches after it fail too.
      at_line = log.find(w, at_line);
      EXPECT_NE(at_line, std::string::npos) << w << "\n" << log;
    }
    // The searches above cannot notice an extra warning, so the total of both kinds is compared as
    // well.
    EXPECT_EQ(count_of(log, gap) + count_of(log, " heartbeat named trade "), c.warnings.size())
        << log;
  }
}

TEST(CoinbaseMdFeed, ALossOnAStoppedBookOnlyWarns) {
  XfdRig rig;
  rig.sync_both();
  // Stopping ends the book events but not the trades or their loss check. From 100 to 110 is still
  // one gap and still moves the last id, but with no open book there is nothing to resync.
  rig.feed_->stop_all();
  rig.send(xfd_trade("match", "BTC-USD", 100), kXfdT0 + 1);
  rig.send(xfd_trade("match", "BTC-USD", 110), kXfdT0 + 2);
  const auto got = rig.take();
  EXPECT_EQ(xfd_count(got, EventType::Trade), 2u);
  EXPECT_TRUE(xfd_resyncs(got).empty());
  EXPECT_TRUE(rig.resubs_.calls.empty());
  EXPECT_EQ(rig.feed_->counters().trade_gaps, 1u);
  EXPECT_EQ(rig.btc().last_trade_id, 110u);
}

// A resync and its resubscription are separate steps. The gap at t does both. The one a second
// later resyncs at once, but its resubscription stays pending until 2 s after the previous one,
// and then either the tick or a book message makes it.
TEST(CoinbaseMdFeed, ASecondGapWithinTwoSecondsResubscribesLater) {
  struct Case {
    const char* name;
    bool by_book_message;  // else the tick
  };
  for (const Case c : {Case{"the tick", false}, Case{"the next book message", true}}) {
    SCOPED_TRACE(c.name);
    XfdRig rig;
    rig.sync_both();
    const int64_t t = kXfdT0 + 10 * kXfdSec;
    rig.send(xfd_trade("match", "BTC-USD", 100), t);
    rig.send(xfd_trade("match", "BTC-USD", 103), t);
    EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kXfdBtc});
    rig.send(xfd_trade("match", "BTC-USD", 106), t + kXfdSec);
    EXPECT_EQ(rig.feed_->counters().trade_gaps, 2u);
    EXPECT_EQ(rig.feed_->resyncs(), 2);
    EXPECT_EQ(rig.resubs_.calls.size(), 1u);
    EXPECT_TRUE(rig.btc().sync.resubscribe_pending());
    // Still inside the 2 s: owed, not made.
    rig.feed_->tick(t + 2 * kXfdSec - 1);
    // A book message must not make the owed resubscription early either, so both triggers are
    // tried one nanosecond before the limit.
    rig.send(xfd_update("BTC-USD"), t + 2 * kXfdSec - 1);
    EXPECT_EQ(rig.resubs_.calls.size(), 1u);
    if (c.by_book_message) {
      // At exactly 2 s the resubscription is due, so the limit is inclusive. This snapshot does
      // two things: it synchronises the book and sets off the owed call.
      rig.send(xfd_snapshot("BTC-USD"), t + 2 * kXfdSec);
      EXPECT_TRUE(rig.btc().sync.synced());
    } else {
      rig.feed_->tick(t + 2 * kXfdSec);
    }
    EXPECT_EQ(rig.resubs_.calls, (std::vector<uint32_t>{kXfdBtc, kXfdBtc}));
    EXPECT_FALSE(rig.btc().sync.resubscribe_pending());
    // The stored time is that of the resubscription actually made, not of the gap that asked for
    // it, so a delayed one pushes the next limit back too.
    EXPECT_EQ(rig.btc().sync.last_resubscribe(), t + 2 * kXfdSec);
  }
}

TEST(CoinbaseMdFeed, TradesArePushedAndAFullRingCounted) {
  XfdRig rig(4096);
  // A trade goes out whether or not its book is open; the unsubscribed product's does not.
  rig.send(xfd_trade("match", "ETH-USD", 7), kXfdT0);
  // SOL-USD is in the index but has no book. Its trade is not published and moves none of the
  // event, drop or unknown-product counters.
  rig.send(xfd_trade("match", "SOL-USD", 8), kXfdT0);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::Trade);
  EXPECT_EQ(got[0].instrument, kXfdEth);
  EXPECT_EQ(got[0].sequence, 7u);
  EXPECT_EQ(got[0].wall, kXfdWall);
  EXPECT_GT(got[0].ticks, 0u);
  EXPECT_EQ(rig.feed_->counters().events, 1u);
  EXPECT_EQ(rig.feed_->counters().dropped, 0u);
  EXPECT_EQ(rig.feed_->counters().unknown_products, 0u);
  // Trades fill the ring until it refuses one; each refusal is counted, not retried.
  uint64_t id = 8;
  // The ids go on from the 7 already sent, so filling the ring makes no gap. The bound of 64 ends
  // the loop should the ring never refuse, and the check after it then fails.
  for (int i = 0; i < 64 && rig.feed_->counters().dropped == 0; ++i) {
    rig.send(xfd_trade("match", "ETH-USD", id++), kXfdT0);
  }
  ASSERT_EQ(rig.feed_->counters().dropped, 1u);
  rig.send(xfd_trade("match", "ETH-USD", id++), kXfdT0);
  EXPECT_EQ(rig.feed_->counters().dropped, 2u);
  const uint64_t pushed = rig.feed_->counters().events;
  // The first trade was counted but taken out before the filling began, hence one fewer. Refused
  // trades are not among the events.
  EXPECT_EQ(rig.take().size(), pushed - 1);
  // The refused trade still moved the trade ids on: no gap follows.
  EXPECT_EQ(rig.eth().last_trade_id, id - 1);
  EXPECT_EQ(rig.feed_->counters().trade_gaps, 0u);
}

TEST(CoinbaseMdFeed, MalformedFramesResyncTheirProductAndAreLoggedSparingly) {
  XfdRig rig;
  rig.sync_both();
  // Bids that do not fall: malformed, naming its product.
  const MdFrame& r =
      rig.send(R"({"type":"snapshot","product_id":"BTC-USD","bids":[["101","1"],["101","1"]]})",
               kXfdT0 + 1);
  EXPECT_EQ(r.outcome, kExMdMalformed);
  EXPECT_EQ(r.instrument, kXfdBtc);
  // The frame could be tied to BTC although its bids are invalid, since it names the product, so
  // that book alone starts over.
  EXPECT_EQ(xfd_resyncs(rig.take()), (XfdResyncs{{kXfdBtc, 4}}));
  EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kXfdBtc});
  // Still the 1 of the first snapshot: a malformed frame uses up no book number.
  EXPECT_EQ(rig.btc().book_sequence, 1u);
  EXPECT_TRUE(rig.eth().sync.synced());
  // A frame that names no product resyncs nothing.
  for (int i = 0; i < 1000; ++i) rig.send("not json", kXfdT0 + 2);
  EXPECT_TRUE(rig.take().empty());
  // One bad snapshot and 1000 unreadable texts make 1001; the two snapshots of sync_both bring the
  // frames to 1003.
  EXPECT_EQ(rig.feed_->counters().malformed, 1001u);
  EXPECT_EQ(rig.feed_->counters().frames, 1003u);
  const std::string log = drain_log();
  for (const char* n : {"(1 so far)", "(2 so far)", "(5 so far)", "(1000 so far)"}) {
    EXPECT_NE(log.find(std::string("cbx: malformed market-data frame ") + n), std::string::npos)
        << n;
  }
  EXPECT_EQ(log.find("frame (6 so far)"), std::string::npos);
  EXPECT_EQ(log.find("frame (999 so far)"), std::string::npos);
  EXPECT_EQ(log.find("frame (1001 so far)"), std::string::npos);
  // Six lines for 1001 bad frames fits the first five and the thousandth, so a broken stream
  // cannot flood the log.
  EXPECT_EQ(count_of(log, "malformed market-data frame"), 6u);
}

TEST(CoinbaseMdFeed, AnUpdateWithTooManyChangesIsDroppedAndItsBookResyncs) {
  XfdRig rig;
  rig.sync_both();
  std::string changes;
  // Makes 16,385 changes at prices from 1000 to 17384, all different, so the frame is well formed
  // and is refused for its length alone.
  for (int i = 0; i < 16385; ++i) {
    changes += std::string(i != 0 ? "," : "") + R"(["sell",")" + std::to_string(1000 + i) +
               R"(","1"])";
  }
  const MdFrame& r = rig.send(
      R"({"type":"l2update","product_id":"BTC-USD","changes":[)" + changes + "]}", kXfdT0 + 1);
  EXPECT_EQ(r.outcome, kExMdTooManyChanges);
  const auto got = rig.take();
  EXPECT_EQ(xfd_resyncs(got), (XfdResyncs{{kXfdBtc, 2}}));
  // The link-state event is all that reaches the ring; no part of the oversized update is
  // published.
  EXPECT_EQ(got.size(), 1u);
  // This counter is shared with the trades that a full ring refuses, so a value above 0 does not
  // by itself mean the ring was full.
  EXPECT_EQ(rig.feed_->counters().dropped, 1u);
  EXPECT_EQ(rig.feed_->counters().events, 2u);  // the two snapshots
  // As with a malformed frame, the dropped update takes no book number.
  EXPECT_EQ(rig.btc().book_sequence, 1u);
  EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kXfdBtc});
  EXPECT_TRUE(rig.eth().sync.synced());
  EXPECT_NE(drain_log().find("cbx: BTC-USD book resync (buffer overflow)"), std::string::npos);
  // A stopped book is not resynced, only the frame counted.
  rig.feed_->stop_all();
  rig.send(R"({"type":"l2update","product_id":"BTC-USD","changes":[)" + changes + "]}",
           kXfdT0 + 2);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.feed_->counters().dropped, 2u);
}

TEST(CoinbaseMdFeed, ControlRefusedAndUnknownFramesOnlyCount) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t outcome;
    // A pointer to member lets each case name the counter that has to move, and one loop can then
    // check all of them.
    uint64_t ExFeedCounters::*counter;
  };
  // The two heartbeats differ in the index alone: DOGE-USD is not in it and counts as unknown,
  // while SOL-USD is in it without a book and counts as ordinary control. A type the feed has no
  // use for, such as ticker, is control too and not an error.
  const Case cases[] = {
      {"subscriptions",
       R"({"type":"subscriptions","channels":[{"name":"matches","product_ids":["BTC-USD"]}]})",
       kExMdControl, &ExFeedCounters::control},
      {"another type", R"({"type":"ticker","product_id":"BTC-USD","price":"1"})", kExMdControl,
       &ExFeedCounters::control},
      {"an error", R"({"type":"error","message":"Failed to subscribe","reason":"bad product"})",
       kExMdRefused, &ExFeedCounters::refused},
      {"a product nobody has", xfd_heartbeat("DOGE-USD", 5), kExMdUnknownProduct,
       &ExFeedCounters::unknown_products},
      {"an unsubscribed product's heartbeat", xfd_heartbeat("SOL-USD", 5), kExMdControl,
       &ExFeedCounters::control},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XfdRig rig;
    rig.sync_both();
    // A copy taken before the frame, so the checks look at what this one frame added and not at
    // the totals left by sync_both.
    const ExFeedCounters before = rig.feed_->counters();
    EXPECT_EQ(rig.send(c.text, kXfdT0 + 1).outcome, c.outcome);
    EXPECT_EQ(rig.feed_->last_frame().outcome, c.outcome);
    EXPECT_EQ(rig.feed_->counters().*c.counter, before.*c.counter + 1);
    EXPECT_EQ(rig.feed_->counters().frames, before.frames + 1);
    EXPECT_EQ(rig.feed_->counters().events, before.events);
    EXPECT_EQ(rig.feed_->counters().malformed, 0u);
    EXPECT_TRUE(rig.take().empty());
    EXPECT_EQ(rig.feed_->books_synced(), 2u);
    EXPECT_TRUE(rig.resubs_.calls.empty());
  }
  // The venue logs and classifies a refusal from the last frame's texts.
  XfdRig rig;
  rig.send(R"({"type":"error","message":"Failed to subscribe","reason":"bad product"})", kXfdT0);
  EXPECT_EQ(rig.feed_->last_frame().control, kExMdControlError);
  EXPECT_EQ(rig.feed_->last_frame().message, "Failed to subscribe");
  EXPECT_EQ(rig.feed_->last_frame().reason, "bad product");
}

TEST(CoinbaseMdFeed, AQuietChannelResyncsOnlyTheSynchronisedBooks) {
  XfdRig rig;
  rig.feed_->open_all(kXfdT0);
  // BTC is now synchronised, while ETH is open but still waits for its snapshot. That difference
  // separates the two calls below.
  rig.send(xfd_snapshot("BTC-USD"), kXfdT0);
  (void)rig.take();
  rig.feed_->resync_synced(kXfdT0 + 1);
  EXPECT_EQ(xfd_resyncs(rig.take()), (XfdResyncs{{kXfdBtc, 4}}));
  // Takes every open book: BTC, which is already resyncing, gets a second event, and ETH gets one
  // without ever having been synchronised.
  rig.feed_->resync_all(kXfdT0 + 2);
  EXPECT_EQ(xfd_resyncs(rig.take()), (XfdResyncs{{kXfdBtc, 4}, {kXfdEth, 4}}));
  // Nothing is open: nothing resyncs.
  rig.feed_->stop_all();
  rig.feed_->resync_all(kXfdT0 + 3);
  rig.feed_->resync_synced(kXfdT0 + 3);
  EXPECT_TRUE(rig.take().empty());
}

TEST(CoinbaseMdFeed, TheTextsNameEveryProductInOrder) {
  for (const uint8_t depth : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(depth));
    // Only 1 selects level2; both 0 and 2 give level2_batch, although depth_channel() returns the
    // value as it was passed in.
    const std::string channel = depth == 1 ? "level2" : "level2_batch";
    XfdRig rig(std::size_t{1} << 16, depth);
    EXPECT_EQ(rig.feed_->depth_channel(), depth);
    EXPECT_EQ(rig.feed_->subscribe_text(),
              R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channels":[")" +
                  channel + R"(","matches","heartbeat"]})");
    const auto* resub = rig.feed_->resubscription(kXfdEth);
    ASSERT_NE(resub, nullptr);
    // A resubscription is two texts, first the unsubscribe and then the subscribe. They name the
    // book channel alone, so matches and heartbeat stay subscribed while one book starts over.
    EXPECT_EQ((*resub)[0], R"({"type":"unsubscribe","product_ids":["ETH-USD"],"channels":[")" +
                               channel + R"("]})");
    EXPECT_EQ((*resub)[1], R"({"type":"subscribe","product_ids":["ETH-USD"],"channels":[")" +
                               channel + R"("]})");
    EXPECT_EQ(rig.feed_->resubscription(kXfdSol), nullptr);
  }
  XfdRig rig;
  // Adding a product again returns the book it already has, and index 256 is refused with null.
  // Neither adds a book, so the count below is still 2.
  EXPECT_EQ(rig.feed_->add_book(kXfdBtc, "BTC-USD"), rig.feed_->book(kXfdBtc));
  EXPECT_EQ(rig.feed_->add_book(256, "X-USD"), nullptr);
  EXPECT_EQ(rig.feed_->books().size(), 2u);
  rig.feed_->set_label("cbx2");
  EXPECT_EQ(rig.feed_->label(), "cbx2");
  EXPECT_EQ(rig.feed_->venue(), kXfdVenue);

  quovix::test::VenueRig one;
  one.add("BTC-USD", kXfdVenue);
  CoinbaseMdFeed feed(&one.symbols, kXfdVenue, "cbx", &one.md_w, nullptr, nullptr, 0,
                      std::size_t{1} << 16);
  // With no book there is nothing to name, and the result is an empty text rather than a request
  // with an empty product list.
  EXPECT_TRUE(feed.subscribe_text().empty());
  ASSERT_NE(feed.add_book(0, "BTC-USD"), nullptr);
  EXPECT_EQ(feed.subscribe_text(),
            R"({"type":"subscribe","product_ids":["BTC-USD"],)"
            R"("channels":["level2_batch","matches","heartbeat"]})");
  // Without a resubscribe function a resync still happens.
  feed.open_all(kXfdT0);
  feed.resync_all(kXfdT0);
  EXPECT_EQ(feed.resyncs(), 1);
  // The constructor throws on a missing ring writer or symbol index. The resubscribe function and
  // its context may be null, as the feed above shows.
  EXPECT_THROW(CoinbaseMdFeed(&one.symbols, kXfdVenue, "cbx", nullptr, nullptr, nullptr, 0, 1024),
               std::invalid_argument);
  EXPECT_THROW(CoinbaseMdFeed(nullptr, kXfdVenue, "cbx", &one.md_w, nullptr, nullptr, 0, 1024),
               std::invalid_argument);
}

TEST(CoinbaseMdFeed, TheFramePathAllocatesNothingAfterWarmUp) {
  XfdRig rig;
  rig.sync_both();
  // Every outcome and every warning, so that the log's per-thread buffer is warm too.
  std::vector<std::string> frames = {
      xfd_update("BTC-USD"),
      xfd_snapshot("ETH-USD"),
      xfd_trade("last_match", "BTC-USD", 10),
      xfd_trade("match", "BTC-USD", 11),
      xfd_trade("match", "BTC-USD", 15),  // a gap
      xfd_heartbeat("ETH-USD", 20),
      xfd_trade("match", "ETH-USD", 18),
      xfd_heartbeat("ETH-USD", 21),  // names 20 while 18 came
      xfd_trade("match", "SOL-USD", 3),
      R"({"type":"subscriptions","channels":[]})",
      R"({"type":"error","message":"m","reason":"r"})",
      xfd_heartbeat("DOGE-USD", 5),
      "not json",
      R"({"type":"snapshot","product_id":"ETH-USD","bids":[["1","1"],["2","1"]]})",
      xfd_snapshot("BTC-USD"),
  };
  // Built before anything is measured, each with its own padding, so preparing the frames adds
  // nothing to the allocation count.
  std::vector<std::vector<char>> padded;
  for (const std::string& f : frames) {
    padded.emplace_back(f.begin(), f.end());
    padded.back().resize(f.size() + kExMdFramePadding, '\0');
  }
  int64_t at = kXfdT0 + kXfdSec;
  for (int round = 0; round < 3; ++round) {
    // Opening makes the feed forget the trade ids. Without it the last BTC id would stay at 15
    // after the first round, the jump from 11 to 15 would no longer be a gap, and later rounds
    // would miss that path.
    rig.feed_->open_all(at);
    const uint64_t before = quovix::test::allocations();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      (void)rig.feed_->on_text(frames[i].size(), padded[i].data(), at);
      at += 3 * kXfdSec;  // each gap resubscribes at once
    }
    rig.feed_->tick(at);
    rig.feed_->resync_synced(at);
    // Read before the ring is drained, because take() builds vectors and would be counted as well.
    const uint64_t after = quovix::test::allocations();
    // Round 0 is the warm-up and may allocate; rounds 1 and 2 run the same frames and must not.
    if (round > 0) {
      EXPECT_EQ(after, before) << "round " << round;
    }
    (void)rig.take();
  }
  // Each of the three rounds has one trade gap on BTC (11 to 15), one heartbeat gap on ETH (20
  // named, 18 received) and two malformed frames, the text that is not JSON and the snapshot with
  // rising bids.
  EXPECT_EQ(rig.feed_->counters().trade_gaps, 3u);
  EXPECT_EQ(rig.feed_->counters().heartbeat_gaps, 3u);
  EXPECT_EQ(rig.feed_->counters().malformed, 6u);
  // Four a round: the BTC trade gap, the ETH heartbeat gap, the malformed ETH snapshot, and the
  // final resync_synced on BTC, which the last frame had synchronised again.
  EXPECT_GE(rig.resubs_.calls.size(), 12u);
  (void)drain_log();
}

}  // namespace
}  // namespace quovix::venues::coinbase
