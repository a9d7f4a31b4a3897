// The Lighter md feed without a connection: the nonce chain of a book (updates dropped
// before the snapshot, stale ones dropped silently, a gap resyncs with its log line,
// notice and one throttled resubscription), the link states as the engine hears them,
// the subscription texts sent on open, the level limit and a full ring, the explicit and
// timed resyncs, the routing of channels through the market table, the malformed-frame
// log and no allocation on the frame path.

#include "venues/lighter/lighter_md_feed.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "support/alloc_count.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::lighter {
namespace lmd_feed_test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr uint8_t kVenue = 4;
// The instrument ids differ from the market numbers, so a mix-up of the two would be seen in the
// tests.
constexpr uint32_t kEth = 3;  // market 7
constexpr uint32_t kBtc = 0;  // market 2
// Times are in nanoseconds. The start is well above zero, and most tests step from it by single
// nanoseconds to keep frames distinct.
constexpr int64_t kT0 = 1'000'000'000'000;
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kWall = 1'700'000'000'000'000'007;

// A plain function, because the feed takes its test clock as a function pointer.
int64_t fixed_wall() { return kWall; }

// A ring event reduced to what the tests compare. Fields that an event's type does not carry keep
// their zero defaults.
struct Taken {
  EventType type = EventType::Padding;
  uint32_t instrument = 0;
  uint8_t flags = 0;
  uint64_t first = 0, last = 0, prev = 0;
  uint8_t state = 0;
  uint8_t role = 0;
  uint32_t reason = 0;
};

// Empties the ring and returns copies, so the result stays valid after the slots are released.
// Each call returns only what was published since the one before, which is why many tests call it
// once just to discard the opening events.
std::vector<Taken> drain(MsgRing& ring) {
  std::vector<Taken> out;
  while (const uint8_t* p = ring.front()) {
    EventHeader h;
    // Copied rather than cast, so nothing is assumed about the alignment of the bytes in the ring.
    std::memcpy(&h, p, sizeof h);
    Taken t;
    t.type = h.type;
    t.instrument = h.instrument;
    t.flags = h.flags;
    // The three update ids are read at fixed byte offsets, not through the event struct. A change
    // to the event layout has to be repeated here and in the LinkState branch.
    if (h.type == EventType::BookSnapshot || h.type == EventType::BookUpdate) {
      std::memcpy(&t.first, p + 72, 8);
      std::memcpy(&t.last, p + 80, 8);
      std::memcpy(&t.prev, p + 88, 8);
    } else if (h.type == EventType::LinkState) {
      t.state = p[64];
      t.role = p[65];
      std::memcpy(&t.reason, p + 68, 4);
    }
    out.push_back(t);
    // Only now is the slot given back; the pointer from front() must not be used after this.
    ring.pop();
  }
  return out;
}

// Takes the place of the connection. The feed calls back through plain functions with a context
// pointer, so both are static and cast the context back to this object. Nothing answers by itself:
// a test that wants a snapshot after a resubscription has to send it.
struct Calls {
  std::vector<uint32_t> resubscribed;
  std::vector<std::string> sent;
  // Makes send report failure. The text is still recorded first, so sent lists attempts and not
  // successes.
  bool refuse = false;
  static void resubscribe(void* c, uint32_t instrument) {
    static_cast<Calls*>(c)->resubscribed.push_back(instrument);
  }
  static bool send(void* c, std::string_view text) {
    auto* self = static_cast<Calls*>(c);
    self->sent.emplace_back(text);
    return !self->refuse;
  }
};

