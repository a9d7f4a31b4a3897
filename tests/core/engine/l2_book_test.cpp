#include "support/test_units.hpp"
#include "quovix/core/l2_book.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quovix {
namespace {

using test::kOne;
using ::quovix::test::kMs;

using Levels = std::vector<BookLevel>;

// One book event in 64-byte aligned storage.
class EventBuf {
 public:
  EventBuf(uint8_t flags, const Levels& bids, const Levels& asks, int64_t exchange_ns = 0,
           int64_t receive_ns = 0, uint64_t last_id = 0) {
    const auto nb = static_cast<uint32_t>(bids.size());
    const auto na = static_cast<uint32_t>(asks.size());
    bytes_.resize(book_event_length(nb + na) / 64);
    BookEvent head{};
    head.header.type = (flags & kBookFlagSnapshot) != 0 ? EventType::BookSnapshot
                                                        : EventType::BookUpdate;
    head.header.flags = flags;
    head.exchange_ns = exchange_ns;
    head.receive_ns = receive_ns;
    head.last_update_id = last_id;
    write_book_event(bytes_.data(), head, bids.data(), nb, asks.data(), na);
  }
  BookEvent& event() { return *reinterpret_cast<BookEvent*>(bytes_.data()); }

 private:
  struct alignas(64) Block {
    uint8_t b[64];
  };
  std::vector<Block> bytes_;
};

Levels side_levels(const L2Side& s) { return Levels(s.levels, s.levels + s.count); }

// Books are 8 KiB; keep them off the test stack.
std::unique_ptr<L2Book> empty_book() {
  auto b = std::make_unique<L2Book>();
  std::memset(b.get(), 0, sizeof(L2Book));
  return b;
}

BookLevel L(int64_t price, int64_t qty) { return BookLevel{price * kOne, qty * kOne}; }

struct PlacementCase {
  const char* name;
  std::vector<std::pair<uint8_t, std::pair<Levels, Levels>>> events;  // flags, bids, asks
  Levels bids;  // expected, worst first
  Levels asks;
};

TEST(L2BookPlacement, LevelsEndSortedWithTheBestLast) {
  const uint8_t kSnap = kBookFlagSnapshot;
  const PlacementCase cases[] = {
      {"snapshot in any order sorts both sides",
       {{kSnap, {{L(99, 1), L(101, 2), L(100, 3)}, {L(103, 1), L(102, 2), L(104, 3)}}}},
       {L(99, 1), L(100, 3), L(101, 2)},
       {L(104, 3), L(103, 1), L(102, 2)}},
      {"a duplicate price in a snapshot keeps the later quantity",
       {{kSnap, {{L(100, 1), L(99, 1), L(100, 7)}, {L(101, 1), L(101, 4)}}}},
       {L(99, 1), L(100, 7)},
       {L(101, 4)}},
      {"a later quantity 0 in a snapshot removes the level",
       {{kSnap, {{L(100, 1), L(99, 1), L(100, 0)}, {L(101, 2), L(102, 1), L(101, 0)}}}},
       {L(99, 1)},
       {L(102, 1)}},
      {"a snapshot level with quantity 0 at a new price is ignored",
       {{kSnap, {{L(98, 0), L(100, 1)}, {L(105, 0), L(101, 1)}}}},
       {L(100, 1)},
       {L(101, 1)}},
      {"an update replaces, inserts and deletes",
       {{kSnap, {{L(98, 1), L(100, 1)}, {L(102, 1), L(101, 1)}}},
        {0, {{L(100, 5), L(99, 2), L(98, 0)}, {L(103, 1), L(101, 0)}}}},
       {L(99, 2), L(100, 5)},
       {L(103, 1), L(102, 1)}},
      {"deleting a level that is not there does nothing",
       {{kSnap, {{L(100, 1)}, {L(101, 1)}}}, {0, {{L(97, 0)}, {L(110, 0)}}}},
       {L(100, 1)},
       {L(101, 1)}},
      {"a later snapshot replaces the book entirely",
       {{kSnap, {{L(90, 1), L(91, 1)}, {L(95, 1)}}}, {kSnap, {{L(50, 2)}, {}}}},
       {L(50, 2)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = empty_book();
    for (const auto& [flags, sides] : c.events) {
      EventBuf e(flags, sides.first, sides.second, 1, 1, 1);
      ASSERT_TRUE(book->apply(e.event()));
    }
    EXPECT_EQ(side_levels(book->bids), c.bids);
    EXPECT_EQ(side_levels(book->asks), c.asks);
  }
}

TEST(L2BookLifecycle, UpdateBeforeSnapshotIsAppliedButNotValid) {
  auto book = empty_book();
  EventBuf update(0, {L(100, 1)}, {L(101, 1)}, 0, 777, 41);
  ASSERT_TRUE(book->apply(update.event()));
  EXPECT_EQ(book->valid, 0);
  EXPECT_EQ(side_levels(book->bids), (Levels{L(100, 1)}));
  EXPECT_EQ(book->sequence, 41u);
  EXPECT_EQ(book->book_time, 777) << "receive time stands in for a missing exchange time";
  EXPECT_EQ(check_book(*book, 1000, 0), BookCheck::NotUsable);

  // An update never makes the book valid; a snapshot does and resets the cut bytes.
  book->bid_cut = 1;
  book->ask_cut = 1;
  EventBuf snap(kBookFlagSnapshot, {L(99, 2)}, {L(102, 2)}, 555, 888, 50);
  ASSERT_TRUE(book->apply(snap.event()));
  EXPECT_EQ(book->valid, 1);
  EXPECT_EQ(book->bid_cut, 0);
  EXPECT_EQ(book->ask_cut, 0);
  EXPECT_EQ(book->sequence, 50u);
  EXPECT_EQ(book->book_time, 555);
  EXPECT_EQ(side_levels(book->bids), (Levels{L(99, 2)}));
  EXPECT_EQ(check_book(*book, 1000, 0), BookCheck::Usable);

  EventBuf later(0, {L(99, 0)}, {}, 600, 900, 51);
  ASSERT_TRUE(book->apply(later.event()));
  EXPECT_EQ(book->valid, 1) << "an update leaves valid as it was";
  EXPECT_EQ(check_book(*book, 1000, 0), BookCheck::NotUsable) << "one-sided";
}

TEST(L2BookLifecycle, EventWhoseCountsOverrunItsLengthIsRefused) {
  auto book = empty_book();
  EventBuf snap(kBookFlagSnapshot, {L(100, 1)}, {L(101, 1)}, 5, 5, 7);
  ASSERT_TRUE(book->apply(snap.event()));
  EventBuf bad(0, {L(90, 1)}, {}, 9, 9, 8);
  bad.event().bid_count = 1000;  // length is still 128
  EXPECT_FALSE(book->apply(bad.event()));
  EXPECT_EQ(side_levels(book->bids), (Levels{L(100, 1)}));
  EXPECT_EQ(book->sequence, 7u);
}

// A full bid side of prices 1..256 (worst first), not cut.
std::unique_ptr<L2Book> full_bid_book() {
  auto book = empty_book();
  Levels bids;
  for (int64_t p = 1; p <= 256; ++p) bids.push_back(L(p, 1));
  EventBuf snap(kBookFlagSnapshot, bids, {}, 1, 1, 1);
  EXPECT_TRUE(book->apply(snap.event()));
  EXPECT_EQ(book->bids.count, 256u);
  EXPECT_EQ(book->bid_cut, 0);
  return book;
}

TEST(L2BookCapacity, The257thLevelEvictsTheWorstOrIsDropped) {
  struct Case {
    const char* name;
    int64_t price_cents;  // price x 100
    int64_t lowest_after;  // price x 100
    int64_t highest_after;
    bool kept;
  } cases[] = {
      {"better than the best removes the lowest", 30000, 200, 30000, true},
      {"between levels removes the lowest", 15050, 200, 25600, true},
      {"just above the lowest replaces it", 150, 150, 25600, true},
      {"lower than all 256 is dropped", 50, 100, 25600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = full_bid_book();
    const int64_t price = c.price_cents * (kOne / 100);
    EventBuf e(0, {BookLevel{price, 9 * kOne}}, {}, 2, 2, 2);
    ASSERT_TRUE(book->apply(e.event()));
    EXPECT_EQ(book->bids.count, 256u);
    EXPECT_EQ(book->bid_cut, 1);
    EXPECT_EQ(book->ask_cut, 0);
    EXPECT_EQ(book->bids.levels[0].price, c.lowest_after * (kOne / 100));
    EXPECT_EQ(book->bids.best().price, c.highest_after * (kOne / 100));
    bool found = false;
    for (uint32_t i = 0; i < book->bids.count; ++i) {
      if (i > 0) {
        ASSERT_LT(book->bids.levels[i - 1].price, book->bids.levels[i].price) << i;
      }
      found = found || book->bids.levels[i].price == price;
    }
    EXPECT_EQ(found, c.kept);
  }
}

TEST(L2BookCapacity, AFullAskSideEvictsItsHighestAsk) {
  auto book = empty_book();
  Levels asks;
  for (int64_t p = 1001; p <= 1256; ++p) asks.push_back(L(p, 1));
  EventBuf snap(kBookFlagSnapshot, {}, asks, 1, 1, 1);
  ASSERT_TRUE(book->apply(snap.event()));
  EventBuf e(0, {}, {L(1000, 3)}, 2, 2, 2);
  ASSERT_TRUE(book->apply(e.event()));
  EXPECT_EQ(book->asks.count, 256u);
  EXPECT_EQ(book->ask_cut, 1);
  EXPECT_EQ(book->asks.levels[0].price, 1255 * kOne);
  EXPECT_EQ(book->asks.best(), L(1000, 3));
  // Changing an existing level of a full side is no loss.
  auto fresh = empty_book();
  ASSERT_TRUE(fresh->apply(snap.event()));
  EventBuf change(0, {}, {L(1100, 5)}, 3, 3, 3);
  ASSERT_TRUE(fresh->apply(change.event()));
  EXPECT_EQ(fresh->ask_cut, 0);
}

TEST(L2BookCut, FlaggedUpdateTrimsTheFarEndOfItsSide) {
  struct Case {
    const char* name;
    uint8_t flags;
    Levels bids;
    Levels asks;
    int64_t lowest_bid;  // 0: bids empty
    int64_t highest_ask;
    uint8_t bid_cut;
    uint8_t ask_cut;
  } cases[] = {
      {"bids 100, 99, 98 (a deletion) remove every bid below 98", kBookFlagBidsCut,
       {L(100, 2), L(99, 2), L(98, 0)}, {}, 99, 120, 1, 0},
      {"asks cut at 112 remove every ask above it", kBookFlagAsksCut, {}, {L(112, 1), L(111, 1)},
       90, 112, 0, 1},
      {"both sides", kBookFlagBidsCut | kBookFlagAsksCut, {L(95, 1)}, {L(115, 1)}, 95, 115, 1, 1},
      {"a flagged side with no levels is left alone", kBookFlagBidsCut, {}, {L(118, 1)}, 90, 120,
       0, 0},
      {"no flag, no trim", 0, {L(100, 2)}, {L(111, 1)}, 90, 120, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = empty_book();
    Levels bids, asks;
    for (int64_t p = 90; p <= 100; ++p) bids.push_back(L(p, 1));
    for (int64_t p = 120; p >= 110; --p) asks.push_back(L(p, 1));
    EventBuf snap(kBookFlagSnapshot, bids, asks, 1, 1, 1);
    ASSERT_TRUE(book->apply(snap.event()));
    EventBuf e(c.flags, c.bids, c.asks, 2, 2, 2);
    ASSERT_TRUE(book->apply(e.event()));
    EXPECT_EQ(book->bids.levels[0].price, c.lowest_bid * kOne);
    EXPECT_EQ(book->asks.levels[0].price, c.highest_ask * kOne);
    EXPECT_EQ(book->bid_cut, c.bid_cut);
    EXPECT_EQ(book->ask_cut, c.ask_cut);
    EXPECT_EQ(book->bids.best().price, 100 * kOne);
  }
}

TEST(L2BookCut, SnapshotIgnoresTheCutFlagsForTrimming) {
  auto book = empty_book();
  EventBuf snap(kBookFlagSnapshot | kBookFlagBidsCut, {L(100, 1), L(99, 0)}, {L(101, 1)}, 1, 1,
                1);
  ASSERT_TRUE(book->apply(snap.event()));
  EXPECT_EQ(side_levels(book->bids), (Levels{L(100, 1)}));
  EXPECT_EQ(book->bid_cut, 0);
}

TEST(L2BookEraseLevel, MovesTheUpperLevelsDownAndIgnoresIndexesPastTheCount) {
  auto book = empty_book();
  EventBuf snap(kBookFlagSnapshot, {L(1, 1), L(2, 1), L(3, 1)}, {}, 1, 1, 1);
  ASSERT_TRUE(book->apply(snap.event()));
  L2Book::erase_level(book->bids, 3);
  EXPECT_EQ(book->bids.count, 3u);
  L2Book::erase_level(book->bids, 1);
  EXPECT_EQ(side_levels(book->bids), (Levels{L(1, 1), L(3, 1)}));
  L2Book::erase_level(book->bids, 1);
  EXPECT_EQ(side_levels(book->bids), (Levels{L(1, 1)}));
}

TEST(L2BookCrossed, LockedBookRecordsItsTimeOnceAndPullsAfterTheGrace) {
  auto book = empty_book();
  const int64_t t0 = 1'700'000'000'000'000'000;
  EventBuf snap(kBookFlagSnapshot, {L(100, 1)}, {L(101, 1)}, t0 - 10 * kMs, 0, 1);
  ASSERT_TRUE(book->apply(snap.event()));
  EXPECT_EQ(book->crossed_since, 0);

  EventBuf lock(0, {L(101, 1)}, {}, t0, t0 + 1, 2);  // best bid = best ask
  ASSERT_TRUE(book->apply(lock.event()));
  EXPECT_EQ(book->crossed_since, t0);
  EventBuf deeper(0, {L(102, 1)}, {}, t0 + 40 * kMs, 0, 3);  // now crossed
  ASSERT_TRUE(book->apply(deeper.event()));
  EXPECT_EQ(book->crossed_since, t0) << "the first crossing time is kept";

  const int64_t grace = 100 * kMs;
  struct Case {
    int64_t step_after_ms;
    BookCheck want;
  } cases[] = {{50, BookCheck::NotUsable}, {100, BookCheck::NotUsable},
               {150, BookCheck::CrossedPull}, {151, BookCheck::CrossedPull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step_after_ms);
    EXPECT_EQ(check_book(*book, t0 + c.step_after_ms * kMs, grace), c.want);
  }

  EventBuf uncross(0, {L(102, 0), L(101, 0)}, {}, t0 + 200 * kMs, 0, 4);
  ASSERT_TRUE(book->apply(uncross.event()));
  EXPECT_EQ(book->crossed_since, 0);
  EXPECT_EQ(check_book(*book, t0 + 500 * kMs, grace), BookCheck::Usable);
}

TEST(L2BookCrossed, CrossedBookPullsEvenBeforeTheFirstSnapshot) {
  auto book = empty_book();
  EventBuf e(0, {L(105, 1)}, {L(100, 1)}, 0, 1000 * kMs, 1);
  ASSERT_TRUE(book->apply(e.event()));
  EXPECT_EQ(book->crossed_since, 1000 * kMs);
  EXPECT_EQ(check_book(*book, 1200 * kMs, 100 * kMs), BookCheck::CrossedPull);
}

TEST(L2BookPriceRecord, CollarAroundTheMid) {
  struct Case {
    const char* name;
    int64_t bid;
    int64_t ask;
    int64_t bps;
    int64_t low;
    int64_t high;
  } cases[] = {
      {"no collar configured", 100 * kOne, 102 * kOne, 0, 0, 0},
      {"50 bps", 100 * kOne, 102 * kOne, 50, 101 * kOne - 50500000, 101 * kOne + 50500000},
      {"odd sum truncates the mid", 1, 2, 10000, 0, 2},  // sum 3 > 1, mid 1, margin 1
      {"an overflowing high end leaves the collar unset", INT64_MAX - 2, INT64_MAX, 10000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceRecord r{};
    r.collar_low = -1;
    r.collar_high = -1;
    r.last_trade = 42;
    const int64_t mid = l2_mid(c.bid, c.ask);
    update_price_record(r, 99, mid, c.bid, c.ask, c.bps);
    EXPECT_EQ(r.mid_ns, 99);
    EXPECT_EQ(r.mid, mid);
    EXPECT_EQ(r.collar_low, c.low);
    EXPECT_EQ(r.collar_high, c.high);
    EXPECT_EQ(r.last_trade, 42);
  }
  EXPECT_EQ(l2_mid(INT64_MAX - 2, INT64_MAX), INT64_MAX - 1) << "the sum must not overflow";
  EXPECT_EQ(l2_mid(-3, 0), -1) << "truncation towards zero";
}

// Updates around the edge of the 16 best levels, where the search hands over from the window
// to the binary search: the window's worst level, the one just beyond it, the gap between
// them, the far end, and absent prices; at depths where the window is the whole side (16),
// leaves one level beyond it (17), or many (40). Prices step by 2 so that gaps exist.
// Reference: one level applied by a plain scan of a vector held worst first; past the
// capacity the worst level gives way (the new one, when it is the worst).
Levels scanned(Levels side, bool ask, int64_t p, int64_t q) {
  auto worse = [ask](int64_t a, int64_t b) { return ask ? a > b : a < b; };
  std::size_t i = 0;
  while (i < side.size() && worse(side[i].price, p)) ++i;
  if (i < side.size() && side[i].price == p) {
    if (q != 0) {
      side[i].qty = q;
    } else {
      side.erase(side.begin() + static_cast<std::ptrdiff_t>(i));
    }
  } else if (q != 0) {
    side.insert(side.begin() + static_cast<std::ptrdiff_t>(i), BookLevel{p, q});
    if (side.size() > kL2MaxLevels) side.erase(side.begin());
  }
  return side;
}

TEST(L2BookPlacement, UpdatesAtTheEdgeOfTheBestSixteenLandWhereASortedScanPutsThem) {
  for (const int depth : {16, 17, 40}) {
    Levels bids, asks;  // worst first, as the book holds them
    for (int i = 0; i < depth; ++i) {
      bids.push_back(L(1000 + 2 * i, 1));
      asks.push_back(L(3000 - 2 * i, 1));
    }
    const int lo = depth - 16;  // index of the window's worst level
    struct Probe {
      const char* what;
      int64_t step_from_lo;  // the level's index relative to the window's worst level
      int64_t odd;           // 1: one price unit worse than that level, between two levels
      int64_t qty;
    };
    const Probe probes[] = {
        {"replace the window's worst level", 0, 0, 9},
        {"delete the window's worst level", 0, 0, 0},
        {"insert just beyond the window's worst level", 0, 1, 9},
        {"replace the level just beyond the window", -1, 0, 9},
        {"delete the level just beyond the window", -1, 0, 0},
        {"insert between the two levels beyond the window", -1, 1, 9},
        {"replace the worst level of the side", -lo, 0, 9},
        {"delete the worst level of the side", -lo, 0, 0},
        {"insert beyond the worst level of the side", -lo, 1, 9},
        {"delete an absent price beyond the window", -1, 1, 0},
        {"insert inside the window", 5, 1, 9},
        {"replace the best level", 15, 0, 9},
    };
    for (const Probe& pr : probes) {
      const int64_t idx = lo + pr.step_from_lo;
      if (idx < 0) continue;  // nothing beyond the window at this depth
      SCOPED_TRACE(std::string(pr.what) + " at depth " + std::to_string(depth));
      const int64_t bid_p = bids[static_cast<std::size_t>(idx)].price - pr.odd * kOne;
      const int64_t ask_p = asks[static_cast<std::size_t>(idx)].price + pr.odd * kOne;
      const int64_t q = pr.qty * kOne;
      auto book = empty_book();
      EventBuf snap(kBookFlagSnapshot, bids, asks, 1, 1, 1);
      ASSERT_TRUE(book->apply(snap.event()));
      EventBuf upd(0, {{bid_p, q}}, {{ask_p, q}}, 2, 2, 2);
      ASSERT_TRUE(book->apply(upd.event()));
      EXPECT_EQ(side_levels(book->bids), scanned(bids, false, bid_p, q));
      EXPECT_EQ(side_levels(book->asks), scanned(asks, true, ask_p, q));
    }
  }
}

// Every level of deep sides, where the search beyond the best 16 finds the place: each
// level replaced and deleted, a price inserted in the gap just worse than it, an absent
// price there deleted. Depths around the search's step sizes, up to a full side (where an
// insert evicts the worst level or is dropped).
TEST(L2BookPlacement, UpdatesAtEveryLevelOfADeepSideLandWhereASortedScanPutsThem) {
  struct Op {
    const char* what;
    int64_t odd;  // 1: one price unit worse than the level, between two levels
    int64_t qty;
  };
  const Op ops[] = {
      {"replace", 0, 9}, {"delete", 0, 0}, {"insert worse than", 1, 9}, {"delete absent", 1, 0}};
  for (const int depth : {17, 18, 31, 32, 33, 47, 64, 65, 79, 100, 128, 129, 200, 239, 255, 256}) {
    Levels bids, asks;  // worst first, prices 2 apart
    for (int i = 0; i < depth; ++i) {
      bids.push_back(L(1000 + 2 * i, 1));
      asks.push_back(L(3000 - 2 * i, 1));
    }
    auto snapshot = empty_book();
    EventBuf snap(kBookFlagSnapshot, bids, asks, 1, 1, 1);
    ASSERT_TRUE(snapshot->apply(snap.event()));
    auto book = empty_book();
    for (int i = 0; i < depth; ++i) {
      for (const Op& op : ops) {
        SCOPED_TRACE(std::string(op.what) + " level " + std::to_string(i) + " at depth " +
                     std::to_string(depth));
        const auto at = static_cast<std::size_t>(i);
        const int64_t bid_p = bids[at].price - op.odd * kOne;
        const int64_t ask_p = asks[at].price + op.odd * kOne;
        const int64_t q = op.qty * kOne;
        *book = *snapshot;
        EventBuf upd(0, {{bid_p, q}}, {{ask_p, q}}, 2, 2, 2);
        ASSERT_TRUE(book->apply(upd.event()));
        ASSERT_EQ(side_levels(book->bids), scanned(bids, false, bid_p, q));
        ASSERT_EQ(side_levels(book->asks), scanned(asks, true, ask_p, q));
      }
    }
  }
}

// One side's levels (worst first) and cut flag after applying an event's levels to it one
// at a time with the plain scan.
struct ScannedSide {
  Levels levels;
  bool cut = false;

  void apply(bool ask, const Levels& in) {
    for (const BookLevel& l : in) {
      bool present = false;
      for (const BookLevel& have : levels) present = present || have.price == l.price;
      if (!present && l.qty != 0 && levels.size() == kL2MaxLevels) cut = true;
      levels = scanned(levels, ask, l.price, l.qty);
    }
  }
};

// Deletes followed by inserts on the same side of one event, where a deleted level's place
// is only given up at the end of the event: each case starts from a side of prices 100, 102,
// ... (worst first, or best first for asks) and applies one update to both sides.
TEST(L2BookPlacement, DeletesAndInsertsInOneEventLandWhereSortedScansPutThem) {
  struct Case {
    const char* name;
    int depth;
    std::vector<std::pair<int64_t, int64_t>> steps;  // {level index, or -1 - gap index}, qty
  };
  // A step at index i names the level i from the worst end; -1 - i names the price one
  // unit better than that level (a gap, since prices step by 2).
  const Case cases[] = {
      {"delete then put back at the same price", 40, {{10, 0}, {10, 7}}},
      {"delete then put back at the same price, full side", 256, {{100, 0}, {100, 7}}},
      {"delete then insert worse than every level, full side", 256, {{100, 0}, {-1 - 0, 7}}},
      {"delete then insert below the deleted level", 40, {{20, 0}, {-1 - 3, 7}}},
      {"delete then insert above the deleted level", 40, {{5, 0}, {-1 - 30, 7}}},
      {"delete then insert just beside the deleted level", 40, {{5, 0}, {-1 - 5, 7}}},
      {"delete then insert at the best end", 40, {{2, 0}, {-1 - 39, 7}}},
      {"delete, put back, delete again", 40, {{12, 0}, {12, 5}, {12, 0}}},
      {"the same level deleted twice, then put back", 40, {{12, 0}, {12, 0}, {12, 3}}},
      {"two deletes then one insert", 40, {{8, 0}, {30, 0}, {-1 - 15, 4}}},
      {"two deletes, the better first, then two inserts", 256, {{200, 0}, {9, 0}, {-1 - 0, 4}, {-1 - 255, 4}}},
      {"delete, change another level, end of the event", 40, {{3, 0}, {35, 9}}},
      {"delete with nothing after it", 100, {{50, 0}}},
      {"delete an absent price, then insert there", 40, {{-1 - 10, 0}, {-1 - 10, 6}}},
      {"insert then delete the new level", 40, {{-1 - 10, 6}, {-1 - 10, 0}}},
      {"full side: delete, two inserts, the second evicts", 256, {{60, 0}, {-1 - 70, 2}, {-1 - 80, 2}}},
      {"within the best sixteen: delete then insert", 40, {{38, 0}, {-1 - 25, 2}}},
      {"small side: delete then put back", 5, {{2, 0}, {2, 8}}},
      {"small side: delete every level then insert", 3, {{0, 0}, {1, 0}, {2, 0}, {-1 - 1, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Levels bids, asks;  // worst first
    for (int i = 0; i < c.depth; ++i) {
      bids.push_back(L(100 + 2 * i, 1));
      asks.push_back(L(3000 - 2 * i, 1));
    }
    Levels ub, ua;
    for (const auto& [at, q] : c.steps) {
      const auto i = static_cast<std::size_t>(at >= 0 ? at : -1 - at);
      const int64_t gap = at >= 0 ? 0 : kOne;
      ub.push_back({bids[i].price + gap, q * kOne});
      ua.push_back({asks[i].price - gap, q * kOne});
    }
    auto book = empty_book();
    EventBuf snap(kBookFlagSnapshot, bids, asks, 1, 1, 1);
    ASSERT_TRUE(book->apply(snap.event()));
    EventBuf upd(0, ub, ua, 2, 2, 2);
    ASSERT_TRUE(book->apply(upd.event()));
    ScannedSide rb{bids}, ra{asks};
    rb.apply(false, ub);
    ra.apply(true, ua);
    EXPECT_EQ(side_levels(book->bids), rb.levels);
    EXPECT_EQ(side_levels(book->asks), ra.levels);
    EXPECT_EQ(book->bid_cut != 0, rb.cut);
    EXPECT_EQ(book->ask_cut != 0, ra.cut);
  }
}

// Events of several levels a side drawn mostly from the prices in the book, so that deletes,
// puts back and inserts meet in one event, on sides kept near the capacity; checked against
// the plain scans after every event.
TEST(L2BookModel, EventsMixingDeletesAndInsertsMatchSortedScans) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto book = empty_book();
    ScannedSide rb, ra;
    for (int round = 0; round < 4000; ++round) {
      Levels ub, ua;
      auto draw = [&](const ScannedSide& side, bool ask) {
        // Half the draws change or delete a level of the side, half insert at a price up
        // to 400 units from the touch: the side settles past the capacity.
        const int64_t q = static_cast<int64_t>(rng() % 9 + 1) * kOne;
        if (!side.levels.empty() && rng() % 2 == 0) {
          const int64_t p = side.levels[rng() % side.levels.size()].price;
          return BookLevel{p, rng() % 3 == 0 ? 0 : q};
        }
        const auto off = static_cast<int64_t>(rng() % 400);
        return BookLevel{ask ? (10001 + off) * kOne : (10000 - off) * kOne, q};
      };
      const int nb = static_cast<int>(rng() % 9);
      const int na = static_cast<int>(rng() % 9);
      for (int k = 0; k < nb; ++k) ub.push_back(draw(rb, false));
      for (int k = 0; k < na; ++k) ua.push_back(draw(ra, true));
      // A level deleted and put back in the same event, as a feed moving a level's place
      // in its queue sends it.
      if (!rb.levels.empty() && rng() % 2 == 0) {
        const int64_t p = rb.levels[rng() % rb.levels.size()].price;
        ub.push_back({p, 0});
        ub.push_back({p, 5 * kOne});
      }
      EventBuf e(0, ub, ua, round + 1, 0, static_cast<uint64_t>(round));
      ASSERT_TRUE(book->apply(e.event()));
      rb.apply(false, ub);
      ra.apply(true, ua);
      ASSERT_EQ(side_levels(book->bids), rb.levels) << round;
      ASSERT_EQ(side_levels(book->asks), ra.levels) << round;
      ASSERT_EQ(book->bid_cut != 0, rb.cut) << round;
      ASSERT_EQ(book->ask_cut != 0, ra.cut) << round;
    }
    EXPECT_TRUE(rb.cut || ra.cut) << "the stream should have reached the capacity";
  }
}

// Random updates against a map model of the same rules, over the linear and the binary
// search paths and the capacity limit.
TEST(L2BookModel, RandomUpdatesMatchAMapModel) {
  std::mt19937_64 rng(20240611);
  auto book = empty_book();
  std::map<int64_t, int64_t> bids, asks;
  bool bid_cut = false;
  bool ask_cut = false;
  auto model_place = [](std::map<int64_t, int64_t>& side, bool& cut, bool ask, int64_t p,
                        int64_t q) {
    auto it = side.find(p);
    if (it != side.end()) {
      if (q != 0) {
        it->second = q;
      } else {
        side.erase(it);
      }
      return;
    }
    if (q == 0) return;
    if (side.size() == kL2MaxLevels) {
      cut = true;
      auto worst = ask ? std::prev(side.end()) : side.begin();
      const bool new_is_worst = ask ? p > worst->first : p < worst->first;
      if (new_is_worst) return;
      side.erase(worst);
    }
    side.emplace(p, q);
  };
  for (int round = 0; round < 3000; ++round) {
    Levels b, a;
    const int n = static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      const int64_t q = rng() % 4 == 0 ? 0 : static_cast<int64_t>(rng() % 100 + 1);
      const int64_t off = static_cast<int64_t>(rng() % 400);
      if (rng() % 2 == 0) {
        b.push_back({(10000 - off) * kOne, q});
      } else {
        a.push_back({(10001 + off) * kOne, q});
      }
    }
    EventBuf e(0, b, a, round + 1, 0, static_cast<uint64_t>(round));
    ASSERT_TRUE(book->apply(e.event()));
    for (const auto& l : b) model_place(bids, bid_cut, false, l.price, l.qty);
    for (const auto& l : a) model_place(asks, ask_cut, true, l.price, l.qty);
    ASSERT_EQ(book->bids.count, bids.size()) << round;
    ASSERT_EQ(book->asks.count, asks.size()) << round;
    uint32_t i = 0;
    for (const auto& [p, q] : bids) ASSERT_EQ(book->bids.levels[i++], (BookLevel{p, q})) << round;
    i = 0;
    for (auto it = asks.rbegin(); it != asks.rend(); ++it) {
      ASSERT_EQ(book->asks.levels[i++], (BookLevel{it->first, it->second})) << round;
    }
    ASSERT_EQ(book->bid_cut != 0, bid_cut) << round;
    ASSERT_EQ(book->ask_cut != 0, ask_cut) << round;
  }
  EXPECT_TRUE(bid_cut) << "the random walk should have reached the capacity";
}

}  // namespace
}  // namespace quovix
