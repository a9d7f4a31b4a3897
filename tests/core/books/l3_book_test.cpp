/*
 * Runs L3Book through hand-computed cases and seeded random sequences, checking prices, totals,
 * queues and window position against values worked out independently. Tests feed orders through
 * add_order, look up the returned record with find, and take quantity with reduce_order, so a
 * handle is fetched afresh unless staleness is the point. The expectations rest on one rule: the
 * first order of an empty book fixes a price window with that order at its middle slot, and prices
 * beyond the window go to a small overflow list per side. BookState snapshots a book so a refused
 * operation can be shown to change nothing, while ReferenceBook is a plain model that the clear
 * and random tests update in step with the real book and then compare.
 */
#include "quovix/core/book/l3_book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quovix {
namespace {

// The tests use the sides as array indices and flip them with side ^ 1, so they rely on these two
// values being 0 and 1 in some order.
constexpr uint8_t kBid = L3Book::kBid;
constexpr uint8_t kAsk = L3Book::kAsk;
constexpr int64_t kTick = 10'000;

// Turns a tick index into a raw price: px(1000) is 10,000,000. Window bases and slots are in
// ticks, while add_order and level take raw prices.
constexpr int64_t px(int64_t ticks) { return ticks * kTick; }

// W = 64 slots, 8 order records, 2 overflow levels per side: small enough that every
// limit is a few orders away.
L3BookConfig small_config() {
  // Most expected slots and bases derive from these numbers: with 64 slots the first order lands
  // on slot 32, so an order at tick 1000 gives base 968 and a window of ticks 968 to 1031.
  // Changing a value here shifts those expectations.
  L3BookConfig cfg;
  cfg.tick = kTick;
  cfg.price_window_ticks = 64;
  cfg.max_orders = 8;
  cfg.overflow_capacity = 2;
  return cfg;
}

// Returns the levels of one side, best first. The buffer starts at 4096 entries and is trimmed to
// the count best_levels reports; that is more than any pool configured here can fill, so no level
// is cut off.
std::vector<BookLevel> levels_of(const L3Book& book, uint8_t side) {
  std::vector<BookLevel> out(4096);
  out.resize(book.best_levels(side, out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

// Everything a refused operation must leave as it was.
struct BookState {
  // The refused field counts window moves that were turned down, not orders that were turned down.
  uint64_t live, updates;
  int64_t base;
  bool window_set;
  int64_t best_bid, best_ask;
  uint32_t ovf_bid, ovf_ask, recentres, refused;
  std::vector<BookLevel> bids, asks;

  // Levels enter the snapshot as price and total only. A change in queue order or in a record's
  // links would not show here, which is why tests that care about those walk the queue themselves.
  explicit BookState(const L3Book& b)
      : live(b.live_orders()),
        updates(b.updates()),
        base(b.window_base()),
        window_set(b.window_set()),
        best_bid(b.best_slot(kBid)),
        best_ask(b.best_slot(kAsk)),
        ovf_bid(b.overflow_count(kBid)),
        ovf_ask(b.overflow_count(kAsk)),
        recentres(b.recentres()),
        refused(b.recentres_refused()),
        bids(levels_of(b, kBid)),
        asks(levels_of(b, kAsk)) {}
  // Compares every member, including both level vectors element by element, so a field added to
  // the struct joins the check without further work.
  bool operator==(const BookState&) const = default;
};

// One add_order call as data, with the price already in raw units.
struct Add {
  uint64_t id;
  uint8_t side;
  int64_t price;
  int64_t qty;
};

// Asked for fewer levels than a side holds, a side gives its best ones in order, cut at
// any point: within a bitmap word, at a word's edge, across words and into the overflow.
TEST(L3BookLevels, BestLevelsCutAtEveryCountMatchTheTotalsByPrice) {
  // The 256 slots start at tick 9872, 128 below the first order. Ticks 9935 and 9936 are then
  // slots 63 and 64, and ticks 10063 and 10064 are slots 191 and 192, so neighbouring levels fall
  // on either side of a word's edge. Ticks 9872 and 10127 occupy the first and last slots.
  L3BookConfig cfg;
  cfg.tick = kTick;
  cfg.price_window_ticks = 256;  // four bitmap words
  cfg.max_orders = 64;
  cfg.overflow_capacity = 8;
  L3Book book(cfg);
  // Hides the outer Add inside this test: it holds a tick index rather than a raw price, and ids
  // are handed out by the loop.
  struct Add {
    uint8_t side;
    int64_t tick;
    int64_t qty;
  };
  // The first add sets the window to ticks 9872..10127; the last two lie beyond it.
  const std::vector<Add> adds = {
      {kBid, 10000, 5}, {kBid, 9999, 1}, {kBid, 9999, 2}, {kBid, 9990, 3}, {kBid, 9936, 4},
      {kBid, 9935, 6},  {kBid, 9900, 7}, {kBid, 9873, 8}, {kBid, 9872, 9}, {kAsk, 10001, 1},
      {kAsk, 10010, 2}, {kAsk, 10010, 3}, {kAsk, 10063, 4}, {kAsk, 10064, 5},
      {kAsk, 10100, 6}, {kAsk, 10127, 7}, {kBid, 9000, 10}, {kAsk, 11000, 11}};
  // Sums quantity per price without using the book, so the two orders at tick 9999 become one
  // expected level of 3.
  std::map<int64_t, int64_t> totals[2];
  uint64_t id = 1;
  for (const Add& a : adds) {
    ASSERT_EQ(book.add_order(id++, a.side, px(a.tick), a.qty), L3AddResult::Added);
    totals[a.side][px(a.tick)] += a.qty;
  }
  // Proves the setup: just the orders at 9000 and 11000 are outside, so the cuts below cover both
  // the window and the overflow list.
  ASSERT_EQ(book.overflow_count(kBid) + book.overflow_count(kAsk), 2u);
  for (uint8_t side : {kBid, kAsk}) {
    std::vector<BookLevel> expected;
    for (const auto& [price, qty] : totals[side]) expected.push_back({price, qty});
    // The map runs from low to high price, which is best first for asks but worst first for bids.
    if (side == kBid) std::reverse(expected.begin(), expected.end());
    // Starts at 0, where nothing may be returned, and ends one past the number of levels, where
    // the count must stop at what the side holds.
    for (uint32_t max = 0; max <= expected.size() + 1; ++max) {
      // The extra element keeps out[n] a valid index even when n equals max, and its -1 shows
      // whether the call wrote beyond the count it returned.
      std::vector<BookLevel> out(max + 1, BookLevel{-1, -1});
      const uint32_t n = book.best_levels(side, out.data(), max);
      const uint32_t want = std::min<uint32_t>(max, static_cast<uint32_t>(expected.size()));
      ASSERT_EQ(n, want) << "side " << int{side} << " max " << max;
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].price, expected[i].price) << "side " << int{side} << " max " << max;
        EXPECT_EQ(out[i].qty, expected[i].qty) << "side " << int{side} << " max " << max;
      }
      EXPECT_EQ(out[n].price, -1) << "wrote past the count, side " << int{side};
    }
  }
}

TEST(L3BookAdd, ResultsOfEachRefusalAndTheBookLeftAsItWas) {
  // Empty book centred by the first order at 1000 ticks: window [968, 1032).
  const std::vector<Add> full_pool = {{1, kBid, px(1000), 1}, {2, kBid, px(999), 1},
                                      {3, kBid, px(998), 1},  {4, kBid, px(997), 1},
                                      {5, kAsk, px(1001), 1}, {6, kAsk, px(1002), 1},
                                      {7, kAsk, px(1003), 1}, {8, kAsk, px(1004), 1}};
  // A spread wider than the window keeps far asks out of it; two fill the list.
  const std::vector<Add> asks_overflowing = {
      {1, kBid, px(1000), 1}, {2, kAsk, px(2000), 1}, {3, kAsk, px(2001), 1}};
  // The mirror case: the ask at 1000 sets the window to ticks 968 to 1031, and the bids at 900 and
  // 901 fill the bid overflow list from below.
  const std::vector<Add> bids_overflowing = {
      {1, kAsk, px(1000), 1}, {2, kBid, px(900), 1}, {3, kBid, px(901), 1}};
  // Each case replays its before orders on a new book, then tries a single add. The cases are
  // built so that one reason for refusal applies: the order that meets a full pool is inside the
  // window with a new id, and the repeated id comes with a valid price on the other side.
  struct Case {
    const char* name;
    std::vector<Add> before;
    Add add;
    L3AddResult result;
  } cases[] = {
      {"quantity 0", {}, {1, kBid, px(1000), 0}, L3AddResult::BadQuantity},
      {"quantity -5", {{1, kBid, px(1000), 3}}, {2, kBid, px(1000), -5}, L3AddResult::BadQuantity},
      {"price 1,000,005 with tick 10,000", {}, {1, kBid, 1'000'005, 1}, L3AddResult::OffTick},
      {"negative price off the tick", {}, {1, kAsk, -15'000, 1}, L3AddResult::OffTick},
      {"side 2", {}, {1, 2, px(1000), 1}, L3AddResult::BadSide},
      {"same id twice", {{1, kBid, px(1000), 1}}, {1, kAsk, px(1001), 1}, L3AddResult::Duplicate},
      {"every record in use", full_pool, {9, kBid, px(996), 1}, L3AddResult::Full},
      {"ask outside, ask overflow full",
       asks_overflowing,
       {4, kAsk, px(2002), 1},
       L3AddResult::OverflowFull},
      {"bid outside, bid overflow full",
       bids_overflowing,
       {4, kBid, px(902), 1},
       L3AddResult::OverflowFull},
      {"ask at an existing overflow level",
       asks_overflowing,
       {4, kAsk, px(2001), 2},
       L3AddResult::Added},
      {"bid inside the window", asks_overflowing, {4, kBid, px(990), 1}, L3AddResult::Added},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh book per case keeps a result from depending on the cases before it.
    L3Book book(small_config());
    for (const auto& a : c.before) {
      ASSERT_EQ(book.add_order(a.id, a.side, a.price, a.qty), L3AddResult::Added);
    }
    const BookState before(book);
    // For the repeated id this is the handle of the order already resting; for the other cases it
    // is kNullHandle. Comparing it afterwards shows that a refusal neither indexes the new id nor
    // drops the old one.
    const uint32_t found_before = book.find(c.add.id);
    EXPECT_EQ(book.add_order(c.add.id, c.add.side, c.add.price, c.add.qty), c.result);
    if (c.result == L3AddResult::Added) {
      const uint32_t index = book.find(c.add.id);
      ASSERT_NE(index, kNullHandle);
      EXPECT_EQ(book.order(index).remaining(), c.add.qty);
      EXPECT_EQ(book.live_orders(), before.live + 1);
      EXPECT_EQ(book.updates(), before.updates + 1);
    } else {
      // On an empty book this also proves that a refused first order does not set the window.
      EXPECT_TRUE(BookState(book) == before);
      EXPECT_EQ(book.find(c.add.id), found_before);
    }
  }
}

// With a tick of 1 a price can lie so far out that tick differences would overflow.
TEST(L3BookAdd, PricesBeyondTwoToThe61TicksAreRefused) {
  // With a tick of 1 the price is the tick index itself, so the limit can be reached and passed by
  // a single unit.
  L3BookConfig cfg = small_config();
  cfg.tick = 1;
  L3Book book(cfg);
  const int64_t limit = L3Book::kMaxTickIndex;
  EXPECT_EQ(book.add_order(1, kAsk, limit + 1, 1), L3AddResult::OffTick);
  EXPECT_EQ(book.add_order(2, kBid, -limit - 1, 1), L3AddResult::OffTick);
  EXPECT_EQ(book.add_order(3, kAsk, INT64_MAX, 1), L3AddResult::OffTick);
  // All three refusals leave the book empty, so the next order, at the limit itself, is the one
  // that centres the window. The bid at the opposite limit is then far beyond the window and must
  // be held in the overflow list.
  EXPECT_EQ(book.live_orders(), 0u);
  EXPECT_EQ(book.add_order(4, kAsk, limit, 1), L3AddResult::Added);
  EXPECT_EQ(book.add_order(5, kBid, -limit, 1), L3AddResult::Added);  // far below: overflow
  EXPECT_EQ(levels_of(book, kBid), (std::vector<BookLevel>{{-limit, 1}}));
  EXPECT_EQ(levels_of(book, kAsk), (std::vector<BookLevel>{{limit, 1}}));
}

// The tick check against plain remainder arithmetic, for odd, even and power-of-two ticks.
TEST(L3BookAdd, OffTickAgreesWithTheRemainderForEveryKindOfTick) {
  const int64_t ticks[] = {1, 2, 3, 7, 64, 625, 10'000, 1'000'000, 100'000'000, 999'999'937};
  // The seed is fixed and the engine's sequence is defined by the standard, so a failing price
  // comes up again on the next run.
  std::mt19937_64 rng(5);
  for (const int64_t tick : ticks) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    L3BookConfig cfg = small_config();
    cfg.tick = tick;
    cfg.max_orders = 1024;
    cfg.overflow_capacity = 1024;
    L3Book book(cfg);
    uint64_t id = 1;
    for (int i = 0; i < 400; ++i) {
      // Multiples, their neighbours, and arbitrary values of every magnitude.
      int64_t price = static_cast<int64_t>(rng() >> (rng() % 64));
      // Even steps snap the price to a multiple and then shift it by -1, 0 or 1. With tick 7 and
      // price 23, step 2 gives 21 + 1 = 22, which is off the tick, and step 4 gives 21 + 0, which
      // is on it.
      if (i % 2 == 0) price = (price / tick) * tick + static_cast<int64_t>(i % 3) - 1;
      // Negative prices matter because integer division rounds toward zero. The remainder of a
      // negative multiple is still 0, so the check below holds for both signs.
      if (i % 5 == 0) price = -price;
      const bool multiple = price % tick == 0;
      const int64_t q = price / tick;
      // A multiple of the tick can still be refused when its index is too large, which small ticks
      // such as 1 can reach. The book reports that as OffTick too.
      const bool in_range = q <= L3Book::kMaxTickIndex && q >= -L3Book::kMaxTickIndex;
      const L3AddResult r = book.add_order(id, kBid, price, 1);
      if (multiple && in_range) {
        ASSERT_NE(r, L3AddResult::OffTick) << "price " << price;
        if (r == L3AddResult::Added) {
          L3Level lv{};
          EXPECT_TRUE(book.level(kBid, price, lv)) << "price " << price;
          // Taking the order out at once leaves the book empty, so every price is tried as a first
          // order that centres its own window, and neither the pool nor the overflow list can fill
          // up.
          book.reduce_order(book.find(id), 1);
          EXPECT_EQ(book.live_orders(), 0u);
          ++id;
        }
      } else {
        ASSERT_EQ(r, L3AddResult::OffTick) << "price " << price;
      }
    }
  }
}

// The eight bids rest at ticks 999 down to 992, and tick 980 is inside the window that starts at
// 967. The refusal therefore comes from the pool alone, and freeing one record is enough for the
// same add to succeed.
TEST(L3BookAdd, FullPoolTakesOrdersAgainOnceOneLeaves) {
  L3Book book(small_config());
  for (uint64_t id = 1; id <= 8; ++id) {
    ASSERT_EQ(book.add_order(id, kBid, px(1000 - static_cast<int64_t>(id)), 1), L3AddResult::Added);
  }
  ASSERT_EQ(book.add_order(9, kBid, px(980), 1), L3AddResult::Full);
  book.reduce_order(book.find(4), 1);
  EXPECT_EQ(book.find(4), kNullHandle);
  EXPECT_EQ(book.add_order(9, kBid, px(980), 1), L3AddResult::Added);
  EXPECT_NE(book.find(9), kNullHandle);
  EXPECT_EQ(book.live_orders(), 8u);
}

// The pair 32 then 1 is the telling one: tick 1 is inside the old window of 0 to 63, yet the base
// must move to -31. An empty book centres anew whether or not the new price would have fitted.
// Tick -100 checks that the base may be negative.
TEST(L3BookWindow, FirstOrderCentresTheWindowAndAnEmptyBookCentresAgain) {
  struct Case {
    int64_t first_tick;
    int64_t then_tick;
  } cases[] = {{1000, 5000}, {32, 1}, {-100, 700}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_tick);
    L3Book book(small_config());
    EXPECT_FALSE(book.window_set());
    ASSERT_EQ(book.add_order(1, kAsk, px(c.first_tick), 5), L3AddResult::Added);
    EXPECT_TRUE(book.window_set());
    EXPECT_EQ(book.window_base(), c.first_tick - 32);
    EXPECT_EQ(book.best_slot(kAsk), 32);
    EXPECT_EQ(book.overflow_count(kAsk), 0u);

    // Removes the only order. The next one is on the other side, so a touch left over from the ask
    // would show as a best ask slot other than -1.
    book.reduce_order(book.find(1), 5);
    ASSERT_EQ(book.live_orders(), 0u);
    ASSERT_EQ(book.add_order(2, kBid, px(c.then_tick), 5), L3AddResult::Added);
    EXPECT_EQ(book.window_base(), c.then_tick - 32);
    EXPECT_EQ(book.best_slot(kBid), 32);
    EXPECT_EQ(book.best_slot(kAsk), -1);
    EXPECT_EQ(levels_of(book, kBid), (std::vector<BookLevel>{{px(c.then_tick), 5}}));
  }
}

// The asks are 500 and 400 ticks from the bid, so no window of 64 could hold both touches and the
// book must not move it. The better ask arrives second, so the expected order comes from price and
// not from arrival.
TEST(L3BookWindow, FarOrdersStayInOverflowWhileTheSpreadIsWiderThanTheWindow) {
  L3Book book(small_config());
  ASSERT_EQ(book.add_order(1, kBid, px(1000), 3), L3AddResult::Added);
  ASSERT_EQ(book.add_order(2, kAsk, px(1500), 4), L3AddResult::Added);
  ASSERT_EQ(book.add_order(3, kAsk, px(1400), 6), L3AddResult::Added);
  EXPECT_EQ(book.window_base(), 968);
  EXPECT_EQ(book.recentres(), 0u);
  EXPECT_EQ(book.overflow_count(kAsk), 2u);
  EXPECT_EQ(book.best_slot(kAsk), -1);
  EXPECT_EQ(levels_of(book, kAsk), (std::vector<BookLevel>{{px(1400), 6}, {px(1500), 4}}));

  // Reducing and deleting overflow orders works on their overflow levels.
  book.reduce_order(book.find(3), 2);
  EXPECT_EQ(levels_of(book, kAsk), (std::vector<BookLevel>{{px(1400), 4}, {px(1500), 4}}));
  book.reduce_order(book.find(2), 4);
  EXPECT_EQ(levels_of(book, kAsk), (std::vector<BookLevel>{{px(1400), 4}}));
  EXPECT_EQ(book.overflow_count(kAsk), 1u);
  EXPECT_EQ(book.find(2), kNullHandle);
}

TEST(L3BookWindow, BidAboveTheWindowRecentresSoBothTouchesAreInside) {
  L3Book book(small_config());
  ASSERT_EQ(book.add_order(1, kBid, px(1000), 1), L3AddResult::Added);  // window [968, 1032)
  ASSERT_EQ(book.add_order(2, kAsk, px(1100), 2), L3AddResult::Added);  // spread 100: outside
  ASSERT_EQ(book.recentres(), 0u);
  // The bid lies above the window, but its spread of 20 to the best ask fits in 64 slots, so this
  // add triggers the move that the ask at 1100 could not.
  ASSERT_EQ(book.add_order(3, kBid, px(1080), 3), L3AddResult::Added);
  // Touch 1080 / 1100: centre 1090, base 1058.
  EXPECT_EQ(book.recentres(), 1u);
  EXPECT_EQ(book.window_base(), 1058);
  EXPECT_EQ(book.best_slot(kBid), 1080 - 1058);
  EXPECT_EQ(book.best_slot(kAsk), 1100 - 1058);
  EXPECT_EQ(book.overflow_count(kAsk), 0u);
  EXPECT_EQ(book.overflow_count(kBid), 1u);  // the old bid at 1000 left the window
  EXPECT_EQ(levels_of(book, kBid), (std::vector<BookLevel>{{px(1080), 3}, {px(1000), 1}}));
  EXPECT_EQ(levels_of(book, kAsk), (std::vector<BookLevel>{{px(1100), 2}}));

  // Orders kept their records: each is reduced where its level now lives.
  book.reduce_order(book.find(1), 1);
  book.reduce_order(book.find(2), 1);
  EXPECT_EQ(book.overflow_count(kBid), 0u);
  EXPECT_EQ(levels_of(book, kBid), (std::vector<BookLevel>{{px(1080), 3}}));
  EXPECT_EQ(levels_of(book, kAsk), (std::vector<BookLevel>{{px(1100), 1}}));
}

// The middle of 1000 and 1040 is 1020, so the base becomes 988 and the touches sit at slots 12 and
// 52. The move happens although the best bid was already inside the old window.
TEST(L3BookWindow, FirstAskAboveTheWindowRecentresWhenTheSpreadFits) {
  L3Book book(small_config());
  ASSERT_EQ(book.add_order(1, kBid, px(1000), 1), L3AddResult::Added);  // window [968, 1032)
  ASSERT_EQ(book.add_order(2, kAsk, px(1040), 2), L3AddResult::Added);  // spread 40 < 62
  EXPECT_EQ(book.recentres(), 1u);
  EXPECT_EQ(book.window_base(), 1020 - 32);
  EXPECT_EQ(book.best_slot(kBid), 1000 - 988);
  EXPECT_EQ(book.best_slot(kAsk), 1040 - 988);
  EXPECT_EQ(book.overflow_count(kAsk), 0u);
  EXPECT_EQ(book.overflow_count(kBid), 0u);
}

// There are no asks, so the window centres on the best remaining bid, 901. That puts 900 at slot
// 31 and empties the overflow list.
TEST(L3BookWindow, SideLeftOnlyOutsideTheWindowBringsTheWindowToIt) {
  L3Book book(small_config());
  ASSERT_EQ(book.add_order(1, kBid, px(1000), 1), L3AddResult::Added);  // window [968, 1032)
  ASSERT_EQ(book.add_order(2, kBid, px(901), 2), L3AddResult::Added);
  ASSERT_EQ(book.add_order(3, kBid, px(900), 3), L3AddResult::Added);
  ASSERT_EQ(book.overflow_count(kBid), 2u);
  ASSERT_EQ(book.recentres(), 0u);
  book.reduce_order(book.find(1), 1);  // the last bid inside goes
  EXPECT_EQ(book.recentres(), 1u);
  EXPECT_EQ(book.window_base(), 901 - 32);
  EXPECT_EQ(book.best_slot(kBid), 32);
  EXPECT_EQ(book.overflow_count(kBid), 0u);
  EXPECT_EQ(levels_of(book, kBid), (std::vector<BookLevel>{{px(901), 2}, {px(900), 3}}));
}

// Centring on 1095 gives a window from 1063, which leaves out 1000, 1001 and 1002 while the
// overflow list has room for two levels.
TEST(L3BookWindow, RecentreThatWouldOverfillTheOverflowIsRefusedUntilItFits) {
  L3Book book(small_config());
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(book.add_order(1 + i, kBid, px(1000 + static_cast<int64_t>(i)), 1),
              L3AddResult::Added);
  }
  ASSERT_EQ(book.add_order(10, kAsk, px(1100), 1), L3AddResult::Added);
  // The touch 1090 / 1100 would push three bid levels out; the list takes two.
  ASSERT_EQ(book.add_order(11, kBid, px(1090), 1), L3AddResult::Added);
  // A refused move does not refuse the order. The bid at 1090 is accepted and waits in the
  // overflow list, so the level query must put an overflow level ahead of the worse bids still in
  // the window.
  EXPECT_EQ(book.recentres_refused(), 1u);
  EXPECT_EQ(book.recentres(), 0u);
  EXPECT_EQ(book.window_base(), 968);
  EXPECT_EQ(levels_of(book, kBid),
            (std::vector<BookLevel>{{px(1090), 1}, {px(1002), 1}, {px(1001), 1}, {px(1000), 1}}));

  book.reduce_order(book.find(1), 1);  // two bid levels would leave now
  ASSERT_EQ(book.add_order(12, kBid, px(1091), 1), L3AddResult::Added);
  EXPECT_EQ(book.recentres(), 1u);
  EXPECT_EQ(book.recentres_refused(), 1u);
  // The sum 1091 + 1100 is odd and the middle 1095.5 rounds down to 1095.
  EXPECT_EQ(book.window_base(), 1095 - 32);  // touch 1091 / 1100
  EXPECT_EQ(book.overflow_count(kBid), 2u);
  EXPECT_EQ(levels_of(book, kBid),
            (std::vector<BookLevel>{{px(1091), 1}, {px(1090), 1}, {px(1002), 1}, {px(1001), 1}}));
}

// The bid at 940 goes to the overflow list without moving the window because the ask at 1001 is
// still the touch. The window follows only once a better ask at 941 arrives below it as well.
TEST(L3BookWindow, MarketFallingBelowTheWindowBringsTheWindowDown) {
  L3BookConfig cfg = small_config();
  cfg.overflow_capacity = 8;
  L3Book book(cfg);
  ASSERT_EQ(book.add_order(1, kBid, px(1000), 1), L3AddResult::Added);  // window [968, 1032)
  ASSERT_EQ(book.add_order(2, kAsk, px(1001), 1), L3AddResult::Added);
  book.reduce_order(book.find(1), 1);
  ASSERT_EQ(book.add_order(3, kBid, px(940), 1), L3AddResult::Added);
  ASSERT_EQ(book.window_base(), 968);  // the best ask is still inside
  ASSERT_EQ(book.overflow_count(kBid), 1u);
  ASSERT_EQ(book.add_order(4, kAsk, px(941), 1), L3AddResult::Added);
  // Touch 940 / 941, both below the base: the window follows them down.
  EXPECT_EQ(book.recentres(), 1u);
  // The middle of 940 and 941 rounds down to 940, so the base is 908. Tick 1001 would be slot 93
  // and no longer fits in 64.
  EXPECT_EQ(book.window_base(), 940 - 32);
  EXPECT_EQ(book.best_slot(kBid), 32);
  EXPECT_EQ(book.best_slot(kAsk), 33);
  EXPECT_EQ(book.overflow_count(kBid), 0u);
  EXPECT_EQ(book.overflow_count(kAsk), 1u);  // 1001 is now above the window
  EXPECT_EQ(levels_of(book, kAsk), (std::vector<BookLevel>{{px(941), 1}, {px(1001), 1}}));
}

// The order being reduced is the middle of three at one price, so removing it has to join its two
// neighbours. The whole table runs once with the level in the window and once with it in the
// overflow list.
TEST(L3BookReduce, TakesQuantityAndRemovesOnlyWhatRemains) {
  struct Case {
    const char* name;
    int64_t reduce;
    bool gone;
    int64_t remaining;    // of the middle order when it stays
    int64_t level_total;  // 5 + 10 + 7 before
  } cases[] = {
      {"partial keeps the order", 3, false, 7, 19},
      {"exactly the remaining removes it", 10, true, 0, 12},
      {"more than remains removes it and takes only what remained", 15, true, 0, 12},
      {"zero changes nothing", 0, false, 10, 22},
      {"negative changes nothing", -4, false, 10, 22},
  };
  // The level in the window and, after a wide spread, in the overflow list.
  const int64_t where[] = {1000, 2000};
  for (const int64_t tick : where) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tick == 1000 ? " (window)" : " (overflow)"));
      L3Book book(small_config());
      // Resting first, this bid sets the window to ticks 948 to 1011. The asks at 1000 are then
      // inside and those at 2000 outside, without the asks choosing the window themselves.
      ASSERT_EQ(book.add_order(9, kBid, px(1000 - 20), 1), L3AddResult::Added);
      ASSERT_EQ(book.add_order(1, kAsk, px(tick), 5), L3AddResult::Added);
      ASSERT_EQ(book.add_order(2, kAsk, px(tick), 10), L3AddResult::Added);
      ASSERT_EQ(book.add_order(3, kAsk, px(tick), 7), L3AddResult::Added);
      ASSERT_EQ(book.overflow_count(kAsk), tick == 1000 ? 0u : 1u);
      const uint64_t updates = book.updates();
      book.reduce_order(book.find(2), c.reduce);
      // An update is counted for a reduction that takes something, including one larger than what
      // remains, but not for zero or negative amounts.
      EXPECT_EQ(book.updates(), updates + (c.reduce > 0 ? 1 : 0));

      L3Level lv{};
      ASSERT_TRUE(book.level(kAsk, px(tick), lv));
      EXPECT_EQ(lv.total, c.level_total);
      std::vector<uint64_t> fifo;
      int64_t sum = 0;
      // Follows the next links from the first order until kNullHandle, so the ids come out in
      // arrival order and their sum can be set against the stored total.
      for (uint32_t i = lv.first; i != kNullHandle; i = book.order(i).next) {
        fifo.push_back(book.order(i).id);
        sum += book.order(i).remaining();
      }
      EXPECT_EQ(sum, lv.total);
      EXPECT_EQ(lv.count, fifo.size());
      if (c.gone) {
        EXPECT_EQ(book.find(2), kNullHandle);
        EXPECT_EQ(fifo, (std::vector<uint64_t>{1, 3}));
        EXPECT_EQ(book.live_orders(), 3u);
      } else {
        EXPECT_EQ(book.order(book.find(2)).remaining(), c.remaining);
        EXPECT_EQ(fifo, (std::vector<uint64_t>{1, 2, 3}));  // partial fills keep their place
        EXPECT_EQ(book.live_orders(), 4u);
      }
    }
  }
}

