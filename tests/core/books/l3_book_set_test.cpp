/*
 * Checks diff_levels against a table of small level lists, then drives an L3BookSet with
 * hand-written orders and reads its events back from the ring byte by byte. The fixture plays the
 * venue: it changes a book, reports the change with mark_changed, calls publish_changed and takes
 * the events off the ring. The cases follow one rule through its edges: an event carries the
 * difference between the best levels now and those last published, and its ids cover the updates
 * since then. A tick counter set by the tests stands for the clock, so the tick field has an exact
 * expected value.
 */
#include "quovix/core/book/l3_book_set.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "quovix/core/msg_ring.hpp"

namespace quovix {
namespace {

constexpr uint8_t kSetBid = L3Book::kBid;
constexpr uint8_t kSetAsk = L3Book::kAsk;
constexpr int64_t kSetTick = 10'000;
// Lets the tests give prices in ticks: set_px(1000) is 10,000,000.
constexpr int64_t set_px(int64_t ticks) { return ticks * kSetTick; }

using Levels = std::vector<BookLevel>;

// The output can hold at most one entry per old and per new level, so the buffer has that many
// slots plus one filled with {-1, -1}. The extra slot must come back untouched, which catches a
// write past the worst case.
Levels diff(uint8_t side, const Levels& old_levels, const Levels& new_levels) {
  Levels out(old_levels.size() + new_levels.size() + 1, BookLevel{-1, -1});
  const uint32_t n =
      diff_levels(side, old_levels.data(), static_cast<uint32_t>(old_levels.size()),
                  new_levels.data(), static_cast<uint32_t>(new_levels.size()), out.data());
  EXPECT_EQ(out[old_levels.size() + new_levels.size()], (BookLevel{-1, -1})) << "wrote past out";
  out.resize(n);
  return out;
}

TEST(DiffLevels, EmitsGoneLevelsAsZeroAndNewOrChangedLevelsInSideOrder) {
  // changes lists the expected output in the side's order, bids from high to low and asks from low
  // to high. A level that left the list appears with quantity 0 at its own place, not at the end.
  struct Case {
    const char* name;
    uint8_t side;
    Levels old_levels, new_levels, changes;
  } cases[] = {
      {"both empty", kSetBid, {}, {}, {}},
      {"unchanged", kSetBid, {{100, 5}, {99, 2}}, {{100, 5}, {99, 2}}, {}},
      {"a quantity changed", kSetAsk, {{100, 5}, {101, 2}}, {{100, 5}, {101, 3}}, {{101, 3}}},
      {"depth 1: best bid replaced at a new price",
       kSetBid,
       {{100, 5}},
       {{101, 3}},
       {{101, 3}, {100, 0}}},
      {"depth 1: best bid replaced at a lower price",
       kSetBid,
       {{100, 5}},
       {{99, 3}},
       {{100, 0}, {99, 3}}},
      {"depth 1: best ask replaced", kSetAsk, {{100, 5}}, {{99, 3}}, {{99, 3}, {100, 0}}},
      {"a better bid pushes the last level out of depth",
       kSetBid,
       {{100, 1}, {99, 2}, {98, 3}},
       {{101, 4}, {100, 1}, {99, 2}},
       {{101, 4}, {98, 0}}},
      {"a better ask pushes the last level out of depth",
       kSetAsk,
       {{100, 1}, {101, 2}, {102, 3}},
       {{99, 4}, {100, 1}, {101, 2}},
       {{99, 4}, {102, 0}}},
      {"a level in the middle went, a deeper one came in",
       kSetBid,
       {{100, 1}, {99, 2}},
       {{100, 1}, {98, 7}},
       {{99, 0}, {98, 7}}},
      {"everything went", kSetAsk, {{100, 1}, {101, 2}}, {}, {{100, 0}, {101, 0}}},
      {"everything is new", kSetBid, {}, {{100, 1}, {99, 2}}, {{100, 1}, {99, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff(c.side, c.old_levels, c.new_levels), c.changes);
  }
}

// Clock value returned to the set. make_set puts it back to 0, so a test that expects ticks must
// set it before publish_changed.
uint64_t g_now_ticks = 0;
uint64_t fake_ticks() noexcept { return g_now_ticks; }

// Copies the bytes out instead of casting the pointer, so the read does not depend on alignment or
// aliasing rules.
template <class T>
T read_at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// One event taken off the ring, read by the documented offsets.
struct Published {
  uint32_t length = 0;
  uint8_t type = 0, version = 0, venue = 0, flags = 0;
  uint32_t instrument = 0;
  uint64_t sequence = 0;
  int64_t exchange_ns = 0, receive_ns = 0;
  uint64_t receive_tsc = 0;
  uint32_t ticks = 0;
  uint64_t first_id = 0, last_id = 0, prev_id = 0;
  Levels bids, asks;
  // Starts true and is cleared by the first nonzero byte in a reserved or padding area.
  bool zero_where_documented = true;
};

class L3BookSetTest : public testing::Test {
 protected:
  static constexpr uint8_t kVenue = 5;

  // Builds a fresh ring and set. writer_ is a member because the set keeps using it after this
  // function returns. The default ring is large enough that only tests asking for a small one see
  // a refusal.
  void make_set(uint32_t depth, std::size_t ring_bytes = 1 << 16) {
    ring_ = std::make_unique<MsgRing>(ring_bytes);
    writer_.ring = ring_.get();
    L3BookConfig cfg;
    cfg.tick = kSetTick;
    cfg.price_window_ticks = 64;
    cfg.max_orders = 64;
    cfg.overflow_capacity = 8;
    set_ = std::make_unique<L3BookSet>(&writer_, kVenue, depth, cfg, &fake_ticks);
    g_now_ticks = 0;
  }

  // Turns publishing on at once. Tests about held-back books call set_->add_book directly, which
  // leaves it off.
  uint16_t add_book(uint32_t instrument) {
    const uint16_t pos = set_->add_book(instrument);
    set_->set_publishing(pos, true);
    return pos;
  }

  // Adds an order and reports the change as the venue does.
  void add(uint16_t pos, uint64_t id, uint8_t side, int64_t ticks, int64_t qty, uint64_t update) {
    ASSERT_EQ(set_->book(pos).add_order(id, side, set_px(ticks), qty), L3AddResult::Added);
    // The exchange time is the update id times 1000, so an expected time can be read off the id:
    // update 13 gives 13,000.
    set_->mark_changed(pos, side, set_px(ticks), update, static_cast<int64_t>(update) * 1000);
  }
  void reduce(uint16_t pos, uint64_t id, int64_t qty, uint64_t update) {
    L3Book& b = set_->book(pos);
    const uint32_t index = b.find(id);
    ASSERT_NE(index, kNullHandle);
    // Side and price are taken before the reduction, because a fully reduced order may be gone
    // afterwards and mark_changed still needs both.
    const uint8_t side = b.order(index).side();
    const int64_t price = b.order(index).price;
    b.reduce_order(index, qty);
    set_->mark_changed(pos, side, price, update, static_cast<int64_t>(update) * 1000);
  }

  // Empties the ring and decodes each event. A call whose result is ignored just clears earlier
  // events out of the way of the next check.
  std::vector<Published> take_events() {
    std::vector<Published> out;
    while (const uint8_t* p = ring_->front()) {
      Published e;
      e.length = read_at<uint32_t>(p, 0);
      e.type = p[4];
      e.version = p[5];
      e.venue = p[6];
      e.flags = p[7];
      e.instrument = read_at<uint32_t>(p, 8);
      e.sequence = read_at<uint64_t>(p, 24);
      e.exchange_ns = read_at<int64_t>(p, 32);
      e.receive_ns = read_at<int64_t>(p, 40);
      e.receive_tsc = read_at<uint64_t>(p, 48);
      e.ticks = read_at<uint32_t>(p, 56);
      const uint32_t nb = read_at<uint32_t>(p, 64);
      const uint32_t na = read_at<uint32_t>(p, 68);
      e.first_id = read_at<uint64_t>(p, 72);
      e.last_id = read_at<uint64_t>(p, 80);
      e.prev_id = read_at<uint64_t>(p, 88);
      // Levels start at byte 96 and take 16 bytes each, price then quantity, with all bids before
      // the asks. For 2 bids and 1 ask they sit at 96, 112 and 128, and the padding runs from 144
      // to the event's length.
      for (uint32_t i = 0; i < nb + na; ++i) {
        const BookLevel lv{read_at<int64_t>(p, 96 + 16 * i), read_at<int64_t>(p, 104 + 16 * i)};
        (i < nb ? e.bids : e.asks).push_back(lv);
      }
      for (std::size_t i = 12; i < 24; ++i) e.zero_where_documented &= p[i] == 0;
      for (std::size_t i = 60; i < 64; ++i) e.zero_where_documented &= p[i] == 0;
      for (std::size_t i = 96 + 16 * (nb + na); i < e.length; ++i) {
        e.zero_where_documented &= p[i] == 0;
      }
      out.push_back(e);
      // Popped only after everything is copied, since p points into the ring's own memory.
      ring_->pop();
    }
    return out;
  }

  // Fills the ring's memory with 0xFF through messages the consumer then drops, so an
  // event that leaves a byte unwritten shows it.
  void dirty_ring() {
    std::vector<uint8_t> junk(256, 0xFF);
    const uint32_t len = 256;
    // The first four bytes hold the message length and byte 4 the type, so the junk passes through
    // the ring like any other message.
    std::memcpy(junk.data(), &len, 4);
    junk[4] = 99;
    // Each message is popped before the next push, so there is room every time. With a capacity of
    // 4096 this makes 16 messages, enough to go over the whole buffer once.
    for (std::size_t i = 0; i < ring_->capacity() / 256; ++i) {
      ASSERT_TRUE(writer_.push(junk.data()));
      ASSERT_NE(ring_->front(), nullptr);
      ring_->pop();
    }
  }

  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  // Last member, so it is destroyed before the writer and the ring it publishes through.
  std::unique_ptr<L3BookSet> set_;
};

TEST_F(L3BookSetTest, FirstPublicationCarriesEveryLevelWithTheDocumentedFields) {
  make_set(3, 4096);
  // Must come before the first publication, or the zero checks could pass on memory that merely
  // started out as zeros.
  dirty_ring();
  const uint16_t pos = add_book(42);
  add(pos, 1, kSetBid, 1000, 5, 11);
  add(pos, 2, kSetBid, 999, 7, 12);
  add(pos, 3, kSetAsk, 1002, 4, 13);
  // The stamp is 400 and the clock is set to 1000, which gives the 600 ticks checked below.
  set_->set_packet(1'700'000'000'000'000'000, 400);
  g_now_ticks = 1000;
  set_->publish_changed();

  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  const Published& e = events[0];
  EXPECT_EQ(e.length, 192u);  // three changes: 96 + 48 rounded up
  EXPECT_EQ(e.type, 1);
  EXPECT_EQ(e.version, 1);
  EXPECT_EQ(e.venue, kVenue);
  EXPECT_EQ(e.flags, 0);
  EXPECT_EQ(e.instrument, 42u);
  // The sequence is the last update id of the batch, 11 to 13 here, and the exchange time comes
  // from that same update.
  EXPECT_EQ(e.sequence, 13u);
  EXPECT_EQ(e.exchange_ns, 13'000);
  EXPECT_EQ(e.receive_ns, 1'700'000'000'000'000'000);
  EXPECT_EQ(e.receive_tsc, 400u);
  EXPECT_EQ(e.ticks, 600u);
  EXPECT_EQ(e.first_id, 11u);
  EXPECT_EQ(e.last_id, 13u);
  EXPECT_EQ(e.prev_id, 0u);
  EXPECT_EQ(e.bids, (Levels{{set_px(1000), 5}, {set_px(999), 7}}));
  EXPECT_EQ(e.asks, (Levels{{set_px(1002), 4}}));
  EXPECT_TRUE(e.zero_where_documented);
  EXPECT_EQ(set_->events_published(), 1u);
  EXPECT_EQ(set_->levels_published(), 3u);
  EXPECT_TRUE(set_->changed_list().empty());
  EXPECT_EQ(set_->entry(pos).changed, 0);
  EXPECT_EQ(set_->entry(pos).previous_published_id, 13u);

  // The next event continues from this one and carries only what differs.
  add(pos, 4, kSetAsk, 1002, 1, 14);
  set_->set_packet(5, 0);  // a packet without a stamp
  set_->publish_changed();
  const auto next = take_events();
  ASSERT_EQ(next.size(), 1u);
  // One change needs 96 + 16 = 112 bytes, rounded up to 128.
  EXPECT_EQ(next[0].length, 128u);
  EXPECT_EQ(next[0].first_id, 14u);
  EXPECT_EQ(next[0].prev_id, 13u);
  // The clock still reads 1000, so 0 shows that a missing stamp suppresses the subtraction.
  EXPECT_EQ(next[0].ticks, 0u);
  EXPECT_TRUE(next[0].bids.empty());
  // The event carries the level's new total, 4 + 1, not the amount added.
  EXPECT_EQ(next[0].asks, (Levels{{set_px(1002), 5}}));
}

TEST_F(L3BookSetTest, BetterLevelPushesTheLastOneOutInOneEvent) {
  make_set(2);
  const uint16_t pos = add_book(7);
  add(pos, 1, kSetBid, 1000, 5, 1);
  add(pos, 2, kSetBid, 999, 6, 2);
  set_->publish_changed();
  take_events();
  add(pos, 3, kSetBid, 1001, 2, 3);
  set_->publish_changed();
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  // 999 still has its order in the book but left the best two, so it is sent as 0. 1000 only moved
  // down one place and is not repeated.
  EXPECT_EQ(events[0].bids, (Levels{{set_px(1001), 2}, {set_px(999), 0}}));
  EXPECT_TRUE(events[0].asks.empty());
  EXPECT_EQ(set_->entry(pos).published_count[kSetBid], 2u);
}

TEST_F(L3BookSetTest, ChangesThatCannotReachThePublishedDepthPublishNothing) {
  make_set(2);
  const uint16_t pos = add_book(7);
  add(pos, 1, kSetBid, 1000, 5, 1);
  add(pos, 2, kSetBid, 999, 6, 2);
  add(pos, 3, kSetAsk, 1001, 6, 3);
  set_->publish_changed();
  ASSERT_EQ(take_events().size(), 1u);

  // Below the second published bid of a full side: the book is not even queued.
  add(pos, 4, kSetBid, 990, 1, 4);
  EXPECT_TRUE(set_->changed_list().empty());
  EXPECT_EQ(set_->entry(pos).queued, 0);
  // At the last published bid itself the change counts.
  add(pos, 8, kSetBid, 999, 1, 4);
  EXPECT_EQ(set_->changed_list(), (std::vector<uint16_t>{pos}));
  set_->publish_changed();
  auto at_last = take_events();
  ASSERT_EQ(at_last.size(), 1u);
  EXPECT_EQ(at_last[0].bids, (Levels{{set_px(999), 7}}));
  // Takes order 8 out again, so the level goes from 7 back to 6. It is still the last published
  // bid, and this change counts as well.
  reduce(pos, 8, 1, 4);
  set_->publish_changed();
  at_last = take_events();
  ASSERT_EQ(at_last.size(), 1u);
  EXPECT_EQ(at_last[0].bids, (Levels{{set_px(999), 6}}));
  add(pos, 4 + 100, kSetBid, 990, 1, 4);  // still too deep
  EXPECT_TRUE(set_->changed_list().empty());
  // An ask side with one published level is not full: any ask change queues.
  add(pos, 5, kSetAsk, 1010, 1, 5);
  EXPECT_EQ(set_->changed_list(), (std::vector<uint16_t>{pos}));
  // ... yet the best two asks publish the new one, and only it.
  set_->publish_changed();
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first_id, 4u);  // the first unpublished change of the book
  EXPECT_TRUE(events[0].bids.empty());
  EXPECT_EQ(events[0].asks, (Levels{{set_px(1010), 1}}));

  // A quantity change undone within the batch: queued, nothing to send.
  add(pos, 6, kSetBid, 1000, 3, 6);
  // The level goes 5, 8, 5 between two publications. Both changes queue the book, but the
  // comparison sees only the final 5.
  reduce(pos, 6, 3, 7);
  set_->publish_changed();
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(set_->changed_list().empty());
  EXPECT_EQ(set_->entry(pos).queued, 0);
  EXPECT_EQ(set_->entry(pos).changed, 1);  // still pending, from update 6
  add(pos, 7, kSetBid, 1000, 1, 8);
  set_->publish_changed();
  events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first_id, 6u);
  EXPECT_EQ(events[0].last_id, 8u);
  // 5 plus the new order of 1. The id range starts at 6 because the batch that cancelled out was
  // never covered by an event.
  EXPECT_EQ(events[0].bids, (Levels{{set_px(1000), 6}}));
}

TEST_F(L3BookSetTest, FullRingKeepsTheBookQueuedAndPublishesTheAccumulatedDifference) {
  // 256 bytes hold exactly two events of 128 bytes, the size of an event with one change.
  make_set(4, 256);
  const uint16_t first = add_book(1);
  const uint16_t second = add_book(2);
  const uint16_t third = add_book(3);
  add(first, 1, kSetBid, 1000, 5, 100);
  add(second, 1, kSetBid, 2000, 5, 200);
  add(third, 1, kSetAsk, 3000, 5, 300);
  // Room for the first book's 128-byte event only.
  std::vector<uint8_t> filler(128, 0);
  const uint32_t len = 128;
  std::memcpy(filler.data(), &len, 4);
  filler[4] = 99;
  ASSERT_TRUE(writer_.push(filler.data()));
  set_->publish_changed();
  EXPECT_EQ(set_->events_published(), 1u);
  // Counts refused attempts, one for each of the two books. A book that is refused again later
  // would count again.
  EXPECT_EQ(set_->events_not_published(), 2u);
  EXPECT_EQ(set_->changed_list(), (std::vector<uint16_t>{second, third}));
  EXPECT_EQ(set_->entry(second).queued, 1);
  EXPECT_EQ(set_->entry(third).queued, 1);

  add(second, 2, kSetBid, 2001, 2, 201);
  reduce(second, 1, 5, 202);  // the level first sent was never published: nothing to delete
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);  // the filler and the first book
  EXPECT_EQ(events[1].instrument, 1u);
  // take_events freed the whole ring, so the two waiting books fit exactly.
  set_->publish_changed();
  events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].instrument, 2u);
  // The refused attempt did not consume update 200, so the event covers 200 to 202 and shows only
  // the end result.
  EXPECT_EQ(events[0].first_id, 200u);
  EXPECT_EQ(events[0].last_id, 202u);
  EXPECT_EQ(events[0].bids, (Levels{{set_px(2001), 2}}));
  EXPECT_EQ(events[1].instrument, 3u);
  EXPECT_EQ(events[1].asks, (Levels{{set_px(3000), 5}}));
  EXPECT_TRUE(set_->changed_list().empty());
  // Unchanged, as the second round refused nothing; the counter is not reduced when a refused book
  // goes out.
  EXPECT_EQ(set_->events_not_published(), 2u);
  EXPECT_EQ(set_->events_published(), 3u);
}

