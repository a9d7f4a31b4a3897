#include "quovix/core/l2_book.hpp"
#include "quovix/core/price_record.hpp"

#include <cstring>
#include <limits>

namespace quovix {
namespace {

// Whether price a ranks better than b on the side: higher bids, lower asks.
template <bool Ask>
inline bool better(int64_t a, int64_t b) noexcept {
  if constexpr (Ask) {
    return a < b;
  } else {
    return a > b;
  }
}

// Sum of 16 flags as a tree, not a chain: after a delete or an insert the next update's
// compares wait on the moved levels, and a chain of 16 adds would put all of them on that
// wait.
inline uint32_t sum16(uint32_t (&c)[16]) noexcept {
#pragma GCC unroll 8
  for (uint32_t k = 0; k < 8; ++k) c[k] += c[k + 8];
#pragma GCC unroll 4
  for (uint32_t k = 0; k < 4; ++k) c[k] += c[k + 4];
  return (c[0] + c[2]) + (c[1] + c[3]);
}

// Levels of w[0, 16) not better than price.
template <bool Ask>
inline uint32_t count_not_better16(const BookLevel* w, int64_t price) noexcept {
  uint32_t c[16];
#pragma GCC unroll 16
  for (uint32_t k = 0; k < 16; ++k) c[k] = better<Ask>(w[k].price, price) ? 0u : 1u;
  return sum16(c);
}

// Levels of w[0, 16) worse than price.
template <bool Ask>
inline uint32_t count_worse16(const BookLevel* w, int64_t price) noexcept {
  uint32_t c[16];
#pragma GCC unroll 16
  for (uint32_t k = 0; k < 16; ++k) c[k] = better<Ask>(price, w[k].price) ? 1u : 0u;
  return sum16(c);
}

// Number of levels of levels[0, n) worse than price (n > 0), i.e. the index of the first one
// not worse, found without branches: searched prices arrive in no order a predictor learns.
// The 16 levels from n on must be in use and not worse than price (the window, when price
// is beyond it). Each step compares three levels a quarter apart at once (their loads do
// not wait on each other) and keeps a quarter of the range; under 16 levels left, the
// range and the levels after it are counted at once, so a search over 240 levels waits on
// three loads in a row rather than seven; after a delete or an insert those loads wait on
// the moved levels. Step counts depend on n alone.
template <bool Ask>
inline uint32_t count_worse(const BookLevel* levels, uint32_t n, int64_t price) noexcept {
  const BookLevel* base = levels;
  // The answer stays within [base, base + n]; three pivots q apart leave n - 3q of it.
  while (n >= 16) {
    const uint32_t q = n / 4;
    const bool w1 = better<Ask>(price, base[q].price);
    const bool w2 = better<Ask>(price, base[2 * q].price);
    const bool w3 = better<Ask>(price, base[3 * q].price);
    const BookLevel* b = w1 ? base + q : base;
    b = w2 ? base + 2 * q : b;
    base = w3 ? base + 3 * q : b;
    n -= 3 * q;
  }
  // Every level from base + n on is not worse, and base + 15 is still in use.
  return static_cast<uint32_t>(base - levels) + count_worse16<Ask>(base, price);
}

// "No deleted level waiting" in a side's pending hole.
constexpr uint32_t kNoHole = 0xFFFFFFFFu;

// Applies one level to a side. The 16 levels nearest the best end are looked at first (most
// updates land there); a price beyond them falls back to count_worse. The window is
// counted rather than walked so that where the price falls costs no mispredicted branch.
// A price worse than the window's worst level is beyond all of it: one compare settles
// that, so deep updates skip the count.
//
// A delete leaves its level in place as a hole (its price keeps the side sorted for the
// searches) instead of moving every level above it: an insert later in the same event
// fills the hole by moving only the levels between the two, so a level deleted and put
// back moves nothing. The caller closes a hole still open at the end of the side.
template <bool Ask>
void place(L2Side& side, uint8_t& cut, uint32_t& hole, int64_t price, int64_t qty) noexcept {
  BookLevel* levels = side.levels;
  const uint32_t n = side.count;
  const uint32_t lo = n > 16 ? n - 16 : 0;
  uint32_t not_better = 0;  // levels of the window worse than or equal to price
  if (lo != 0 && better<Ask>(levels[lo].price, price)) {
    // beyond the window: not_better stays 0
  } else if (n >= 16) {
    not_better = count_not_better16<Ask>(levels + lo, price);
  } else {
    for (uint32_t k = 0; k < n; ++k) not_better += better<Ask>(levels[k].price, price) ? 0u : 1u;
  }
  uint32_t pos;  // insertion point: the number of levels worse than price
  uint32_t found = kNoHole;
  if (not_better != 0) {
    const uint32_t last = lo + not_better - 1;
    if (levels[last].price == price) found = last;
    pos = last + 1;
  } else if (lo == 0) {
    pos = 0;
  } else {
    pos = count_worse<Ask>(levels, lo, price);
    if (pos < lo && levels[pos].price == price) found = pos;
  }
  if (found != kNoHole && found != hole) {
    if (qty != 0) {
      levels[found].qty = qty;
    } else if (hole == kNoHole) {
      hole = found;
    } else {
      // Two deletes: the one nearer the best end moves fewer levels now, the other waits.
      L2Book::erase_level(side, found > hole ? found : hole);
      hole = found > hole ? hole : found;
    }
    return;
  }
  if (qty == 0) return;  // absent, or deleted already
  if (found != kNoHole) {
    levels[found].qty = qty;  // the deleted level put back
    hole = kNoHole;
    return;
  }
  if (hole != kNoHole) {
    // The side has room: the levels between the hole and the insertion point move one place.
    if (pos <= hole) {
      std::memmove(levels + pos + 1, levels + pos, std::size_t{hole - pos} * sizeof(BookLevel));
    } else {
      --pos;
      std::memmove(levels + hole, levels + hole + 1, std::size_t{pos - hole} * sizeof(BookLevel));
    }
    levels[pos] = BookLevel{price, qty};
    hole = kNoHole;
    return;
  }
  if (n == kL2MaxLevels) {
    // Full side: the worst level gives way, or the new one is dropped when it is the worst.
    cut = 1;
    if (pos == 0) return;
    std::memmove(levels, levels + 1, std::size_t{pos - 1} * sizeof(BookLevel));
    levels[pos - 1] = BookLevel{price, qty};
    return;
  }
  std::memmove(levels + pos + 1, levels + pos, std::size_t{n - pos} * sizeof(BookLevel));
  levels[pos] = BookLevel{price, qty};
  side.count = n + 1;
}

// Drops the levels at the worst end of a side that are strictly worse than worst.
template <bool Ask>
void drop_worse(L2Side& side, int64_t worst) noexcept {
  uint32_t a = 0;
  uint32_t b = side.count;
  while (a < b) {
    const uint32_t m = a + (b - a) / 2;
    if (better<Ask>(worst, side.levels[m].price)) {
      a = m + 1;
    } else {
      b = m;
    }
  }
  if (a == 0) return;
  std::memmove(side.levels, side.levels + a, std::size_t{side.count - a} * sizeof(BookLevel));
  side.count -= a;
}

}  // namespace

void L2Book::erase_level(L2Side& side, uint32_t index) noexcept {
  if (index >= side.count) return;
  std::memmove(side.levels + index, side.levels + index + 1,
               std::size_t{side.count - index - 1} * sizeof(BookLevel));
  --side.count;
}

void L2Book::cut_beyond(const BookEvent& event) noexcept {
  const BookLevel* in_bids = book_event_bids(event);
  const BookLevel* in_asks = book_event_asks(event);
  if ((event.header.flags & kBookFlagBidsCut) != 0 && event.bid_count != 0) {
    int64_t worst = in_bids[0].price;
    for (uint32_t i = 1; i < event.bid_count; ++i) {
      if (in_bids[i].price < worst) worst = in_bids[i].price;
    }
    drop_worse<false>(bids, worst);
    bid_cut = 1;
  }
  if ((event.header.flags & kBookFlagAsksCut) != 0 && event.ask_count != 0) {
    int64_t worst = in_asks[0].price;
    for (uint32_t i = 1; i < event.ask_count; ++i) {
      if (in_asks[i].price > worst) worst = in_asks[i].price;
    }
    drop_worse<true>(asks, worst);
    ask_cut = 1;
  }
}

bool L2Book::apply(const BookEvent& event) noexcept {
  if (!book_event_well_formed(event, event.header.length)) return false;
  const int64_t t = event.exchange_ns != 0 ? event.exchange_ns : event.receive_ns;
  const BookLevel* in_bids = book_event_bids(event);
  const BookLevel* in_asks = book_event_asks(event);
  const bool snapshot = (event.header.flags & kBookFlagSnapshot) != 0;
  if (snapshot) {
    bids.count = 0;
    asks.count = 0;
    bid_cut = 0;
    ask_cut = 0;
    valid = 0;
    crossed_since = 0;
    sequence = 0;
  }
  uint32_t hole = kNoHole;
  for (uint32_t i = 0; i < event.bid_count; ++i) {
    place<false>(bids, bid_cut, hole, in_bids[i].price, in_bids[i].qty);
  }
  if (hole != kNoHole) erase_level(bids, hole);
  hole = kNoHole;
  for (uint32_t i = 0; i < event.ask_count; ++i) {
    place<true>(asks, ask_cut, hole, in_asks[i].price, in_asks[i].qty);
  }
  if (hole != kNoHole) erase_level(asks, hole);
  if (snapshot) {
    valid = 1;
  } else if (event.header.flags >= kBookFlagBidsCut) {
    cut_beyond(event);
  }
  sequence = event.last_update_id;
  book_time = t;
  if (crossed_or_locked()) {
    if (crossed_since == 0) crossed_since = t;
  } else {
    crossed_since = 0;
  }
  return true;
}

BookCheck check_book(const L2Book& book, int64_t now_ns, int64_t crossed_grace_ns) noexcept {
  if (!book.two_sided()) return BookCheck::NotUsable;
  if (book.bids.best().price < book.asks.best().price) {
    return book.valid != 0 ? BookCheck::Usable : BookCheck::NotUsable;
  }
  const int64_t elapsed = book.crossed_since != 0 ? now_ns - book.crossed_since : 0;
  return elapsed > crossed_grace_ns ? BookCheck::CrossedPull : BookCheck::NotUsable;
}

void update_price_record(PriceRecord& record, int64_t now_ns, int64_t mid, int64_t best_bid,
                         int64_t best_ask, int64_t collar_bps) noexcept {
  using i128 = __int128;
  record.mid_ns = now_ns;
  record.mid = mid;
  record.collar_low = 0;
  record.collar_high = 0;
  if (collar_bps <= 0 || static_cast<i128>(best_bid) + best_ask <= 1) return;
  // 64-bit division when the product fits: the 128-bit one is a library call per book.
  int64_t product;
  const i128 margin = __builtin_mul_overflow(mid, collar_bps, &product)
                          ? static_cast<i128>(mid) * collar_bps / 10000
                          : static_cast<i128>(product / 10000);
  const i128 high = static_cast<i128>(mid) + margin;
  const i128 low = static_cast<i128>(mid) - margin;
  if (high > std::numeric_limits<int64_t>::max() || low < std::numeric_limits<int64_t>::min()) {
    return;
  }
  record.collar_low = static_cast<int64_t>(low);
  record.collar_high = static_cast<int64_t>(high);
}

}  // namespace quovix

namespace quovix {

void update_trade_price(PriceRecord& record, int64_t price, int64_t bps) noexcept {
  using i128 = __int128;
  record.last_trade = price;
  record.fat_finger_low = 0;
  record.fat_finger_high = 0;
  if (bps <= 0 || price <= 0) return;
  const i128 margin = static_cast<i128>(price) * bps / 10000;
  const i128 high = static_cast<i128>(price) + margin;
  if (high > std::numeric_limits<int64_t>::max()) return;
  record.fat_finger_low = static_cast<int64_t>(static_cast<i128>(price) - margin);
  record.fat_finger_high = static_cast<int64_t>(high);
}

}  // namespace quovix