// Holds a feed with its ring, market table and callbacks. The feed keeps pointers to the other
// members, so a Rig must stay where it was built.
class Rig {
 public:
  // The market table is indexed by market number and holds the instrument, or -1 for none: entry 2
  // is BTC and entry 7 is ETH.
  explicit Rig(std::size_t ring_bytes = std::size_t{1} << 20, LighterMdChannels channels = {})
      : ring_(make_msg_ring(ring_bytes)), markets_{-1, -1, static_cast<int32_t>(kBtc), -1, -1,
                                                   -1, -1, static_cast<int32_t>(kEth)} {
    writer_.ring = ring_.get();
    feed_ = std::make_unique<LighterMdFeed>(kVenue, "lt", &writer_, &Calls::resubscribe, &calls_,
                                            channels, &markets_);
    feed_->set_wall_clock_for_test(&fixed_wall);
    // ETH is added before BTC, and the tests rely on that order in the subscriptions, the resync
    // notices and the resubscriptions.
    EXPECT_NE(feed_->add_book(kEth, "ETH", 7), nullptr);
    EXPECT_NE(feed_->add_book(kBtc, "BTC", 2), nullptr);
    (void)drain_log();
  }

  // The connection goes live and its session opens.
  void open(int64_t now) {
    // State 7 is the one that logs "Live". It is reported before on_open, which sends the
    // subscriptions and starts the books.
    feed_->on_state(7, now);
    feed_->on_open(&Calls::send, &calls_, now);
  }
  const MdFrame& send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    // The parser may read beyond the text, so kMdFramePadding zero bytes follow it. The length
    // handed to on_text leaves them out.
    frame_.resize(text.size() + kMdFramePadding, '\0');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<Taken> take() { return drain(*ring_); }
  // Usable without a null check because the constructor always adds the ETH book.
  LighterBookSync& eth() { return feed_->book(kEth)->sync; }

  // Declaration order matters: the feed comes after the ring, writer, table and callbacks it
  // points to, so it is destroyed before them.
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  // The feed points to this vector itself, not to its elements, so a test can change or extend the
  // table and the next frame sees it.
  std::vector<int32_t> markets_;
  Calls calls_;
  std::unique_ptr<LighterMdFeed> feed_;
  std::vector<char> frame_;
};

// A full book with one level on each side. It carries a nonce but no begin_nonce. Incoming
// channels use a colon, while the subscription texts use a slash.
std::string snapshot(uint64_t nonce, const std::string& channel = "order_book:7") {
  return R"({"channel":")" + channel +
         R"(","offset":1,"order_book":{"code":0,"asks":[{"price":"101","size":"1"}],"bids":[{"price":"100","size":"2"}],"offset":1,"nonce":)" +
         std::to_string(nonce) + R"(},"timestamp":1700000000000,"type":"subscribed/order_book"})";
}

// An update names the nonce it follows and the one it ends at. It fits when begin equals the
// book's current nonce: update(10, 12) on a book at 10 is published with first 11, last 12 and
// prev 10.
std::string update(uint64_t begin, uint64_t nonce, const std::string& channel = "order_book:7") {
  return R"({"channel":")" + channel +
         R"(","offset":2,"order_book":{"code":0,"asks":[],"bids":[{"price":"100","size":"0"}],"offset":2,"nonce":)" +
         std::to_string(nonce) + R"(,"begin_nonce":)" + std::to_string(begin) +
         R"(},"timestamp":1700000000001,"type":"update/order_book"})";
}