TEST_F(L3BookSetTest, BookHeldBackPublishesItsChangesOnceEnabled) {
  make_set(2);
  // Added without the fixture's helper, so publishing is off and changes are gathered but not
  // queued.
  const uint16_t pos = set_->add_book(9);
  add(pos, 1, kSetBid, 1000, 5, 1);
  add(pos, 2, kSetAsk, 1001, 5, 2);
  EXPECT_TRUE(set_->changed_list().empty());
  set_->publish_changed();
  EXPECT_TRUE(take_events().empty());

  set_->set_publishing(pos, true);
  // Enabling alone queues the book, with no new change needed.
  EXPECT_EQ(set_->changed_list(), (std::vector<uint16_t>{pos}));
  set_->publish_changed();
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first_id, 1u);
  EXPECT_EQ(events[0].bids, (Levels{{set_px(1000), 5}}));
  EXPECT_EQ(events[0].asks, (Levels{{set_px(1001), 5}}));

  // Disabled while queued: not published, and queued again when enabled.
  add(pos, 3, kSetBid, 1000, 1, 3);
  set_->set_publishing(pos, false);
  // Drops the disabled book from the list but leaves it marked as changed, which is what lets the
  // next set_publishing queue it again.
  set_->publish_changed();
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(set_->changed_list().empty());
  set_->set_publishing(pos, true);
  set_->publish_changed();
  events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bids, (Levels{{set_px(1000), 6}}));
}