// The side shares a word with the quantity: the largest quantity on either side keeps
// both through a reduce, and leaves no trace once taken.
TEST(L3BookReduce, TheLargestQuantityKeepsItsSideThroughAReduce) {
  // INT64_MAX uses all 63 value bits, so a side kept in the same word has nowhere to hide if a
  // subtraction disturbs it.
  for (const uint8_t side : {kBid, kAsk}) {
    SCOPED_TRACE(side == kBid ? "bid" : "ask");
    L3Book book(small_config());
    ASSERT_EQ(book.add_order(7, side, px(1000), INT64_MAX), L3AddResult::Added);
    const uint32_t at = book.find(7);
    ASSERT_NE(at, kNullHandle);
    EXPECT_EQ(book.order(at).side(), side);
    EXPECT_EQ(book.order(at).remaining(), INT64_MAX);
    book.reduce_order(at, 1);
    EXPECT_EQ(book.order(at).side(), side);
    EXPECT_EQ(book.order(at).remaining(), INT64_MAX - 1);
    EXPECT_EQ(levels_of(book, side), (std::vector<BookLevel>{{px(1000), INT64_MAX - 1}}));
    EXPECT_TRUE(levels_of(book, side ^ 1).empty());
    // Asks for one more than the INT64_MAX - 1 that remains, so the removal must clamp at the
    // largest values too.
    book.reduce_order(at, INT64_MAX);
    EXPECT_EQ(book.find(7), kNullHandle);
    EXPECT_TRUE(levels_of(book, side).empty());
    EXPECT_EQ(book.live_orders(), 0u);
    ASSERT_EQ(book.add_order(8, side ^ 1, px(1000), 3), L3AddResult::Added);
    EXPECT_EQ(book.order(book.find(8)).side(), side ^ 1) << "the record is taken again";
  }
}