// Walks one book through all outcomes of the nonce check, then through the 2 s limit on
// resubscriptions. Each send is one nanosecond after the last, so the times in the log and the
// throttle can be computed exactly.
TEST(LighterMdFeed, ANonceChainWithAStaleUpdateAndAGap) {
  Rig rig;
  rig.open(kT0);
  (void)rig.take();
  // Before the snapshot: dropped.
  rig.send(update(8, 9), kT0 + 1);
  EXPECT_TRUE(rig.take().empty());
  rig.send(snapshot(10), kT0 + 2);
  // Begins at the snapshot's nonce 10, and the next one begins at 12 where this one ends, so both
  // extend the chain.
  rig.send(update(10, 12), kT0 + 3);
  rig.send(update(12, 15), kT0 + 4);
  auto got = rig.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, EventType::BookSnapshot);
  EXPECT_EQ(got[0].flags, 4);
  EXPECT_EQ(got[0].instrument, kEth);
  EXPECT_EQ(got[0].first, 10u);
  EXPECT_EQ(got[0].last, 10u);
  // A snapshot follows nothing, so it has no previous id.
  EXPECT_EQ(got[0].prev, 0u);
  EXPECT_EQ(got[1].type, EventType::BookUpdate);
  EXPECT_EQ(got[1].first, 11u);
  EXPECT_EQ(got[1].last, 12u);
  EXPECT_EQ(got[1].prev, 10u);
  EXPECT_EQ(got[2].type, EventType::BookUpdate);
  EXPECT_EQ(got[2].last, 15u);
  EXPECT_EQ(got[2].prev, 12u);
  EXPECT_TRUE(rig.eth().synced());
  // Already covered: dropped, no log.
  (void)drain_log();
  // It ends at 14, below the book's 15. That makes it stale and not a gap, even though its begin
  // of 13 does not match either.
  rig.send(update(13, 14), kT0 + 5);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_TRUE(rig.eth().synced());
  EXPECT_EQ(rig.eth().update_id(), 15u);
  EXPECT_EQ(drain_log().find("book resync"), std::string::npos);
  // A gap.
  rig.send(update(16, 18), kT0 + 6);
  // The update began at 16 while the book stood at 15, and its end of 18 is newer, so something in
  // between was lost. The update itself is not published.
  got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::LinkState);
  EXPECT_EQ(got[0].instrument, kEth);
  EXPECT_EQ(got[0].state, 4);
  // Reasons are told apart by number, and the logs in these tests give their names: 1 is a
  // sequence gap, 2 a buffer overflow and 4 an explicit resync.
  EXPECT_EQ(got[0].reason, 1u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log,
                     "lt: ETH book resync (sequence gap): book at update 15, next update 18 "
                     "(previous 16)"),
            1u)
      << log;
  EXPECT_EQ(rig.calls_.resubscribed, std::vector<uint32_t>{kEth});
  EXPECT_EQ(rig.feed_->resyncs(), 1);
  EXPECT_FALSE(rig.eth().synced());
  // Updates wait for the snapshot, which logs the time since the resync began.
  rig.send(update(18, 19), kT0 + 7);
  // This update would follow the lost one directly, yet it is still dropped: only a snapshot can
  // bring the book back.
  EXPECT_TRUE(rig.take().empty());
  rig.send(snapshot(30), kT0 + 6 + 250'000'000);
  EXPECT_EQ(rig.take().size(), 1u);
  // The resync began at kT0 + 6 and the snapshot came 250,000,000 ns later, hence 250 ms.
  EXPECT_EQ(
      count_of(drain_log(), "lt: ETH book synced again after 250 ms (1 re-subscriptions so far)"),
      1u);
  // A second gap within 2 s of the resubscription waits for the tick.
  rig.send(update(31, 32), kT0 + kSec);
  EXPECT_EQ(rig.calls_.resubscribed.size(), 1u);
  // The first resubscription went out at kT0 + 6, so at this tick 6 ns are still missing. The tick
  // at kT0 + 2 s + 6 is exactly at the limit, which is enough.
  rig.feed_->tick(kT0 + 2 * kSec);
  EXPECT_EQ(rig.calls_.resubscribed.size(), 1u);
  rig.feed_->tick(kT0 + 2 * kSec + 6);
  EXPECT_EQ(rig.calls_.resubscribed, (std::vector<uint32_t>{kEth, kEth}));
}

// Only a snapshot that ends a resync logs "synced again". One that arrives while the book is in
// sync moves it from 10 to 40 without a log line.
TEST(LighterMdFeed, ASnapshotWhileSyncedReplacesTheBookQuietly) {
  Rig rig;
  rig.open(kT0);
  rig.send(snapshot(10), kT0);
  (void)drain_log();
  rig.send(snapshot(40), kT0 + 1);
  EXPECT_EQ(rig.eth().update_id(), 40u);
  EXPECT_EQ(drain_log().find("ETH"), std::string::npos);
}