TEST_F(L3BookSetTest, SnapshotLevelsBecomeThePublishedLevelsAndTheNextDeltaBuildsOnThem) {
  make_set(2);
  const uint16_t pos = set_->add_book(4);
  add(pos, 1, kSetBid, 1000, 5, 10);
  add(pos, 2, kSetBid, 999, 3, 11);
  add(pos, 3, kSetBid, 998, 1, 12);  // beyond depth 2
  add(pos, 4, kSetAsk, 1002, 4, 13);
  EXPECT_TRUE(set_->changed_list().empty());  // held back until published
  const Levels bids{{set_px(1000), 5}, {set_px(999), 3}};
  const Levels asks{{set_px(1002), 4}};
  // Hands over the true best two bids and the only ask as if a snapshot had gone out. This also
  // turns publishing on, and the earlier updates 10 to 13 count as published.
  set_->set_published(pos, bids.data(), 2, asks.data(), 1);
  EXPECT_EQ(set_->entry(pos).publishing, 1);
  EXPECT_EQ(set_->entry(pos).changed, 0);
  EXPECT_EQ(set_->entry(pos).published_count[0], 2u);
  EXPECT_EQ(set_->entry(pos).published_count[1], 1u);
  set_->publish_changed();
  // The snapshot itself writes nothing to the ring and leaves nothing to send.
  EXPECT_TRUE(take_events().empty());

  // Beyond the full published bid side: no event. At the touch: only the difference,
  // chained to the snapshot's sequence.
  add(pos, 5, kSetBid, 997, 1, 14);
  EXPECT_TRUE(set_->changed_list().empty());
  add(pos, 6, kSetAsk, 1002, 2, 15);
  set_->publish_changed();
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  // Update 14 was too deep to queue the book, yet it opens the id range, so the consumer sees no
  // gap after 13.
  EXPECT_EQ(events[0].first_id, 14u);
  EXPECT_EQ(events[0].last_id, 15u);
  EXPECT_EQ(events[0].prev_id, 13u);
  EXPECT_TRUE(events[0].bids.empty());
  EXPECT_EQ(events[0].asks, (Levels{{set_px(1002), 6}}));
}