// The second bid shares the price level with the removed one. A reduction wrongly applied through
// the old handle would therefore show in that level's total of 4.
TEST(L3BookReduce, StaleOrUnknownHandlesChangeNothing) {
  L3Book book(small_config());
  ASSERT_EQ(book.add_order(1, kBid, px(1000), 5), L3AddResult::Added);
  ASSERT_EQ(book.add_order(2, kBid, px(1000), 4), L3AddResult::Added);
  const uint32_t stale = book.find(1);
  book.reduce_order(stale, 5);  // its record is free now
  const BookState before(book);
  // No order is added after the handle goes stale, so its record is still unused here. The pool
  // has 8 records with indices 0 to 7, which makes 8 the first index outside it.
  book.reduce_order(stale, 3);
  book.reduce_order(kNullHandle, 3);
  book.reduce_order(8, 3);  // one past the pool
  EXPECT_TRUE(BookState(book) == before);
  EXPECT_EQ(levels_of(book, kBid), (std::vector<BookLevel>{{px(1000), 4}}));
}

// The window starts at 968. Each removal empties the current best level, and the next one must be
// found across a gap: from slot 32 to 22 to 7 for bids, and from 33 to 63, the last slot, for
// asks. When the bids run out the ask is still inside, so the window stays put.
TEST(L3BookReduce, LastOrderOfTheBestLevelHandsTheTouchToTheNextLevel) {
  L3Book book(small_config());
  ASSERT_EQ(book.add_order(1, kBid, px(1000), 5), L3AddResult::Added);
  ASSERT_EQ(book.add_order(2, kBid, px(990), 1), L3AddResult::Added);
  ASSERT_EQ(book.add_order(3, kBid, px(975), 2), L3AddResult::Added);
  ASSERT_EQ(book.add_order(4, kAsk, px(1001), 2), L3AddResult::Added);
  ASSERT_EQ(book.add_order(5, kAsk, px(1031), 2), L3AddResult::Added);
  book.reduce_order(book.find(1), 5);
  EXPECT_EQ(book.best_slot(kBid), 990 - 968);
  book.reduce_order(book.find(2), 1);
  EXPECT_EQ(book.best_slot(kBid), 975 - 968);
  book.reduce_order(book.find(4), 2);
  EXPECT_EQ(book.best_slot(kAsk), 1031 - 968);
  book.reduce_order(book.find(3), 2);
  EXPECT_EQ(book.best_slot(kBid), -1);
  EXPECT_TRUE(levels_of(book, kBid).empty());
  EXPECT_EQ(book.recentres(), 0u);
}