// Feeds raw connection states and checks which of them become events. The engine hears of a change
// to live, stale or lost, but not of the steps on the way to a connection.
TEST(LighterMdFeed, LinkStatesAsTheEngineHearsThem) {
  Rig rig;
  for (uint8_t s = 1; s <= 6; ++s) rig.feed_->on_state(s, kT0);
  EXPECT_TRUE(rig.take().empty());
  // The status getter has already moved although no event was published.
  EXPECT_EQ(rig.feed_->link_status(), 1);
  rig.open(kT0);
  auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::LinkState);
  EXPECT_EQ(got[0].state, 2);
  EXPECT_EQ(got[0].role, 0);
  // The largest uint32_t stands for the link as a whole, where a book's notice carries its
  // instrument.
  EXPECT_EQ(got[0].instrument, 4294967295u);
  EXPECT_EQ(count_of(drain_log(), "lt: md channel -> Live"), 1u);
  rig.send(snapshot(10), kT0 + 1);
  rig.send(snapshot(5, "order_book:2"), kT0 + 1);
  (void)rig.take();
  // Stale: every active book resyncs (explicit), short log form.
  rig.feed_->on_state(8, kT0 + 2);
  EXPECT_EQ(rig.feed_->link_status(), 3);
  got = rig.take();
  // The notice for the link comes first, then one for each book in the order they were added.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].state, 3);
  EXPECT_EQ(got[0].instrument, 4294967295u);
  EXPECT_EQ(got[1].instrument, kEth);
  EXPECT_EQ(got[1].state, 4);
  EXPECT_EQ(got[1].reason, 4u);
  EXPECT_EQ(got[2].instrument, kBtc);
  EXPECT_EQ(got[2].reason, 4u);
  const std::string log = drain_log();
  // The newline right after the reason shows the short form, without the update numbers that a gap
  // logs.
  EXPECT_EQ(count_of(log, "lt: ETH book resync (explicit)\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "lt: BTC book resync (explicit)\n"), 1u) << log;
  // Both go out at once, since neither book had resubscribed before and the throttle does not
  // apply.
  EXPECT_EQ(rig.calls_.resubscribed, (std::vector<uint32_t>{kEth, kBtc}));
  // Back to live.
  rig.feed_->on_state(7, kT0 + 3);
  got = rig.take();
  // Being live again publishes only the link's state. The books are still out of sync and wait for
  // their snapshots.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, 2);
  // Lost: state 0 once, the books inactive, the back-off a reconnect.
  rig.feed_->on_state(10, kT0 + 4);
  rig.feed_->on_state(1, kT0 + 5);
  rig.feed_->on_state(10, kT0 + 6);
  got = rig.take();
  // Three states were reported, but the engine is told of the loss only once.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, 0);
  // State 10 was entered twice and counts each time, unlike the loss event.
  EXPECT_EQ(rig.feed_->counters().reconnects, 2u);
  EXPECT_EQ(rig.feed_->link_status(), 0);
  EXPECT_EQ(count_of(drain_log(), "lt: md channel lost"), 1u);
  EXPECT_FALSE(rig.eth().active());
  // A loss also clears any waiting resubscription, so a later tick has nothing left to send for
  // the dead session.
  EXPECT_FALSE(rig.eth().resubscribe_pending());
  // Inactive books take nothing; trades and tickers still go.
  rig.send(snapshot(50), kT0 + 7);
  rig.send(R"({"channel":"ticker:7","ticker":{"a":null,"b":null}})", kT0 + 7);
  got = rig.take();
  // The snapshot was ignored because its book is inactive, which leaves just the ticker.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::TopOfBook);
  // resync_books while not live does nothing.
  rig.feed_->resync_books(kT0 + 8);
  EXPECT_TRUE(rig.take().empty());
}

// Leaving live for an early connection state counts as a loss, but reconnects stays at 0 because
// state 10 was never entered.
TEST(LighterMdFeed, LiveToConnectingIsALoss) {
  Rig rig;
  rig.open(kT0);
  (void)rig.take();
  rig.feed_->on_state(2, kT0 + 1);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, 0);
  EXPECT_EQ(rig.feed_->link_status(), 1);
  EXPECT_EQ(rig.feed_->counters().reconnects, 0u);
}