TEST_F(L3BookSetTest, ResetEmptiesEveryBookAndForgetsWhatWasPublished) {
  make_set(4, 256);
  const uint16_t first = add_book(1);
  const uint16_t second = add_book(2);
  add(first, 1, kSetBid, 1000, 5, 1);
  add(second, 1, kSetAsk, 2000, 5, 2);
  set_->publish_changed();
  // Makes both books hold published levels, so the reset has something to forget.
  ASSERT_EQ(take_events().size(), 2u);
  add(first, 2, kSetBid, 1001, 5, 3);
  add(second, 2, kSetAsk, 1999, 5, 4);
  // Both books are queued when the reset comes, so it has to empty the list as well as the books.
  ASSERT_EQ(set_->changed_list().size(), 2u);

  set_->reset();
  EXPECT_TRUE(set_->changed_list().empty());
  for (const uint16_t pos : {first, second}) {
    const L3BookEntry& e = set_->entry(pos);
    EXPECT_EQ(e.book.live_orders(), 0u);
    EXPECT_EQ(e.book.find(1), kNullHandle);
    // The values summed here are unsigned counters and flags, so a sum of 0 means that each of
    // them is 0.
    EXPECT_EQ(e.published_count[0] + e.published_count[1], 0u);
    EXPECT_EQ(e.changed + e.queued + e.publishing, 0);
    EXPECT_EQ(e.last_update_id + e.previous_published_id, 0u);
  }
  set_->publish_changed();
  EXPECT_TRUE(take_events().empty());

  // Changes after the reset stay held back; once publishing again the first delta
  // carries the whole new book and no deletion of the levels from before.
  add(first, 1, kSetBid, 900, 2, 20);
  EXPECT_TRUE(set_->changed_list().empty());
  set_->set_publishing(first, true);
  set_->publish_changed();
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].instrument, 1u);
  EXPECT_EQ(events[0].first_id, 20u);
  // The chain starts over: there is no predecessor, although update 3 and earlier were reported
  // before the reset.
  EXPECT_EQ(events[0].prev_id, 0u);
  EXPECT_EQ(events[0].bids, (Levels{{set_px(900), 2}}));
  EXPECT_TRUE(events[0].asks.empty());
}

TEST_F(L3BookSetTest, DepthAndWriterAreCheckedAtSetUp) {
  ring_ = std::make_unique<MsgRing>(4096);
  // The writer is complete, so in the depth cases below the depth is the only reason left for a
  // throw.
  writer_.ring = ring_.get();
  const L3BookConfig cfg;
  EXPECT_THROW(L3BookSet(nullptr, 0, 10, cfg), std::invalid_argument);
  // Just outside both ends of the range; the stream test runs depths 1 and 256.
  for (const uint32_t depth : {0u, 257u}) {
    try {
      L3BookSet bad(&writer_, 0, depth, cfg);
      ADD_FAILURE() << "depth " << depth << " accepted";
    } catch (const std::invalid_argument& e) {
      // The message must name the rejected depth, so a bad configuration value can be recognised
      // from the error alone.
      EXPECT_NE(std::string(e.what()).find("depth " + std::to_string(depth)), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace quovix