// Ids chosen to share one home slot of a 16-entry index, at its end so the run wraps.
TEST(L3BookIndex, CollidingIdsAreFoundAfterAnyDeletion) {
  // 8 records: a 16-entry index, home = the low 4 bits with the bits above folded in.
  auto home = [](uint64_t id) { return (id ^ (id >> 4)) & 15; };
  // The first five ids with home 15 are 15, 30, 45, 60 and 75. For example, 30 ^ (30 >> 4) is 31,
  // whose low four bits are 15.
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; ids.size() < 5; ++id) {
    if (home(id) == 15) ids.push_back(id);
  }
  // Adds 17 and 34, whose home is slot 0, just after the wrap. The run from slot 15 spills over
  // that slot, so ids with different homes end up interleaved, the hardest case for removing an
  // entry without losing those behind it.
  for (uint64_t id = 1; ids.size() < 7; ++id) {
    if (home(id) == 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // The numbers are positions in ids, not ids. The orders delete from the front, from the back and
  // from the middle of the run.
  const std::vector<std::vector<std::size_t>> deletion_orders = {
      {0, 1, 2, 3, 4, 5, 6}, {2, 5, 0, 6, 1, 4, 3}, {6, 5, 4, 3, 2, 1, 0}, {1, 3, 5, 0, 2, 4, 6}};
  for (const auto& order : deletion_orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    L3Book b(small_config());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(b.add_order(ids[i], kBid, px(1000 - static_cast<int64_t>(i)), 1),
                L3AddResult::Added);
    }
    std::vector<bool> present(ids.size(), true);
    // After every single deletion all seven ids are looked up again. An entry that a gap has made
    // unreachable is caught at the step that lost it.
    for (const std::size_t k : order) {
      b.reduce_order(b.find(ids[k]), 1);
      present[k] = false;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const uint32_t at = b.find(ids[i]);
        if (present[i]) {
          ASSERT_NE(at, kNullHandle) << "id " << ids[i] << " lost";
          EXPECT_EQ(b.order(at).id, ids[i]);
        } else {
          EXPECT_EQ(at, kNullHandle) << "id " << ids[i] << " still indexed";
        }
      }
    }
  }
}