// Checks the texts for each combination of switches, then how the list follows added books. Texts
// are grouped by book in the order added, with order book, ticker and trade within each group.
TEST(LighterMdFeed, SubscriptionsPerChannelSwitch) {
  struct Case {
    const char* name;
    LighterMdChannels channels;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all",
       {true, true, true},
       {R"({"type":"subscribe","channel":"order_book/7"})",
        R"({"type":"subscribe","channel":"ticker/7"})",
        R"({"type":"subscribe","channel":"trade/7"})",
        R"({"type":"subscribe","channel":"order_book/2"})",
        R"({"type":"subscribe","channel":"ticker/2"})",
        R"({"type":"subscribe","channel":"trade/2"})"}},
      {"trades only",
       {false, false, true},
       {R"({"type":"subscribe","channel":"trade/7"})",
        R"({"type":"subscribe","channel":"trade/2"})"}},
      {"books and tickers",
       {true, true, false},
       {R"({"type":"subscribe","channel":"order_book/7"})",
        R"({"type":"subscribe","channel":"ticker/7"})",
        R"({"type":"subscribe","channel":"order_book/2"})",
        R"({"type":"subscribe","channel":"ticker/2"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::size_t{1} << 20, c.channels);
    EXPECT_EQ(rig.feed_->subscriptions(), c.want);
    rig.open(kT0);
    EXPECT_EQ(rig.calls_.sent, c.want);
    // Without the order-book channel no book starts.
    EXPECT_EQ(rig.eth().active(), c.channels.order_book);
  }
  Rig rig;
  // A book already registered changes nothing.
  const std::vector<std::string> before = rig.feed_->subscriptions();
  // The second call returns the existing book, still on market 7, and ignores the new name and
  // market.
  EXPECT_EQ(rig.feed_->add_book(kEth, "ETH2", 9)->market, 7u);
  EXPECT_EQ(rig.feed_->subscriptions(), before);
  // An instrument can be refused, so callers have to expect null.
  EXPECT_EQ(rig.feed_->add_book(256, "X", 1), nullptr);
  ASSERT_NE(rig.feed_->resubscription(kEth), nullptr);
  // The two texts form a pair: index 0 unsubscribes and index 1 subscribes again, to be sent in
  // that order.
  EXPECT_EQ((*rig.feed_->resubscription(kEth))[0],
            R"({"type":"unsubscribe","channel":"order_book/7"})");
  EXPECT_EQ((*rig.feed_->resubscription(kEth))[1],
            R"({"type":"subscribe","channel":"order_book/7"})");
  EXPECT_EQ(rig.feed_->resubscription(5), nullptr);
  // A new book rebuilds them.
  rig.markets_.push_back(9);
  // The table had eight entries, so the pushed value is entry 8 and maps market 8 to instrument 9.
  ASSERT_NE(rig.feed_->add_book(9, "SOL", 8), nullptr);
  // Three books with three channels each.
  EXPECT_EQ(rig.feed_->subscriptions().size(), 9u);
  EXPECT_EQ(rig.feed_->subscriptions().back(), R"({"type":"subscribe","channel":"trade/8"})");
}

// A failed send is not retried at once. The book starts as usual and the snapshot timeout later
// recovers it.
TEST(LighterMdFeed, ARefusedSubscriptionIsLoggedAndTheBookWaits) {
  Rig rig(std::size_t{1} << 20, {true, false, false});
  rig.calls_.refuse = true;
  rig.open(kT0);
  // Two books with only the order-book channel make two texts, and each failure is logged and
  // counted.
  EXPECT_EQ(count_of(drain_log(), "lt: could not send a subscription"), 2u);
  EXPECT_EQ(rig.feed_->counters().send_failures, 2u);
  EXPECT_EQ(rig.eth().state(), BookSyncState::AwaitingSnapshot);
  // The snapshot never comes: after 10 s the tick resubscribes.
  rig.feed_->tick(kT0 + 10 * kSec - 1);
  EXPECT_TRUE(rig.calls_.resubscribed.empty());
  // The limit is inclusive: one nanosecond earlier nothing was sent, and at exactly 10 s both
  // books resubscribe.
  rig.feed_->tick(kT0 + 10 * kSec);
  EXPECT_EQ(rig.calls_.resubscribed, (std::vector<uint32_t>{kEth, kBtc}));
}

// A snapshot with the given number of bids and no asks. Each bid has its own price, from 1000
// upward, so no two levels share one.
std::string levels_book(int bids, uint64_t nonce) {
  std::string s = R"({"channel":"order_book:7","order_book":{"bids":[)";
  for (int i = 0; i < bids; ++i) {
    s += (i ? "," : "") + std::string(R"({"price":")") + std::to_string(1000 + i) +
         R"(","size":"1"})";
  }
  return s + R"(],"asks":[],"nonce":)" + std::to_string(nonce) +
         R"(},"type":"subscribed/order_book"})";
}