// Each case breaks one condition: 32 is below the minimum window, 96 is above it but no multiple
// of 64, a pool of 0 holds nothing, and 0xFFFFFFFF leaves no index free for kNullHandle.
TEST(L3BookConfigDeathTest, WindowAndPoolLimitsAreInvariants) {
  // In this style the child process starts the test binary again and runs only this test up to the
  // fatal statement, instead of carrying on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    uint64_t window;
    uint64_t orders;
    // The text is used as a regular expression and has to repeat the condition as written in the
    // header. It contains no parentheses or plus signs, so it needs no escaping; a new condition
    // with such characters would.
    const char* message;
  } cases[] = {
      {32, 8, "cfg.price_window_ticks >= 64 && cfg.price_window_ticks % 64 == 0"},
      {96, 8, "cfg.price_window_ticks >= 64 && cfg.price_window_ticks % 64 == 0"},
      {64, 0, "cfg.max_orders > 0 && cfg.max_orders < kNullHandle"},
      {64, 0xFFFFFFFFull, "cfg.max_orders > 0 && cfg.max_orders < kNullHandle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    L3BookConfig cfg = small_config();
    cfg.price_window_ticks = c.window;
    cfg.max_orders = c.orders;
    EXPECT_DEATH({ L3Book book(cfg); },
                 std::string("QUOVIX_ASSERT failed: ") + c.message + " \\(.*l3_book\\.hpp");
  }
}