// Sends one level too many, first to an inactive book and then to a synced one, and finally
// exactly the limit.
TEST(LighterMdFeed, MoreThan1024LevelsResyncsWithBufferOverflow) {
  Rig rig;
  // Inactive: counted as dropped, no resync.
  rig.send(levels_book(1025, 10), kT0);
  EXPECT_EQ(rig.feed_->counters().dropped, 1u);
  // The oversized frame is counted, but an inactive book has no subscription to renew.
  EXPECT_EQ(rig.feed_->resyncs(), 0);
  rig.open(kT0);
  rig.send(snapshot(10), kT0 + 1);
  (void)rig.take();
  (void)drain_log();
  rig.send(levels_book(1025, 11), kT0 + 2);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EventType::LinkState);
  EXPECT_EQ(got[0].reason, 2u);
  EXPECT_EQ(rig.feed_->counters().dropped, 2u);
  // The out-of-sync time is that of the offending frame, from which the log later measures the
  // delay.
  EXPECT_EQ(rig.eth().out_of_sync_since(), kT0 + 2);
  EXPECT_EQ(rig.calls_.resubscribed, std::vector<uint32_t>{kEth});
  EXPECT_EQ(count_of(drain_log(), "lt: ETH book resync (buffer overflow)\n"), 1u);
  // 1,024 is taken.
  rig.send(levels_book(1024, 12), kT0 + 3);
  // A snapshot with exactly 1,024 levels is accepted and also ends the resync.
  EXPECT_TRUE(rig.eth().synced());
}

// Compares a refused book event with a refused ticker. Losing the first breaks the reader's copy
// of the book and needs a resync, while a lost ticker is only counted.
TEST(LighterMdFeed, AFullRingResyncsTheBookAndCountsTheRest) {
  Rig rig(4096);
  rig.open(kT0);
  (void)rig.take();
  // A book event larger than the whole ring.
  rig.send(levels_book(400, 10), kT0 + 1);
  EXPECT_FALSE(rig.eth().synced());
  // The book had already applied the snapshot when the ring refused the event, so its id is 10
  // although it is out of sync.
  EXPECT_EQ(rig.eth().update_id(), 10u);
  EXPECT_EQ(rig.calls_.resubscribed, std::vector<uint32_t>{kEth});
  auto got = rig.take();
  // The small resync notice still fits, and it is the only event that gets through.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reason, 2u);
  EXPECT_EQ(rig.feed_->counters().ring_full, 1u);
  // Fill the ring with tickers: the refused ones are counted, nothing resyncs.
  const std::string ticker = R"({"channel":"ticker:7","ticker":{"a":null,"b":null}})";
  for (int i = 0; i < 40; ++i) rig.send(ticker, kT0 + 2);
  got = rig.take();
  // How many fit depends on the event size, so only a range is checked: some must get in and some
  // must be refused.
  ASSERT_GT(got.size(), 20u);
  ASSERT_LT(got.size(), 40u);
  // One refusal came from the book event and the others are the tickers that did not fit. With 30
  // taken it would be 1 + 40 - 30 = 11.
  EXPECT_EQ(rig.feed_->counters().ring_full, 1u + 40u - got.size());
  EXPECT_EQ(rig.feed_->counters().dropped, rig.feed_->counters().ring_full);
  EXPECT_EQ(rig.feed_->resyncs(), 1);
}

TEST(LighterMdFeed, ResyncBooksIsExplicitForEveryActiveBook) {
  Rig rig;
  rig.open(kT0);
  rig.send(snapshot(10), kT0);
  (void)rig.take();
  (void)drain_log();
  rig.feed_->resync_books(kT0 + kSec);
  const auto got = rig.take();
  // BTC never received a snapshot, yet it is included: being active is enough, being synced is not
  // needed.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].instrument, kEth);
  EXPECT_EQ(got[0].reason, 4u);
  EXPECT_EQ(got[1].instrument, kBtc);
  EXPECT_EQ(got[1].reason, 4u);
  EXPECT_EQ(rig.calls_.resubscribed, (std::vector<uint32_t>{kEth, kBtc}));
  EXPECT_EQ(rig.eth().out_of_sync_since(), kT0 + kSec);
  EXPECT_EQ(rig.feed_->books_synced(), 0u);
}

// Checks that a frame's market number is looked up in the table, and that a channel without a
// usable entry publishes nothing.
TEST(LighterMdFeed, ChannelsRouteThroughTheMarketTable) {
  Rig rig;
  rig.open(kT0);
  (void)rig.take();
  struct Case {
    const char* channel;
    bool published;
    uint32_t instrument;
  };
  // The refused ones are, in turn: no market number, market 1 whose entry is -1, market 70 beyond
  // the end of the table, and a negative number.
  const Case cases[] = {
      {"ticker:7", true, kEth}, {"ticker:2", true, kBtc}, {"ticker", false, 0},
      {"ticker:1", false, 0},   {"ticker:70", false, 0},  {"ticker:-7", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    rig.send(R"({"channel":")" + std::string(c.channel) +
                 R"(","ticker":{"a":{"price":"2","size":"1"},"b":null}})",
             kT0 + 1);
    const auto got = rig.take();
    ASSERT_EQ(got.size(), c.published ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(got[0].instrument, c.instrument);
    }
  }
  // A book of market 2 reaches BTC's book; one of a market whose instrument has no book
  // publishes nothing.
  rig.send(snapshot(3, "order_book:2"), kT0 + 2);
  EXPECT_TRUE(rig.feed_->book(kBtc)->sync.synced());
  // Market 1 now has an instrument, but no book was added for 77.
  rig.markets_[1] = 77;
  rig.send(snapshot(3, "order_book:1"), kT0 + 3);
  const auto got = rig.take();
  // This take covers both snapshots, so the single event is BTC's and the one for market 1 left
  // nothing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument, kBtc);
}

// The same cut-off frame is sent 1000 times. Numbers 1 to 5 and number 1000 are logged, six lines
// in all, so a broken stream cannot flood the log.
TEST(LighterMdFeed, MalformedFramesLogFirstFiveThenEveryThousandth) {
  Rig rig;
  for (int i = 0; i < 1000; ++i) rig.send(R"({"channel":"order_book:7","order_book":[)", kT0 + i);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "lt: malformed market-data frame ("), 6u);
  for (const int n : {1, 5, 1000}) {
    EXPECT_EQ(count_of(log, "lt: malformed market-data frame (" + std::to_string(n) + " so far)"),
              1u);
  }
  EXPECT_EQ(count_of(log, "lt: malformed market-data frame (6 so far)"), 0u);
  EXPECT_EQ(rig.feed_->counters().malformed, 1000u);
  // Malformed frames still count as messages and still move the time of the last message.
  EXPECT_EQ(rig.feed_->counters().messages, 1000u);
  EXPECT_EQ(rig.feed_->counters().last_message_ns, kT0 + 999);
  EXPECT_TRUE(rig.take().empty());
}

// An error frame is logged and counted but does not touch the books.
TEST(LighterMdFeed, VenueErrorsAreLogged) {
  Rig rig;
  rig.open(kT0);
  rig.send(snapshot(10), kT0);
  (void)drain_log();
  rig.send(R"({"error":{"code":30005,"message":"Invalid Channel"}})", kT0 + 1);
  rig.send(R"({"error":7})", kT0 + 2);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "lt: market-data error: Invalid Channel"), 1u);
  // An error that is not an object has no message, so the line ends right after the colon and
  // space.
  EXPECT_EQ(count_of(log, "lt: market-data error: \n"), 1u);
  EXPECT_EQ(rig.feed_->counters().venue_errors, 2u);
  EXPECT_TRUE(rig.eth().synced());
}