// The reference: every resting order by id and every level's ids in arrival order.
class ReferenceBook {
 public:
  // An order's resting state in the model. The quantity is what remains, not what was first added.
  struct Order {
    uint8_t side;
    int64_t price;
    int64_t qty;
  };

  // Call this only after the real book answered Added. A repeated id would overwrite its order
  // here while staying queued at the old price.
  void add(uint64_t id, uint8_t side, int64_t price, int64_t qty) {
    orders_[id] = {side, price, qty};
    fifo_[side][price].push_back(id);
  }
  // Takes at most what remains, so reducing 10 by 15 leaves 0 and removes the order. The amount
  // must be positive, and an unknown id throws from at().
  void reduce(uint64_t id, int64_t qty) {
    Order& o = orders_.at(id);
    o.qty -= std::min(qty, o.qty);
    if (o.qty > 0) return;
    // Both o and ids refer into the maps, so the order of the erasures matters: the queue entry
    // first, then the level if it is empty, and the order itself last, because o supplies the side
    // and price until then.
    auto& ids = fifo_[o.side][o.price];
    ids.erase(std::find(ids.begin(), ids.end(), id));
    if (ids.empty()) fifo_[o.side].erase(o.price);
    orders_.erase(id);
  }
  const std::map<uint64_t, Order>& orders() const { return orders_; }

  // Compares every level, its arrival order and its total, and every order.
  void expect_same(const L3Book& book) const {
    // A failed assertion here leaves only this function, so a caller that loops has to ask for a
    // fatal failure itself.
    ASSERT_EQ(book.live_orders(), orders_.size());
    for (uint8_t side = 0; side < 2; ++side) {
      std::vector<BookLevel> expected;
      for (const auto& [price, ids] : fifo_[side]) {
        int64_t total = 0;
        for (const uint64_t id : ids) total += orders_.at(id).qty;
        expected.push_back({price, total});
      }
      if (side == kBid) std::reverse(expected.begin(), expected.end());
      ASSERT_EQ(levels_of(book, side), expected) << "side " << int{side};
      for (const auto& [price, ids] : fifo_[side]) {
        L3Level lv{};
        ASSERT_TRUE(book.level(side, price, lv)) << "price " << price;
        ASSERT_EQ(lv.count, ids.size());
        int64_t sum = 0;
        // Walks the book's queue and the expected ids together. Each record's prev must be the
        // handle just visited, so the links are checked in both directions.
        uint32_t at = lv.first;
        uint32_t prev = kNullHandle;
        for (const uint64_t id : ids) {
          ASSERT_NE(at, kNullHandle);
          ASSERT_EQ(book.order(at).id, id);
          ASSERT_EQ(book.order(at).prev, prev);
          sum += book.order(at).remaining();
          prev = at;
          at = book.order(at).next;
        }
        // The queue must end exactly where the ids do, and last must be the final handle visited;
        // a longer or looped chain fails here.
        ASSERT_EQ(at, kNullHandle);
        ASSERT_EQ(lv.last, prev);
        ASSERT_EQ(lv.total, sum) << "level total differs from its orders at " << price;
      }
    }
    // The walk above starts from levels. This pass starts from ids, so it also checks the index
    // and the price and side stored in each record.
    for (const auto& [id, o] : orders_) {
      const uint32_t at = book.find(id);
      ASSERT_NE(at, kNullHandle) << "id " << id;
      ASSERT_EQ(book.order(at).price, o.price);
      ASSERT_EQ(book.order(at).remaining(), o.qty);
      ASSERT_EQ(book.order(at).side(), o.side);
    }
  }

 private:
  // Sorted by id, so begin() is the lowest live id and iteration order is the same on every run.
  std::map<uint64_t, Order> orders_;
  // Indexed by side, then by price. A level exists only while it has orders, which lets its
  // entries be compared one for one with the book's levels.
  std::map<int64_t, std::vector<uint64_t>> fifo_[2];
};