// The rig is not opened, so trades do not depend on the link being live.
TEST(LighterMdFeed, TradesGoStraightToTheRingWithTheirDecodeTicks) {
  Rig rig;
  rig.send(
      R"({"channel":"trade:7","trades":[{"trade_id":5,"market_id":7,"price":"1","size":"2","is_maker_ask":false,"timestamp":1},{"trade_id":6,"market_id":2,"price":"1","size":"2","is_maker_ask":true,"timestamp":1}],"type":"update/trade"})",
      kT0);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, EventType::Trade);
  EXPECT_EQ(got[0].instrument, kEth);
  // The second trade came in on the channel of market 7 but names market 2 itself. The instrument
  // is taken from each trade's own market_id.
  EXPECT_EQ(got[1].instrument, kBtc);
  EXPECT_EQ(rig.feed_->counters().events, 2u);
}

TEST(LighterMdFeed, TheRecorderTakesEveryFrameFirst) {
  const std::string dir = ::testing::TempDir();
  // Declared before the rig, so it outlives the feed that is given a pointer to it.
  WireRecorder rec;
  ASSERT_TRUE(rec.open(dir, "lt", "md"));
  Rig rig;
  rig.feed_->set_recorder(&rec);
  rig.send(R"({"type":"pong"})", kT0 + 42);
  // This frame cannot be parsed. Finding it in the file shows that recording comes before parsing.
  rig.send(R"({"broken)", kT0 + 43);
  // Needed before the file is read, as the recorder may still be holding data back.
  rec.flush();
  std::ifstream in(rec.path());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("{\"type\":\"pong\"}"), std::string::npos);
  EXPECT_NE(ss.str().find("{\"broken"), std::string::npos);
  rec.close();
  std::remove(rec.path().c_str());
}

// Counts allocations while the frames of every kind pass through: good, stale, gapped, malformed
// and oversized. The first round may allocate while buffers grow; later rounds must not.
TEST(LighterMdFeed, TheFramePathAllocatesNothingOnceWarm) {
  Rig rig(std::size_t{1} << 16);
  rig.open(kT0);
  std::vector<std::string> frames = {
      snapshot(10),
      update(10, 12),
      update(11, 12),
      update(20, 22),  // a gap: resync, notice, resubscription
      R"({"channel":"ticker:7","ticker":{"a":null,"b":{"price":"1","size":"1"}}})",
      R"({"channel":"trade:7","trades":[{"trade_id":5,"market_id":7,"price":"1","size":"2"}]})",
      R"({"channel":"order_book:7","order_book":[})",
      R"({"error":{"message":"x"}})",
      levels_book(1025, 30),
  };
  // The padded buffers are built up front, so their allocations fall outside the measured part.
  std::vector<std::vector<char>> padded;
  for (const std::string& f : frames) {
    padded.emplace_back(f.begin(), f.end());
    padded.back().resize(f.size() + kMdFramePadding, '\0');
  }
  // The test's own callback appends to this vector, and its growth would otherwise be counted
  // against the feed.
  rig.calls_.resubscribed.reserve(64);
  int64_t now = kT0;
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = quovix::test::allocations();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Steps of 3 s exceed the 2 s throttle, so resubscriptions really go out and their path is
      // measured too.
      now += 3 * kSec;
      (void)rig.feed_->on_text(frames[i].size(), padded[i].data(), now);
      rig.feed_->tick(now);
    }
    rig.feed_->on_state(8, now);
    rig.feed_->resync_books(now);
    rig.feed_->on_state(7, now);
    // Read before the ring is drained, because drain builds a vector and allocates.
    const uint64_t allocated = quovix::test::allocations() - before;
    (void)drain(*rig.ring_);
    if (round > 0) {
      EXPECT_EQ(allocated, 0u) << "round " << round;
    }
  }
  (void)drain_log();
}

}  // namespace
}  // namespace lmd_feed_test
}  // namespace quovix::venues::lighter