TEST(L3BookClear, EveryOrderGoesAndTheBookIsUsableAsNew) {
  // The overflow case fills both lists to their capacity of two, and the last case uses all eight
  // records, so clear has to give back every kind of storage.
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, int64_t>> orders;  // side, tick
  } cases[] = {
      {"an empty book", {}},
      {"one side in the window", {{kBid, 1000}, {kBid, 999}, {kBid, 999}}},
      {"both sides with overflow levels",
       {{kBid, 1000}, {kAsk, 1003}, {kAsk, 1500}, {kBid, 400}, {kAsk, 1600}, {kBid, 300}}},
      {"a full pool", {{kBid, 10}, {kBid, 11}, {kBid, 12}, {kAsk, 13}, {kAsk, 14}, {kAsk, 15},
                       {kAsk, 16}, {kBid, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    L3Book book(small_config());
    uint64_t id = 1;
    for (const auto& [side, tick] : c.orders) {
      ASSERT_EQ(book.add_order(id, side, px(tick), 7), L3AddResult::Added);
      id += 16;
    }
    // The update count is expected to survive clear unchanged, and clear itself does not count as
    // an update.
    const uint64_t updates = book.updates();
    book.clear();
    EXPECT_EQ(book.live_orders(), 0u);
    EXPECT_TRUE(levels_of(book, kBid).empty());
    EXPECT_TRUE(levels_of(book, kAsk).empty());
    EXPECT_FALSE(book.window_set());
    EXPECT_EQ(book.best_slot(kBid), -1);
    EXPECT_EQ(book.best_slot(kAsk), -1);
    EXPECT_EQ(book.overflow_count(kBid), 0u);
    EXPECT_EQ(book.overflow_count(kAsk), 0u);
    EXPECT_EQ(book.updates(), updates);
    // After the loop id is one step past the last one used, so it serves as the end. For the empty
    // book it is still 1 and nothing is looked up.
    for (uint64_t old = 1; old < id; old += 16) EXPECT_EQ(book.find(old), kNullHandle);

    // The whole pool is free again, the old ids are new, and the window follows the
    // first order as in a new book.
    ReferenceBook ref;
    // Eight orders fill the pool exactly, so a single record not returned by clear would make one
    // of these adds fail.
    for (uint64_t i = 0; i < 8; ++i) {
      const uint64_t again = 1 + 16 * i;
      ASSERT_EQ(book.add_order(again, kAsk, px(5000 + static_cast<int64_t>(i)), 2),
                L3AddResult::Added);
      ref.add(again, kAsk, px(5000 + static_cast<int64_t>(i)), 2);
    }
    EXPECT_EQ(book.add_order(999, kAsk, px(5000), 1), L3AddResult::Full);
    EXPECT_EQ(book.window_base(), 5000 - 32);
    ref.expect_same(book);
    // Id 49 is the fourth ask, at tick 5003, and 2 is its whole quantity. Its removal leaves a gap
    // between levels that the comparison must agree on.
    book.reduce_order(book.find(1 + 16 * 3), 2);
    ref.reduce(1 + 16 * 3, 2);
    ref.expect_same(book);
  }
}

// A drifting market with jumps that force recentres (and some refused ones), far orders
// in the overflow lists, partial and over-sized reductions, duplicates and bad input.
class L3BookRandom : public testing::TestWithParam<uint64_t> {};

// Applies every operation to the book and the model and compares them in full after each step, so
// a mismatch is reported at the step that caused it.
TEST_P(L3BookRandom, LevelsEqualTheirOrdersAfterEveryOperation) {
  L3BookConfig cfg;
  cfg.tick = kTick;
  cfg.price_window_ticks = 128;
  cfg.max_orders = 200;
  cfg.overflow_capacity = 48;
  L3Book book(cfg);
  ReferenceBook ref;
  std::mt19937_64 rng(GetParam());
  // The standard fixes the engine's sequence but not this distribution's mapping, so a seed may
  // give a different run with another standard library.
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  int64_t mid = 50'000;
  uint64_t next_id = 1;
  uint64_t refused_overflow = 0;
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The middle drifts by up to 3 ticks a step, and about once in 400 steps it jumps by up to
    // 400, several times the 128-tick window.
    mid += uniform(-3, 3);
    if (uniform(0, 400) == 0) mid += uniform(-400, 400);
    const int64_t op = uniform(0, 99);
    // Values 0 to 49 add an order, 50 to 59 reduce the farthest one, 60 to 89 reduce any order,
    // and 90 to 99 delete one. An empty model turns every choice into an add.
    if (op < 50 || ref.orders().empty()) {
      const auto side = static_cast<uint8_t>(uniform(0, 1));
      int64_t offset = uniform(1, 30);
      // About one add in 21 is placed 100 to 3000 ticks from the middle, farther than half the
      // window, to feed the overflow lists.
      if (uniform(0, 20) == 0) offset = uniform(100, 3000);
      const int64_t tick_index = side == kBid ? mid - offset : mid + offset;
      int64_t price = px(tick_index);
      int64_t qty = uniform(1, 500);
      uint64_t id = next_id++;
      const int64_t oddity = uniform(0, 99);
      if (oddity == 0) qty = -qty;
      if (oddity == 1) price += 1;
      if (oddity == 2) id = ref.orders().begin()->first;
      const L3AddResult r = book.add_order(id, side, price, qty);
      // The branches follow the order in which the book must test its input. When the pool is full
      // and the id is also a repeat, the expected answer is Full, so the pool check has to come
      // before the duplicate check.
      if (qty <= 0) {
        ASSERT_EQ(r, L3AddResult::BadQuantity);
      } else if (price % kTick != 0) {
        ASSERT_EQ(r, L3AddResult::OffTick);
      } else if (ref.orders().size() == cfg.max_orders) {
        ASSERT_EQ(r, L3AddResult::Full);
      } else if (ref.orders().count(id) != 0) {
        ASSERT_EQ(r, L3AddResult::Duplicate);
      } else if (r == L3AddResult::OverflowFull) {
        // OverflowFull is taken from the book's answer rather than predicted, so it has to be
        // justified: the price must lie outside the window and that side's list must be at
        // capacity.
        const int64_t d = tick_index - book.window_base();
        ASSERT_TRUE(d < 0 || d >= book.window_ticks()) << "refused inside the window";
        ASSERT_EQ(book.overflow_count(side), cfg.overflow_capacity);
        ++refused_overflow;
      } else {
        ASSERT_EQ(r, L3AddResult::Added);
        // The model changes only when the book accepted the order; otherwise the two would part at
        // the first refusal.
        ref.add(id, side, price, qty);
      }
    } else {
      // Mostly any order; sometimes the one farthest from the market, as stale quotes go.
      auto it = ref.orders().begin();
      if (op < 60) {
        it = std::max_element(
            ref.orders().begin(), ref.orders().end(), [&](const auto& x, const auto& y) {
              return std::abs(x.second.price - px(mid)) < std::abs(y.second.price - px(mid));
            });
      } else {
        std::advance(it, uniform(0, static_cast<int64_t>(ref.orders().size()) - 1));
      }
      // Both values are copied out because ref.reduce may erase the entry and leave the iterator
      // dangling.
      const uint64_t id = it->first;
      const int64_t remaining = it->second.qty;
      // With 10 remaining the draw is 1 to 15, so about a third of such reductions ask for too
      // much. With 1 remaining the half rounds to 0 and the draw is always 1.
      int64_t qty = uniform(1, remaining + remaining / 2);  // sometimes more than remains
      if (op >= 90) qty = remaining;                        // a delete
      const uint32_t index = book.find(id);
      ASSERT_NE(index, kNullHandle);
      book.reduce_order(index, qty);
      ref.reduce(id, qty);
    }
    ref.expect_same(book);
    // Stops at the first mismatch. Without it the remaining steps would run on books that no
    // longer agree and bury the cause.
    if (testing::Test::HasFatalFailure()) return;
  }
  // The run is only meaningful when it went through the window's hard cases.
  EXPECT_GT(book.recentres(), 0u);
  // These counts go into the test report, showing how often a seed reached each case without
  // making the exact number a condition.
  RecordProperty("recentres", static_cast<int>(book.recentres()));
  RecordProperty("refused_recentres", static_cast<int>(book.recentres_refused()));
  RecordProperty("refused_overflow", static_cast<int>(refused_overflow));
}

// Every seed is a separate test with its own book and model, so one can be run or fail alone.
INSTANTIATE_TEST_SUITE_P(Seeds, L3BookRandom, testing::Values(1u, 2u, 3u, 20240601u));

}  // namespace
}  // namespace quovix
